#!/usr/bin/env python3
"""A month at a site in an hour: powermon polls the built-in simulated unit of the example site,
unpaced, on a clock that runs --speed times faster than real time (720: a simulated day in two
minutes). The unit's scenario raises an alarm every simulated hour and clears it half an hour
later, and goes silent for two minutes once a simulated day (the line pulled); the broker is
stopped and started once a simulated day (MQTT on, a subscriber with a session the broker keeps);
the status page is served and a client polls it, and powermon serves SNMP as an AgentX subagent
of an snmpd on a loopback port, which the client walks. Each simulated day
one row is printed: resident memory (and its anonymous part) and open descriptors at rest, the
store's size and rows per table, the events file's size, the outbox, the log's lines, and CPU
per round. At the end every check is printed:

- resident memory and open descriptors flat after the first day (within 1 MB and 0 descriptors);
- the store's size flat after day 30 (retention pruning, and the freed pages reused or given
  back), and each table's rows bounded (none growing after day 30);
- every alarm transition in alarm_log, in the events and at the subscriber, each once;
- no log line family above its limit (see LOG_LIMITS);
- CPU per round at day 30 within 10 % of day 1 (CPU time over completed rounds, each day the
  median of its ordinary simulated hours, so that a busy machine's slow minutes do not count).

    python3 bench/soak.py --days 32              # make soak: a month and two days, about 65 min
    python3 bench/soak.py --days 1               # make soak-day: one day, about 2 min

Not a test: its report goes into docs/. It exits 1 when a check fails, 0 otherwise. Checks that
need more days than were run (the store after day 30) say so and are not counted as met.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from fleet import free_port, wait_port  # the same loopback helpers as the fleet

DAY = 86400.0
HOUR = 3600.0
# The simulated hours of a day with a fault of the scenario: the line silent at noon, the broker
# stopped at half past one.
FAULT_HOURS = (12, 13)
TABLES = ("history", "alarm_log", "mqtt_outbox", "sample_series", "samples")

# Log line families (a line with its numbers, hex and names of things taken out) and how many
# of each a simulated day may have. "round": at most that many a completed round (the plug-in's
# own lines of a round); "transition": one per alarm transition of the day; a number: at most
# that many a day (a fault said when it begins, once a minute while it lasts, once when it ends;
# a connection change said once). A family not listed may come at most DEFAULT_DAILY times a day.
LOG_LIMITS = [
    (re.compile(r"plug-in: "), ("round", 8)),
    (re.compile(r"^alarm (raised|cleared)|alarm .*(raised|cleared)"), ("transition", 1)),
    (re.compile(r"^mqtt: "), ("daily", 12)),
]
DEFAULT_DAILY = 12


def scenario(days):
    """An alarm every simulated hour (raised at :10, cleared at :40), and the line silent for two
    minutes at noon each day."""
    events, faults = [], []
    for h in range(int(days * 24) + 1):
        events.append({"at": h * HOUR + 600, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a",
                       "state": "low"})
        events.append({"at": h * HOUR + 2400, "clear": "ac_voltage", "panel": 0, "input": 0, "phase": "a"})
    for d in range(int(days) + 1):
        faults.append({"fault": "silence", "from": d * DAY + 12 * HOUR, "to": d * DAY + 12 * HOUR + 120})
    return {"events": events, "faults": faults}


def median(values):
    """The middle of the values (the mean of the two middle ones for an even count); None for none."""
    v = sorted(values)
    if not v:
        return None
    m = len(v) // 2
    return v[m] if len(v) % 2 else (v[m - 1] + v[m]) / 2


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def look(pid):
    """Resident memory and its anonymous part (MiB), and open descriptors, now."""
    st = proc_status(pid)
    return (int(st["VmRSS"].split()[0]) / 1024, int(st.get("RssAnon", "0 kB").split()[0]) / 1024,
            len(os.listdir("/proc/%d/fd" % pid)))


def least(a, b):
    return b if a is None else tuple(min(x, y) for x, y in zip(a, b))


def at_rest(pid, looks=40, seen=None):
    """Resident memory, its anonymous part (MiB) and open descriptors at rest: the least of each
    over a few looks 25 ms apart, and over `seen` (the least of the looks taken during the day's
    last simulated hour). What a round, a prune, a page request or the store's worker catching up
    holds for a moment or a few seconds (SQLite opens a temporary file, deleted at once, for some
    statements) is not counted; what is kept raises the least as much as the rest."""
    out = seen
    for _ in range(looks):
        out = least(out, look(pid))
        time.sleep(0.025)
    return out


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def store_rows(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
    try:
        # samples is a view of the recent and the older samples' tables: counted as readers see it.
        names = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')")}
        return {t: con.execute("SELECT COUNT(*) FROM %s" % t).fetchone()[0] for t in TABLES if t in names}
    finally:
        con.close()


class Broker:
    """mosquitto on a loopback port with a persistence file, so the subscriber's session and what
    waits for it live through a restart."""

    def __init__(self, work, port):
        self.conf = os.path.join(work, "mosquitto.conf")
        self.port = port
        self.err = os.path.join(work, "mosquitto.err")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n"
                    "persistence true\npersistence_location %s/\n" % (port, work))
            if os.getuid() == 0:
                f.write("user root\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=open(self.err, "a"))
        if not wait_port(self.port):
            raise RuntimeError("mosquitto did not start on 127.0.0.1:%d" % self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


class PageClient(threading.Thread):
    """Polls the status page and its API, as a browser left open on it would."""

    PATHS = ("/", "/api/status", "/api/values", "/api/alarms", "/api/alarm-log", "/metrics")

    def __init__(self, port, every, snmp=None):
        super().__init__(daemon=True)
        self.snmp = snmp
        self.base = "http://127.0.0.1:%d" % port
        self.every = every
        self.stop = threading.Event()
        # Held while a request is under way, so a day's row counts no descriptor of the page's.
        self.busy = threading.Lock()
        self.ok = self.failed = 0
        self.last_error = ""

    def run(self):
        while not self.stop.wait(self.every):
            with self.busy:
                self.poll_once()
                if self.snmp:
                    self.snmp.walk()

    def poll_once(self):
        for p in self.PATHS:
            try:
                with urllib.request.urlopen(self.base + p, timeout=10) as r:
                    r.read()
                self.ok += 1
            except OSError as e:
                self.failed += 1
                self.last_error = "%s: %s" % (p, e)


class SnmpMaster:
    """snmpd as the AgentX master on a loopback UDP port, and a client that walks what powermon
    serves through it (the physical entities and their sensors) every few seconds."""

    WALKS = (".1.3.6.1.2.1.47.1.1.1.1.7", ".1.3.6.1.2.1.99.1.1.1.4")

    def __init__(self, work):
        self.work = work
        self.port = free_udp_port()
        self.socket = os.path.join(work, "agentx")
        self.env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=os.path.join(work, "snmp"),
                        SNMPCONFPATH=os.path.join(work, "snmp"))
        with open(os.path.join(work, "snmpd.conf"), "w") as f:
            f.write("master agentx\nagentXSocket unix:%s\nagentaddress udp:127.0.0.1:%d\n"
                    "rocommunity public 127.0.0.1\n" % (self.socket, self.port))
        self.proc = subprocess.Popen(["snmpd", "-f", "-C", "-c", os.path.join(work, "snmpd.conf"), "-Lf",
                                      os.path.join(work, "snmpd.log")], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=self.env)
        self.ok = self.failed = 0
        self.last_error = ""

    def walk(self):
        """One walk of each subtree; counted as answered when powermon's rows came."""
        for tree in self.WALKS:
            out = subprocess.run(["snmpwalk", "-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "1",
                                  "127.0.0.1:%d" % self.port, tree], capture_output=True, text=True, env=self.env)
            if out.returncode == 0 and out.stdout.startswith(tree):
                self.ok += 1
            else:
                self.failed += 1
                self.last_error = "%s: %s" % (tree, (out.stderr or out.stdout).strip()[:120])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_family(text):
    """A log line without its time and level, its numbers, hex and quoted parts."""
    text = re.sub(r'"[^"]*"', '""', text)
    text = re.sub(r"\b[0-9A-Fa-f]*[0-9][0-9A-Fa-f.:]*\b", "N", text)
    return " ".join(text.split()[:3])


