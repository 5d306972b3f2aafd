#!/usr/bin/env python3
"""A fleet on one machine: N powermon processes, each polling its own simulated unit (paced at
9600 baud) through its own scripted alarm scenario, all reporting to one mosquitto broker on a
loopback port. A subscriber records every site's alarm stream; at the end every site's alarm log
(its SQLite store) is compared with what arrived, and the CPU time and peak memory of each
powermon, and what the broker held, are printed.

    python3 bench/fleet.py                       # 50 sites for 40 s (build/ must be built)
    python3 bench/fleet.py --sites 10 --seconds 20 --build build

Not a test: it runs for a while and its figures go into app/README.md. It exits 1 when a
transition is missing, 0 otherwise.
"""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10):
    until = time.time() + seconds
    while time.time() < until:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def scenario(i):
    """Six transitions per site, at times that differ from site to site."""
    a, b, c = 2 + i % 4, 6 + i % 3, 12 + i % 5
    return {"events": [
        {"at": a, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low"},
        {"at": b, "set": "fuse", "panel": 0, "fuse": i % 10},
        {"at": b + 2, "set": "rc_fault", "module": i % 3},
        {"at": c, "clear": "ac_voltage", "panel": 0, "input": 0, "phase": "a"},
        {"at": c + 2, "clear": "fuse", "panel": 0, "fuse": i % 10},
        {"at": c + 4, "clear": "rc_fault", "module": i % 3},
    ]}


def site_file(i, port):
    base = 1000 + 10 * i
    return {"data_id": base, "acSetting": [{"data_id": base + 1}], "dcSetting": [{"data_id": base + 2}],
            "rcSetting": {"data_id": base},
            "mqtt": {"host": "127.0.0.1", "port": port, "topic_prefix": "fleet", "site": "site-%03d" % i}}


def sys_value(port, topic):
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-C", "1", "-W", "5"],
                         capture_output=True, text=True)
    return out.stdout.strip()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sites", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    powermon = os.path.abspath(os.path.join(args.build, "bin", "powermon"))
    sim = os.path.abspath(os.path.join(args.build, "bin", "powermon-sim"))
    for p in (powermon, sim):
        if not os.access(p, os.X_OK):
            sys.exit("fleet: %s is not built (make build)" % p)

    work = tempfile.mkdtemp(prefix="powermon-fleet-")
    procs = []
    try:
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nsys_interval 1\nmax_queued_messages 100000\n" % port)
            if os.getuid() == 0:
                f.write("user root\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "mosquitto.err"), "w"))
        procs.append(broker)
        if not wait_port(port):
            sys.exit("fleet: mosquitto did not start")
        alarms_file = os.path.join(work, "alarms.txt")
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v",
                                "-t", "fleet/+/alarm"], stdout=open(alarms_file, "w"))
        procs.append(sub)
        time.sleep(0.5)

        sites = []
        for i in range(args.sites):
            d = os.path.join(work, "site-%03d" % i)
            os.mkdir(d)
            with open(os.path.join(d, "scenario.json"), "w") as f:
                json.dump(scenario(i), f)
            with open(os.path.join(d, "site.json"), "w") as f:
                json.dump(site_file(i, port), f)
            s = subprocess.Popen([sim, "--pace", "--seed", str(i + 1), "--scenario", os.path.join(d, "scenario.json")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            procs.append(s)
            pty = s.stdout.readline().strip()
            sites.append({"i": i, "dir": d, "sim": s, "pty": pty})
        start = time.time()
        for st in sites:
            d = st["dir"]
            st["pm"] = subprocess.Popen([powermon, "--config", os.path.join(d, "site.json"), "--port", st["pty"],
                                         "--db", os.path.join(d, "h.db"), "--seconds", str(args.seconds),
                                         "--log", os.path.join(d, "powermon.log")],
                                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "err.txt"), "w"))
            procs.append(st["pm"])
        # What the broker holds while the whole fleet is up.
        time.sleep(min(args.seconds * 0.75, args.seconds - 3))
        held = {k: sys_value(port, "$SYS/broker/" + k) for k in
                ("clients/connected", "subscriptions/count", "messages/received", "messages/sent",
                 "bytes/received")}
        held_after = time.time() - start
        held["rss_kib"] = rss_kib(broker.pid)
        retained = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "fleet/#",
                                   "--retained-only", "-W", "2", "-v"], capture_output=True).stdout.splitlines()
        held["fleet_retained"] = len(retained)
        held["fleet_retained_bytes"] = sum(len(r) for r in retained)
        pm_rss = [rss_kib(st["pm"].pid) for st in sites]

        usage = []
        for st in sites:
            _, status, ru = os.wait4(st["pm"].pid, 0)
            usage.append((os.waitstatus_to_exitcode(status), ru.ru_utime + ru.ru_stime, ru.ru_maxrss))
        wall = time.time() - start
        time.sleep(1.5)
        sub.terminate()
        sub.wait()

        got = {}
        with open(alarms_file) as f:
            for line in f:
                topic, _, payload = line.partition(" ")
                a = json.loads(payload)
                got.setdefault(topic.split("/")[1], {})[a["event_id"]] = (a["data_id"], a["key"], a["seq"], a["state"],
                                                                         round(a["ts"], 3))
        missing = extra = logged = 0
        bad_exit = sum(1 for u in usage if u[0] != 0)
        for st in sites:
            name = "site-%03d" % st["i"]
            db = sqlite3.connect(os.path.join(st["dir"], "h.db"))
            rows = db.execute("SELECT id, data_id, rule, seq, state, t FROM alarm_log ORDER BY id").fetchall()
            db.close()
            log = {r[0]: (r[1], r[2], r[3], r[4], round(r[5], 3)) for r in rows}
            logged += len(log)
            recv = got.get(name, {})
            missing += sum(1 for k, v in log.items() if recv.get(k) != v)
            extra += sum(1 for k in recv if k not in log)

        cpu = sorted(u[1] for u in usage)
        mem = sorted(u[2] for u in usage)
        n = len(sites)
        print("fleet: %d sites, %.0f s each, one broker (mosquitto) on 127.0.0.1:%d" % (n, args.seconds, port))
        print("  powermon exits other than 0:        %d" % bad_exit)
        print("  alarm transitions logged at sites:  %d" % logged)
        print("  arrived at the subscriber:          %d (missing or different: %d, unknown: %d)" %
              (logged - missing, missing, extra))
        print("  CPU per site (user+sys), s:         median %.3f, max %.3f  (%.2f %% of one core)" %
              (cpu[n // 2], cpu[-1], 100 * cpu[n // 2] / wall))
        print("  peak memory per site (max RSS):     median %.1f MiB, max %.1f MiB" %
              (mem[n // 2] / 1024, mem[-1] / 1024))
        print("  RSS per site with the fleet up:     median %.1f MiB" % (sorted(pm_rss)[n // 2] / 1024))
        print("  broker: %s clients, %s subscriptions, RSS %.1f MiB" %
              (held["clients/connected"], held["subscriptions/count"], held["rss_kib"] / 1024))
        print("  broker: %d retained messages under fleet/ (%.1f per site), %.0f KiB of topics and payloads" %
              (held["fleet_retained"], held["fleet_retained"] / n, held["fleet_retained_bytes"] / 1024))
        received = float(held["messages/received"] or 0)
        print("  broker: %s messages received, %s sent in the first %.0f s: %.2f messages/s and %.0f bytes/s per site" %
              (held["messages/received"], held["messages/sent"], held_after, received / held_after / n,
               float(held["bytes/received"] or 0) / held_after / n))
        return 1 if missing or bad_exit else 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
