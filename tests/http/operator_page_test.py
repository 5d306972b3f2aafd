#!/usr/bin/env python3
"""The status page as an operator sees it, in a real headless Chromium driven through DevTools:
powermon polls powermon-sim (or its built-in unit) on a pseudo-terminal and serves the page on a
loopback port it picks; the test asks the running page what it shows.

  operator_page_test.py CASE POWERMON POWERMON_SIM SOURCE_DIR
  CASE: levels | mismatch | simulated

levels     a battery fuse (level 1) and a low mains voltage (level 3): the level-1 row is named
           critical, comes first and is drawn redder than the level-3 one
mismatch   a site file listing 2 DC panels against a unit with 1: the site's alarm is active on
           the page, in /api/status, /metrics and MQTT (a real mosquitto)
simulated  the built-in simulated unit: the page says so; screenshots at 1280 and 390 px wide
           (POWERMON_SCREENSHOTS=DIR keeps them there, as docs/ does)
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402

case, pm, sim, src = sys.argv[1:5]
scratch = tempfile.mkdtemp(prefix="powermon-operator-")
procs = []


def fail(why):
    print("FAIL (%s): %s" % (case, why), file=sys.stderr)
    for name in sorted(os.listdir(scratch)):
        if name.endswith((".err", ".log")):
            with open(os.path.join(scratch, name), errors="replace") as f:
                print("--- %s\n%s" % (name, "".join(f.readlines()[-20:])), file=sys.stderr)
    sys.exit(1)


def start(args, name):
    p = subprocess.Popen(args, stdout=open(os.path.join(scratch, name + ".out"), "w"),
                         stderr=open(os.path.join(scratch, name + ".err"), "w"), stdin=subprocess.DEVNULL)
    procs.append(p)
    return p


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    fail("no %s in %d s" % (what, seconds))


def start_sim(*args):
    start([sim, *args], "sim")

    def tty():
        try:
            with open(os.path.join(scratch, "sim.out")) as f:
                return f.readline().strip()
        except OSError:
            return None
    return wait("terminal from powermon-sim", tty, 10)


def start_powermon(*args):
    events = os.path.join(scratch, "pm.jsonl")
    start([pm, "--db", os.path.join(scratch, "pm.db"), "--events", events, "--log", os.path.join(scratch, "pm.log"),
           "--http", "127.0.0.1:0", "--seconds", "120", *args], "pm")

    def url():
        try:
            with open(events) as f:
                for line in f:
                    e = json.loads(line)
                    if e.get("event") == "http":
                        return e["url"]
        except (OSError, ValueError):
            return None
    return wait("status page", url, 15)


def get(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.read().decode()


def status(url):
    return json.loads(get(url + "api/status"))


# How red a CSS colour is: its red above the larger of green and blue.
REDNESS = "(c => { const [r, g, b] = c.match(/\\d+/g).map(Number); return r - Math.max(g, b); })"


def row_facts(key):
    return """(() => { const tr = document.querySelector('#alarms tr[data-key="%s"]');
      if (!tr) return null;
      const td = tr.cells[0];
      return { level: td.textContent, color: getComputedStyle(td).color,
               background: getComputedStyle(td).backgroundColor,
               redness: %s(getComputedStyle(td).color), index: tr.sectionRowIndex,
               text: tr.textContent }; })()""" % (key, REDNESS)


def case_levels():
    tty = start_sim("--scenario", os.path.join(src, "tests/http/levels-scenario.json"))
    url = start_powermon("--port", tty)
    with Browser(scratch) as b:
        b.open(url)
        b.wait_for("""document.querySelectorAll('#alarms tr[data-key="DC_3"]').length > 0 &&
                      document.querySelectorAll('#alarms tr[data-key="AC_0"]').length > 0""",
                   40, "a level-1 and a level-3 alarm row")
        fuse = b.eval(row_facts("DC_3"))
        low = b.eval(row_facts("AC_0"))
        if fuse["level"] != "1 critical":
            fail("the fuse's row says %r, not 1 critical" % fuse["level"])
        if low["level"] != "3 minor":
            fail("the low voltage's row says %r, not 3 minor" % low["level"])
        if not fuse["redness"] > low["redness"]:
            fail("level 1 (%s) is not drawn redder than level 3 (%s)" % (fuse["color"], low["color"]))
        if not fuse["index"] < low["index"]:
            fail("the level-1 alarm is not above the level-3 one")
        if "battery fuse 4 blown" not in fuse["text"] or "直流4电池熔丝故障告警" not in fuse["text"]:
            fail("the fuse's row lacks its names: %r" % fuse["text"])
        # A real unit: no banner; the head names the site and the model.
        if b.eval("document.getElementById('simulated').hidden") is not True:
            fail("a real unit is marked simulated")
        b.wait_for("/model KAVEX/.test(document.getElementById('head').textContent)", 10, "the model in the head")
        if b.eval("document.getElementById('site').textContent") != "site-1000":
            fail("the head does not name the site")
        # Devices by name, states in words, the summary row filled.
        b.wait_for("""[...document.querySelectorAll('#devices h3')].map(h => h.firstChild.textContent)
                       .join('|') === 'AC panel 1|DC panel 1|Rectifiers and solar modules'""", 10, "devices by name")
        state = b.eval("""document.querySelector('#devices tr[data-name="ia_alert"] td').textContent""")
        if state not in ("normal", "low", "high", "missing"):
            fail("a phase current state is shown as %r" % state)
        tiles = b.eval("""Object.fromEntries([...document.querySelectorAll('.tile')].map(
                           t => [t.dataset.tile, t.querySelector('.figure').textContent]))""")
        if not re.fullmatch(r"5\d\.\d\d V", tiles["bus"]) or not re.fullmatch(r"\d+ of 3", tiles["rectifiers"]) \
                or not tiles["load"].endswith(" A") or not tiles["battery"].endswith(" A"):
            fail("summary row: %r" % tiles)
    api = status(url)
    levels = [(a["key"], a["level"], a["level_name"]) for a in api["alarms"]]
    if ("DC_3", 1, "critical") not in levels or levels != sorted(levels, key=lambda x: x[1]):
        fail("/api/status alarms: %r" % levels)
    fuse = next(a for a in api["alarms"] if a["key"] == "DC_3")
    if fuse["label"] != "battery fuse 4 blown" or fuse["text"] != "直流4电池熔丝故障告警":
        fail("/api/status fuse alarm: %r" % fuse)


def case_mismatch():
    with open(os.path.join(src, "config/example-site.json")) as f:
        site = json.load(f)
    site["dcSetting"].append({"data_id": 1003, "appSetting": {"diff_v": 0.5, "diff_i": 2}})
    site_file = os.path.join(scratch, "two-dc.json")
    with open(site_file, "w") as f:
        json.dump(site, f)
    port = free_port()
    with open(os.path.join(scratch, "mosquitto.conf"), "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    start(["mosquitto", "-c", os.path.join(scratch, "mosquitto.conf")], "mosquitto")
    wait("broker", lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 10)
    tty = start_sim()
    url = start_powermon("--config", site_file, "--port", tty, "--mqtt", "mqtt://127.0.0.1:%d" % port)

    def active(s):
        return [a for a in s["alarms"] if a["key"] == "site.config_mismatch"]
    up = wait("mismatch alarm in /api/status", lambda: active(status(url)), 20)[0]
    if up["level_name"] != "major" or up["data_id"] != 1000 or "lists 2" not in up["text"]:
        fail("/api/status: %r" % up)
    metrics = get(url + "metrics")
    if not re.search(r'^powermon_alarm_active\{device="1000",key="site\.config_mismatch"', metrics, re.M):
        fail("/metrics has no active mismatch alarm:\n" + metrics)
    sub = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "powermon/site-1000/active/1000",
                          "-C", "1", "-W", "10"], capture_output=True, text=True)
    message = json.loads(sub.stdout or "{}")
    if not any(a.get("key") == "site.config_mismatch" and a.get("level_name") == "major"
               for a in message.get("active", [])):
        fail("MQTT active alarms of the master: %r %s" % (message, sub.stderr))
    with Browser(scratch) as b:
        b.open(url)
        b.wait_for("""(() => { const tr = document.querySelector('#alarms tr[data-key="site.config_mismatch"]');
                       return !!tr && tr.cells[0].textContent === '2 major' && tr.cells[3].textContent === 'site' &&
                              /site file disagrees/.test(tr.textContent) && /lists 2/.test(tr.textContent); })()""",
                   15, "the mismatch alarm row")
        b.wait_for("/waiting for the unit/.test(document.getElementById('summary').textContent)", 5,
                   "that no round has completed")


def case_simulated():
    url = start_powermon("--simulate", "--sim-scenario", os.path.join(src, "tests/http/levels-scenario.json"))
    if status(url).get("simulated") is not True:
        fail("/api/status does not say simulated")
    shots = os.environ.get("POWERMON_SCREENSHOTS") or scratch
    with Browser(scratch) as b:
        b.open(url)
        b.wait_for("""(() => { const p = document.getElementById('simulated');
                       return !p.hidden && getComputedStyle(p).display !== 'none' && p.offsetHeight > 0 &&
                              /SIMULATED/.test(p.textContent) && /invented/.test(p.textContent); })()""",
                   15, "the simulated banner")
        # The trend and the alarm log are drawn from the first answer on.
        b.wait_for("document.body.dataset.state === 'ready'", 30, "values")
        b.open(url)
        b.wait_for("""!!document.querySelector('#trend svg') &&
                      document.querySelectorAll('#log tbody tr').length > 0""", 4,
                   "the trend and the alarm log right after loading")
        b.wait_for("""document.querySelectorAll('#alarms tr[data-key="DC_3"]').length > 0 &&
                      document.querySelectorAll('#alarms tr[data-key="RC_0"]').length > 0 &&
                      Number(document.body.dataset.rounds) >= 6 &&
                      Number(document.querySelector('#trend svg').dataset.points) >= 3""", 60,
                   "the alarms of the scenario and a trend of a few samples")
        for width in (1280, 390):
            path = os.path.join(shots, "status-page-%d.png" % width)
            b.screenshot(path, width)
            with open(path, "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    fail("the screenshot at %d px is no PNG" % width)
            # Nothing wider than the window: no sideways scrolling of the whole page.
            wide = b.eval("document.documentElement.scrollWidth")
            if wide > width:
                fail("at %d px the page is %d px wide" % (width, wide))
        # A narrow range still gets five different labels on the value axis.
        labels = b.eval("""Array.from(plot([[0, 53.46], [60, 53.47], [120, 53.48]], 'V')
                              .querySelectorAll('text')).slice(0, 5).map((t) => t.textContent)""")
        if len(set(labels)) != 5:
            fail("the value axis of a narrow trend repeats labels: %s" % labels)
        b.resize(1280, 900)
        # At 1280 px the sections sit side by side: the trend and the line share a row.
        if b.eval("""document.getElementById('trend-section').getBoundingClientRect().top ===
                     document.getElementById('link-section').getBoundingClientRect().top""") is not True:
            fail("at 1280 px the trend and the line are not side by side")


try:
    {"levels": case_levels, "mismatch": case_mismatch, "simulated": case_simulated}[case]()
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
    codes = [p.returncode for p in procs]
if any(c not in (0, -15) for c in codes):
    fail("a process ended with %r" % codes)
shutil.rmtree(scratch, ignore_errors=True)
print("ok (%s)" % case)
