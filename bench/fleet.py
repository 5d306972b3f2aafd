#!/usr/bin/env python3
"""A fleet on one machine: N powermon processes, each polling its own simulated unit (paced at
9600 baud) through its own scripted alarm scenario, all reporting to one mosquitto broker on a
loopback port. The broker is stopped and started again during the run (twice by default), so every
site loses its connection, keeps its transitions in its outbox and sends them after the reconnect.
A subscriber with a session the broker keeps records every site's alarm stream; at the end every
site's alarm log (its SQLite store) is compared with what arrived (lost, different or twice), and
the CPU time and memory of each powermon and of the broker, and the machine's load, are printed.

    python3 bench/fleet.py                       # 200 sites for 120 s (build/ must be built)
    python3 bench/fleet.py --sites 10 --seconds 30 --broker-restarts 1 --build build

Not a test: it runs for a few minutes and its figures go into app/README.md. It exits 1 when a
transition is missing, different or came twice, or a powermon did not exit with 0; 0 otherwise.
"""
import argparse
import json
import os
import shutil
import signal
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


def scenario(i, seconds):
    """Six transitions every 20 s per site, at times that differ from site to site, until 15 s
    before the end (so the last ones are out before powermon stops), with the broker's outages
    falling among them."""
    events = []
    start = 2 + i % 4
    while start + 18 < seconds - 15:
        a, b, c = start, start + 4 + i % 3, start + 10 + i % 5
        events += [
            {"at": a, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low"},
            {"at": b, "set": "fuse", "panel": 0, "fuse": i % 10},
            {"at": b + 2, "set": "rc_fault", "module": i % 3},
            {"at": c, "clear": "ac_voltage", "panel": 0, "input": 0, "phase": "a"},
            {"at": c + 2, "clear": "fuse", "panel": 0, "fuse": i % 10},
            {"at": c + 4, "clear": "rc_fault", "module": i % 3},
        ]
        start += 20
    return {"events": events}


def site_file(i, port):
    base = 1000 + 10 * i
    return {"data_id": base, "acSetting": [{"data_id": base + 1}], "dcSetting": [{"data_id": base + 2}],
            "rcSetting": {"data_id": base},
            "mqtt": {"host": "127.0.0.1", "port": port, "topic_prefix": "fleet", "site": "site-%03d" % i}}


def sys_value(port, topic):
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-C", "1", "-W", "5"],
                         capture_output=True, text=True)
    return out.stdout.strip()


