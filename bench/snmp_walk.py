#!/usr/bin/env python3
"""The cost of a full SNMP walk of the example site: its time, and powermon's CPU for it.

Starts snmpd as the AgentX master on a free loopback port (its socket and state in a scratch
directory), powermon polling its built-in simulated unit with the example site and serving SNMP
through it, then walks what the agent serves (entPhysicalTable, entPhySensorTable, POWERMON-MIB)
over and over: with snmpwalk (one GETNEXT a value, what a poller without GETBULK does) and with
snmpbulkwalk. powermon's CPU is read from /proc before and after, less what it spends polling
alone over as long a time.

    bench/snmp_walk.py --bin build-bench/bin [--walks 50] [--out results/snmp.json]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = "1.3.6.1.3.7666"
SUBTREES = [".1.3.6.1.2.1.47.1.1.1", ".1.3.6.1.2.1.99.1.1", "." + ROOT]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mib_root(source):
    """The root the build reads from mibs/POWERMON-MIB.mib."""
    import re
    with open(os.path.join(source, "mibs", "POWERMON-MIB.mib")) as f:
        m = re.search(r"::=\s*{\s*(experimental|enterprises)\s+(\d+)\s*}", f.read())
    return ("1.3.6.1.3." if m.group(1) == "experimental" else "1.3.6.1.4.1.") + m.group(2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--walks", type=int, default=50)
    ap.add_argument("--out")
    args = ap.parse_args()
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    SUBTREES[2] = "." + mib_root(source)

    work = tempfile.mkdtemp(prefix="powermon-snmp-bench-")
    env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=work, SNMPCONFPATH=work)
    port = free_udp_port()
    sock = os.path.join(work, "agentx")
    with open(os.path.join(work, "snmpd.conf"), "w") as f:
        f.write(f"master agentx\nagentXSocket unix:{sock}\nagentaddress udp:127.0.0.1:{port}\n"
                "rocommunity public 127.0.0.1\n")
    procs = []
    try:
        procs.append(subprocess.Popen(["/usr/sbin/snmpd", "-f", "-C", "-c", os.path.join(work, "snmpd.conf"),
                                       "-Lf", os.path.join(work, "snmpd.log")], env=env))
        pm = subprocess.Popen([os.path.join(args.bin, "powermon"), "--simulate", "--db", os.path.join(work, "p.db"),
                               "--snmp-agentx", sock, "--log", os.path.join(work, "powermon.log"),
                               "--seconds", "3600"], stdout=subprocess.DEVNULL, env=env)
        procs.append(pm)
        client = ["-v2c", "-c", "public", "-On", "-m", "", f"127.0.0.1:{port}"]

        def walk(program):
            n = 0
            for subtree in SUBTREES:
                out = subprocess.run([program] + client + [subtree], capture_output=True, text=True, env=env).stdout
                n += sum(1 for line in out.splitlines() if line.startswith("."))
            return n

        deadline = time.time() + 30
        while walk("snmpbulkwalk") < 500:
            if time.time() > deadline:
                sys.exit("snmp bench: the agent did not answer; see " + work)
            time.sleep(0.5)

        result = {"varbinds": walk("snmpwalk")}
        for program in ("snmpwalk", "snmpbulkwalk"):
            times = []
            cpu0 = cpu_seconds(pm.pid)
            t0 = time.time()
            for _ in range(args.walks):
                start = time.time()
                walk(program)
                times.append(time.time() - start)
            busy = time.time() - t0
            cpu_walks = cpu_seconds(pm.pid) - cpu0
            # As long again without walks: what polling alone costs.
            cpu1 = cpu_seconds(pm.pid)
            time.sleep(busy)
            idle = cpu_seconds(pm.pid) - cpu1
            result[program] = {
                "walks": args.walks,
                "median_s": statistics.median(times),
                "cpu_per_walk_s": max(cpu_walks - idle, 0.0) / args.walks,
                "cpu_polling_alone_s": idle,
                "seconds": busy,
            }
        print(f"SNMP: a full walk of the example site ({result['varbinds']} values of entPhysicalTable, "
              f"entPhySensorTable and POWERMON-MIB)")
        for program, label in (("snmpwalk", "GETNEXT (snmpwalk)"), ("snmpbulkwalk", "GETBULK (snmpbulkwalk)")):
            r = result[program]
            print(f"  {label:24} {r['median_s'] * 1000:7.1f} ms a walk (median of {r['walks']}), "
                  f"powermon CPU {r['cpu_per_walk_s'] * 1000:6.2f} ms a walk")
        if args.out:
            with open(args.out, "w") as f:
                json.dump(result, f, indent=2)
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