def count_log(path, offset):
    """The log's whole lines from byte `offset` on, by family; their number, and where they end."""
    families = {}
    n = 0
    with open(path, "rb") as f:
        f.seek(offset)
        for raw in f:
            if not raw.endswith(b"\n"):
                break
            offset += len(raw)
            n += 1
            parts = raw.decode(errors="replace").split(None, 3)
            fam = log_family(parts[3] if len(parts) > 3 else "")
            families[fam] = families.get(fam, 0) + 1
    return families, n, offset


def family_limit(fam, rounds, transitions):
    for pattern, (kind, n) in LOG_LIMITS:
        if pattern.search(fam):
            if kind == "round":
                return n * max(rounds, 1)
            if kind == "transition":
                return n * transitions + 2
            return n
    return DEFAULT_DAILY


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--days", type=float, default=32)
    ap.add_argument("--speed", type=float, default=720)
    ap.add_argument("--build", default="build")
    ap.add_argument("--work", help="directory for the run's files (default: a new one, removed at the end)")
    ap.add_argument("--report", help="also write the report (markdown) to FILE")
    ap.add_argument("--no-snmp", action="store_true", help="leave SNMP out")
    args = ap.parse_args()
    powermon = os.path.abspath(os.path.join(args.build, "bin", "powermon"))
    if not os.access(powermon, os.X_OK):
        sys.exit("soak: %s is not built (make build)" % powermon)
    for tool in ("mosquitto", "mosquitto_sub"):
        if not shutil.which(tool):
            sys.exit("soak: %s is missing (scripts/install-deps --for bench)" % tool)

    work = args.work or tempfile.mkdtemp(prefix="powermon-soak-")
    os.makedirs(work, exist_ok=True)
    real_day = DAY / args.speed
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    pm = broker = sub = client = snmp = None
    try:
        mqtt_port, http_port = free_port(), free_port()
        broker = Broker(work, mqtt_port)
        broker.start()
        alarms_file = os.path.join(work, "alarms.txt")
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mqtt_port), "-q", "1", "-v", "-c",
                                "-i", "soak-subscriber", "-t", "soak/+/alarm"], stdout=open(alarms_file, "w"),
                               stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        with open(os.path.join(work, "scenario.json"), "w") as f:
            json.dump(scenario(args.days), f)
        # The example site with MQTT on; powermon's own bundled example, read as it is.
        example = os.path.join(os.path.dirname(powermon), "..", "share", "powermon", "example-site.json")
        if not os.path.exists(example):
            example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "config", "example-site.json")
        with open(example) as f:
            site = json.load(f)
        site.pop("port", None)
        # The reply timeout is counted on the fast clock too: the example's 2 s would be under 3 ms
        # of real time at 720 times, less than a loaded machine may take to run the unit's
        # thread. It is kept at 20 ms of real time or more, so a reply is missed only when the
        # unit is silent.
        site["timeout_ms"] = max(int(site.get("timeout_ms", 2000)), int(20 * args.speed))
        site["mqtt"] = {"host": "127.0.0.1", "port": mqtt_port, "topic_prefix": "soak", "site": "example"}
        with open(os.path.join(work, "site.json"), "w") as f:
            json.dump(site, f)
        db, events, log = (os.path.join(work, n) for n in ("h.db", "events.jsonl", "powermon.log"))
        snmp_args = []
        if not args.no_snmp:
            if not (shutil.which("snmpd") and shutil.which("snmpwalk")):
                sys.exit("soak: snmpd and snmpwalk are missing (scripts/install-deps --for bench), or give --no-snmp")
            snmp = SnmpMaster(work)
            snmp_args = ["--snmp-agentx", snmp.socket]
        pm = subprocess.Popen([powermon, "--simulate", "--clock-speed", str(args.speed), "--config",
                               os.path.join(work, "site.json"), "--sim-scenario", os.path.join(work, "scenario.json"),
                               "--seconds", str(args.days * DAY + HOUR), "--db", db, "--events", events, "--log", log,
                               "--http", "127.0.0.1:%d" % http_port] + snmp_args,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "powermon.err"), "w"))
        start = time.time()
        if not wait_port(http_port):
            raise RuntimeError("the status page did not come up")
        client = PageClient(http_port, every=1.0, snmp=snmp)
        client.start()

        say("soak: %g simulated days of the example site at %g times real speed (a day in %.0f s), %s" %
            (args.days, args.speed, real_day, datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")))
        say("machine: %s, %d CPUs, %s; load average at the start %.1f" %
            (platform.node(), os.cpu_count(), platform.platform(), os.getloadavg()[0]))
        say()
        say("| day | RSS MiB | anon MiB | fds | store MiB | history | alarm_log | outbox | samples | events MiB | log lines "
            "| rounds | CPU ms/round | median of hours | load |")
        say("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        days = []
        log_line = log_offset = 0
        seen_log = {}
        log_over = []
        last_cpu = 0.0
        rounds_before = 0
        transitions_before = 0
        ndays = int(args.days + 0.999)
        for d in range(1, ndays + 1):
            at = start + min(d, args.days) * real_day
            # The broker's outage of the day, in its middle (a simulated hour and a half from noon).
            outage = start + (d - 1 + 0.5625) * real_day
            restarted = False
            # CPU time and rounds at each simulated hour of the day: the day's CPU per round is
            # also taken as the median over its ordinary hours, which a busy machine's slow
            # minutes move only when they fill half the day. Not the least: an hour's rounds
            # and its CPU time do not line up exactly (the store's work for the last rounds of
            # an hour falls into the next one), and the least picks the hour that gained most
            # from that. The hours of the line's silence (12) and of the broker's outage (13)
            # have rounds of another kind.
            day_start = start + (d - 1) * real_day
            hour_marks = [(k, day_start + k * real_day / 24) for k in range(1, 25)
                          if day_start + k * real_day / 24 <= at]
            hour_cpu = []
            mark = (cpu_seconds(pm.pid), metric_rounds(http_port)) if pm.poll() is None else None
            # Memory and descriptors are looked at through the day's last simulated hour, each
            # time no page request is under way.
            rest_from, seen = at - real_day / 24, None
            while time.time() < at and pm.poll() is None:
                if time.time() >= rest_from and client.busy.acquire(blocking=False):
                    try:
                        seen = least(seen, look(pm.pid))
                    finally:
                        client.busy.release()
                if hour_marks and time.time() >= hour_marks[0][1]:
                    hour = hour_marks.pop(0)[0] - 1
                    now = (cpu_seconds(pm.pid), metric_rounds(http_port))
                    if mark and now[1] - mark[1] >= 100 and hour not in FAULT_HOURS:
                        hour_cpu.append(1000 * (now[0] - mark[0]) / (now[1] - mark[1]))
                    mark = now
                if not restarted and time.time() >= outage and d - 1 + 0.5625 < args.days:
                    broker.stop()
                    time.sleep(min(2.0, real_day / 48))
                    broker.start()
                    restarted = True
                next_mark = hour_marks[0][1] if hour_marks else at
                time.sleep(min(0.2, max(0.0, at - time.time()), max(0.0, next_mark - time.time())))
            if pm.poll() is not None:
                raise RuntimeError("powermon ended early with %s" % pm.returncode)
            with client.busy:
                # A moment for the page to close what the last request opened.
                time.sleep(0.2)
                cpu = cpu_seconds(pm.pid)
                rss, anon, fds = at_rest(pm.pid, seen=seen)
            rows = store_rows(db)
            con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
            # Every row of alarm_log as it comes, before retention prunes it after 30 days.
            for r in con.execute("SELECT id, data_id, rule, seq, state FROM alarm_log WHERE id > ?",
                                 (max(seen_log, default=0),)):
                seen_log[r[0]] = r[1:]
            transitions = len(seen_log)
            con.close()
            rounds = metric_rounds(http_port)
            families, new_lines, log_offset = count_log(log, log_offset)
            log_line_now = log_line + new_lines
            day_rounds = rounds - rounds_before
            day_transitions = transitions - transitions_before
            for fam, n in families.items():
                limit = family_limit(fam, day_rounds, day_transitions)
                if n > limit:
                    log_over.append((d, fam, n, limit))
            row = {"day": d, "hours": 24 * (min(d, args.days) - (d - 1)), "rss": rss, "anon": anon, "fds": fds, "store": (file_size(db) + file_size(db + "-wal")) / 2**20,
                   "rows": rows, "events": file_size(events) / 2**20, "log": log_line_now,
                   "rounds": day_rounds, "cpu_round": 1000 * (cpu - last_cpu) / max(day_rounds, 1),
                   "cpu_hours": median(hour_cpu),
                   "load": os.getloadavg()[0]}
            days.append(row)
            say("| %d | %.1f | %.1f | %d | %.1f | %d | %d | %d | %d | %.0f | %d | %d | %.3f | %s | %.1f |" %
                (d, rss, anon, fds, row["store"], rows.get("history", 0), rows.get("alarm_log", 0),
                 rows.get("mqtt_outbox", 0), rows.get("samples", 0), row["events"], log_line_now, day_rounds,
                 row["cpu_round"], "-" if row["cpu_hours"] is None else "%.3f" % row["cpu_hours"], row["load"]))
            log_line, last_cpu, rounds_before, transitions_before = log_line_now, cpu, rounds, transitions
        # It runs a simulated hour past the last row, so the last row was taken while it ran.
        client.stop.set()
        try:
            pm.wait(timeout=max(60, 2 * real_day))
        except subprocess.TimeoutExpired:
            pm.terminate()
            pm.wait(timeout=30)
        client.stop.set()
        time.sleep(2)
        sub.terminate()
        sub.wait()
        ok = report_checks(say, args, days, db, events, alarms_file, log_over, pm.returncode, client, snmp, seen_log)
        if args.report:
            with open(args.report, "w") as f:
                f.write("\n".join(lines) + "\n")
        return 0 if ok else 1
    finally:
        if client:
            client.stop.set()
        for p in (pm, sub):
            if p and p.poll() is None:
                p.terminate()
                p.wait(timeout=30)
        if broker:
            broker.stop()
        if snmp:
            snmp.stop()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def metric_rounds(port):
    """Completed rounds, from the page's /metrics."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
            for line in r.read().decode().splitlines():
                if line.startswith("powermon_rounds_total"):
                    return int(float(line.split()[-1]))
    except OSError:
        pass
    return 0


def report_checks(say, args, days, db, events, alarms_file, log_over, code, client, snmp, seen_log):
    checks = []

    def check(name, met, detail):
        checks.append(met)
        say("- %s %s: %s" % ("met" if met is True else ("NOT MET" if met is False else "not run"), name, detail))

    say()
    say("Checks:")
    check("powermon exit", code == 0, "exit code %s" % code)
    # A round every 3 s is 1200 an hour; a loaded machine makes fewer, a stuck powermon none.
    idle = [r["day"] for r in days if r["rounds"] < 100 * r["hours"]]
    check("rounds completed every day", not idle and bool(days),
          "fewest an hour %.0f%s" % (min([r["rounds"] / r["hours"] for r in days] or [0]),
                                     ", under 100 on day %s" % ", ".join(map(str, idle)) if idle else ""))
    if len(days) >= 2:
        rss = [r["rss"] for r in days[1:]]
        fds = [r["fds"] for r in days[1:]]
        check("resident memory flat after day 1", max(rss) - min(rss) <= 1.0,
              "%.1f to %.1f MiB from day 2 on" % (min(rss), max(rss)))
        check("open descriptors flat after day 1", max(fds) == min(fds), "%d to %d from day 2 on" % (min(fds), max(fds)))
    else:
        check("resident memory and descriptors flat after day 1", None, "needs two days or more")
    late = [r for r in days if r["day"] > 30]
    if len(late) >= 2:
        sizes = [r["store"] for r in late]
        check("store size flat after day 30", max(sizes) - min(sizes) <= 0.05 * max(sizes),
              "%.1f to %.1f MiB from day 31 on" % (min(sizes), max(sizes)))
        grown = [t for t in TABLES if late[-1]["rows"].get(t, 0) > 1.05 * late[0]["rows"].get(t, 0) + 100]
        check("each table's rows bounded", not grown, "growing after day 30: %s" % (", ".join(grown) or "none"))
    else:
        check("store size flat after day 30, rows bounded", None, "needs 32 days or more (%d run)" % len(days))

    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    # The rows seen day by day (retention prunes the oldest after 30 days), and those since.
    logged = dict(seen_log)
    logged.update({r[0]: r[1:] for r in con.execute("SELECT id, data_id, rule, seq, state FROM alarm_log")})
    con.close()
    in_events = {}
    with open(events, errors="replace") as f:
        for line in f:
            if '"event":"alarm"' not in line:
                continue
            e = json.loads(line)
            k = (e["data_id"], e["key"], e["seq"], e["state"])
            in_events[k] = in_events.get(k, 0) + 1
    arrived = {}
    with open(alarms_file) as f:
        for line in f:
            _, _, payload = line.partition(" ")
            a = json.loads(payload)
            arrived[a["event_id"]] = arrived.get(a["event_id"], 0) + 1
    expected = 2 * int(args.days * 24)
    hourly = sum(1 for v in logged.values() if v[1].startswith("AC"))
    check("an alarm raised and cleared every simulated hour", hourly >= expected - 2,
          "%d AC transitions in alarm_log, %d expected" % (hourly, expected))
    # alarm events carry no row id: a transition is (device, key, seq, state), counted per state.
    by_key = {}
    for v in logged.values():
        by_key[v] = by_key.get(v, 0) + 1
    ev_missing = sum(max(0, n - in_events.get(k, 0)) for k, n in by_key.items())
    ev_extra = sum(max(0, n - by_key.get(k, 0)) for k, n in in_events.items())
    check("every transition in the events, once", ev_missing == 0 and ev_extra == 0,
          "%d in alarm_log, missing from the events %d, extra %d" % (len(logged), ev_missing, ev_extra))
    sub_missing = sum(1 for k in logged if k not in arrived)
    sub_twice = sum(1 for k, n in arrived.items() if n > 1)
    sub_unknown = sum(1 for k in arrived if k not in logged)
    check("every transition at the subscriber, once", sub_missing == 0 and sub_twice == 0 and sub_unknown == 0,
          "missing %d, twice %d, unknown %d" % (sub_missing, sub_twice, sub_unknown))
    check("no log line family above its limit", not log_over,
          "; ".join("day %d: %r %d > %d" % o for o in log_over[:5]) or "none over")
    if len(days) >= 2:
        # Day 30 against day 1 (the last day when fewer were run), each the median of its
        # ordinary hours, CPU time over completed rounds.
        late = days[29] if len(days) >= 30 else days[-1]
        first, last = days[0]["cpu_hours"], late["cpu_hours"]
        if first is None or last is None:
            check("CPU per round at day 30 within 10 % of day 1", False, "an hour with 100 rounds or more missing")
        else:
            check("CPU per round at day %d within 10 %% of day 1" % late["day"], abs(last - first) <= 0.1 * first,
                  "median of the hours %.3f ms on day 1, %.3f ms on day %d (%+.1f %%; the last day's %.3f ms, "
                  "the day means %.3f and %.3f ms)" % (first, last, late["day"], 100 * (last - first) / first,
                                                       days[-1]["cpu_hours"] or 0, days[0]["cpu_round"],
                                                       late["cpu_round"]))
    check("the page answered the client", client.failed == 0 and client.ok > 0,
          "%d answers, %d failures%s" % (client.ok, client.failed,
                                           " (the last: %s)" % client.last_error if client.failed else ""))
    if snmp:
        check("the SNMP agent answered the walks", snmp.failed == 0 and snmp.ok > 0,
              "%d walks answered, %d not%s" % (snmp.ok, snmp.failed,
                                               " (the last: %s)" % snmp.last_error if snmp.failed else ""))
    else:
        check("the SNMP agent answered the walks", None, "left out (--no-snmp)")
    return all(c is not False for c in checks)


if __name__ == "__main__":
    sys.exit(main())