def cpu_seconds(pid):
    """User and system time of a running process, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def same(logged, arrived):
    """A transition as logged and as it arrived: the same fields, and its time to the millisecond
    (the message carries it rounded to milliseconds, the log in full)."""
    return arrived is not None and logged[:4] == arrived[:4] and abs(logged[4] - arrived[4]) <= 0.0011


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Broker:
    """One mosquitto on a fixed loopback port, with a persistence file, so that a subscriber's
    session and the messages queued for it live through a restart."""

    def __init__(self, work, port):
        self.conf = os.path.join(work, "mosquitto.conf")
        self.err = os.path.join(work, "mosquitto.err")
        self.port = port
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nsys_interval 1\nmax_queued_messages 100000\n"
                    "persistence true\npersistence_location %s/\nautosave_interval 5\n" % (port, work))
            if os.getuid() == 0:
                f.write("user root\n")
        self.proc = None
        self.cpu = 0.0     # of the instances that have stopped
        self.peak_rss = 0  # KiB, the largest of all instances

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=open(self.err, "a"))
        if not wait_port(self.port):
            sys.exit("fleet: mosquitto did not start on 127.0.0.1:%d" % self.port)

    def stop(self, sig):
        self.proc.send_signal(sig)
        _, _, ru = os.wait4(self.proc.pid, 0)
        self.proc.returncode = 0
        self.cpu += ru.ru_utime + ru.ru_stime
        self.peak_rss = max(self.peak_rss, ru.ru_maxrss)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sites", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--broker-restarts", type=int, default=2, help="times the broker is stopped and started again")
    ap.add_argument("--broker-down", type=float, default=5, help="seconds the broker stays down each time")
    ap.add_argument("--broker-signal", choices=("TERM", "KILL"), default="TERM",
                    help="how the broker is stopped (KILL loses what it acknowledged since its last save)")
    ap.add_argument("--build", default="build")
    ap.add_argument("--keep", action="store_true", help="keep the work directory and list what was missing")
    args = ap.parse_args()
    powermon = os.path.abspath(os.path.join(args.build, "bin", "powermon"))
    sim = os.path.abspath(os.path.join(args.build, "bin", "powermon-sim"))
    for p in (powermon, sim):
        if not os.access(p, os.X_OK):
            sys.exit("fleet: %s is not built (make build)" % p)

    work = tempfile.mkdtemp(prefix="powermon-fleet-")
    procs = []
    broker = None
    try:
        port = free_port()
        broker = Broker(work, port)
        broker.start()
        alarms_file = os.path.join(work, "alarms.txt")
        # A session the broker keeps (-c), so what arrives while the subscriber reconnects waits for it.
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v", "-c",
                                "-i", "fleet-subscriber", "-t", "fleet/+/alarm"], stdout=open(alarms_file, "w"),
                               stderr=subprocess.DEVNULL)
        procs.append(sub)
        time.sleep(0.5)

        sites = []
        for i in range(args.sites):
            d = os.path.join(work, "site-%03d" % i)
            os.mkdir(d)
            with open(os.path.join(d, "scenario.json"), "w") as f:
                json.dump(scenario(i, args.seconds), f)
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
        loads = []

        def wait_until(t):
            while time.time() < t:
                loads.append(load_average())
                time.sleep(min(2.0, max(0.0, t - time.time())))

        # The broker's outages, evenly through the run; what it holds is read before the first.
        outages = [start + args.seconds * (k + 1) / (args.broker_restarts + 1) for k in range(args.broker_restarts)]
        held_at = min(outages[0] - 3 if outages else args.seconds * 0.75, start + args.seconds - 3)
        wait_until(held_at)
        held = {k: sys_value(port, "$SYS/broker/" + k) for k in
                ("clients/connected", "subscriptions/count", "messages/received", "messages/sent",
                 "bytes/received")}
        held_after = time.time() - start
        held["rss_kib"] = rss_kib(broker.proc.pid)
        held["cpu"] = cpu_seconds(broker.proc.pid)
        retained = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "fleet/#",
                                   "--retained-only", "-W", "2", "-v"], capture_output=True).stdout.splitlines()
        held["fleet_retained"] = len(retained)
        held["fleet_retained_bytes"] = sum(len(r) for r in retained)
        pm_rss = [rss_kib(st["pm"].pid) for st in sites]
        reconnected = []
        for t in outages:
            wait_until(t)
            broker.stop(signal.SIGTERM if args.broker_signal == "TERM" else signal.SIGKILL)
            wait_until(time.time() + args.broker_down)
            broker.start()
            back = time.time()
            # Every site and the subscriber connected again.
            connected, until = "", back + 60
            while time.time() < until:
                connected = sys_value(port, "$SYS/broker/clients/connected")
                if connected == str(args.sites + 1):
                    break
            reconnected.append((time.time() - back, connected))
            if args.keep:
                print("fleet: broker down at %.1f s, back at %.1f s" % (t - start, back - start), file=sys.stderr)
        pm_rss_end = [rss_kib(st["pm"].pid) for st in sites if st["pm"].poll() is None]

        usage = []
        for st in sites:
            _, status, ru = os.wait4(st["pm"].pid, 0)
            st["pm"].returncode = os.waitstatus_to_exitcode(status)
            usage.append((st["pm"].returncode, ru.ru_utime + ru.ru_stime, ru.ru_maxrss))
        wall = time.time() - start
        time.sleep(1.5)
        sub.terminate()
        sub.wait()
        broker_rss_end = rss_kib(broker.proc.pid)
        broker.stop(signal.SIGTERM)

        got = {}
        with open(alarms_file) as f:
            for line in f:
                topic, _, payload = line.partition(" ")
                a = json.loads(payload)
                got.setdefault(topic.split("/")[1], []).append(
                    (a["event_id"], (a["data_id"], a["key"], a["seq"], a["state"], a["ts"])))
        missing = extra = twice = logged = 0
        bad_exit = sum(1 for u in usage if u[0] != 0)
        for st in sites:
            name = "site-%03d" % st["i"]
            db = sqlite3.connect(os.path.join(st["dir"], "h.db"))
            rows = db.execute("SELECT id, data_id, rule, seq, state, t FROM alarm_log ORDER BY id").fetchall()
            db.close()
            log = {r[0]: (r[1], r[2], r[3], r[4], r[5]) for r in rows}
            logged += len(log)
            recv = {}
            for k, v in got.get(name, []):
                if k in recv:
                    twice += 1
                recv[k] = v
            lost = [(k, v, recv.get(k)) for k, v in log.items() if not same(v, recv.get(k))]
            missing += len(lost)
            extra += sum(1 for k in recv if k not in log)
            if args.keep:
                for k, v, r in lost:
                    print("  %s: event %d %s arrived as %s" % (name, k, v, r), file=sys.stderr)

        cpu = sorted(u[1] for u in usage)
        mem = sorted(u[2] for u in usage)
        n = len(sites)
        print("fleet: %d sites, %.0f s each, one broker (mosquitto) on 127.0.0.1:PORT" % (n, args.seconds))
        print("  load average (1 min) during the run: mean %.1f, max %.1f on %d CPUs" %
              (sum(loads) / max(1, len(loads)), max(loads or [0]), os.cpu_count()))
        print("  broker stopped (SIG%s) and started: %d times, %.0f s down each; every client back after %s s" %
              (args.broker_signal, len(outages), args.broker_down,
               ", ".join("%.1f" % r[0] if r[1] == str(n + 1) else "(only %s)" % r[1] for r in reconnected)))
        print("  powermon exits other than 0:        %d" % bad_exit)
        print("  alarm transitions logged at sites:  %d" % logged)
        print("  arrived at the subscriber:          %d (missing or different: %d, twice: %d, unknown: %d)" %
              (logged - missing, missing, twice, extra))
        print("  CPU per site (user+sys), s:         median %.3f, max %.3f  (%.2f %% of one core)" %
              (cpu[n // 2], cpu[-1], 100 * cpu[n // 2] / wall))
        print("  peak memory per site (max RSS):     median %.1f MiB, max %.1f MiB" %
              (mem[n // 2] / 1024, mem[-1] / 1024))
        print("  RSS per site with the fleet up:     median %.1f MiB; after the restarts %.1f MiB" %
              (sorted(pm_rss)[n // 2] / 1024, sorted(pm_rss_end or [0])[len(pm_rss_end) // 2] / 1024))
        print("  broker: %s clients, %s subscriptions, RSS %.1f MiB (%.1f MiB at the end, peak %.1f MiB)" %
              (held["clients/connected"], held["subscriptions/count"], held["rss_kib"] / 1024,
               broker_rss_end / 1024, broker.peak_rss / 1024))
        print("  broker: CPU %.2f s in the first %.0f s (%.1f %% of one core); %.2f s over the whole run" %
              (held["cpu"], held_after, 100 * held["cpu"] / held_after, broker.cpu))
        print("  broker: %d retained messages under fleet/ (%.1f per site), %.0f KiB of topics and payloads" %
              (held["fleet_retained"], held["fleet_retained"] / n, held["fleet_retained_bytes"] / 1024))
        received = float(held["messages/received"] or 0)
        print("  broker: %s messages received, %s sent in the first %.0f s: %.2f messages/s and %.0f bytes/s per site" %
              (held["messages/received"], held["messages/sent"], held_after, received / held_after / n,
               float(held["bytes/received"] or 0) / held_after / n))
        return 1 if missing or twice or extra or bad_exit else 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        if broker and broker.proc and broker.proc.poll() is None:
            broker.proc.terminate()
            broker.proc.wait()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if args.keep:
            print("fleet: the work directory is %s" % work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
