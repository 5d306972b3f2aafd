#!/usr/bin/env python3
"""Checks Home Assistant MQTT discovery configs as Home Assistant reads them.

    check_ha_discovery.py MESSAGES.json BASE PREFIX

MESSAGES.json: [{"topic", "payload"}] as a subscriber to BASE/# and PREFIX/# received them just
after connecting (the retained state). Every config under PREFIX must carry what Home Assistant
requires of an MQTT sensor or binary sensor with a device: a state topic, a unique id, a device
with identifiers (one device for the site), availability, a device class and unit it accepts;
its value template, rendered by Jinja2 as Home Assistant renders it against the retained message
of its state topic, must give a number (ON/OFF for a binary sensor) or None. Every value of every
values message must have its config. Prints one line per fault and exits 1 when there is one.
"""
import json
import re
import sys

import jinja2

# The units Home Assistant accepts for the device classes we use.
SENSOR_UNITS = {
    "voltage": {"V", "mV", "µV", "kV", "MV"},
    "current": {"A", "mA"},
    "frequency": {"Hz", "kHz", "MHz", "GHz"},
}
STATE_CLASSES = {"measurement", "total", "total_increasing"}
BINARY_CLASSES = {"problem", "connectivity", "power", "safety", "running"}
ENTITY_CATEGORIES = {"config", "diagnostic"}
ID = re.compile(r"^[a-zA-Z0-9_-]+$")


def main():
    messages, base, prefix = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
    retained = {}
    for m in messages:
        retained[m["topic"]] = m["payload"]
    faults = []
    env = jinja2.Environment()
    configs = {t: p for t, p in retained.items() if t.startswith(prefix + "/") and p}
    if not configs:
        faults.append("no discovery config under " + prefix)
    unique_ids, devices, covered = set(), set(), set()
    for topic, payload in sorted(configs.items()):
        where = topic
        parts = topic.split("/")
        if len(parts) != len(prefix.split("/")) + 4 or parts[-1] != "config":
            faults.append(f"{where}: not <prefix>/<component>/<node_id>/<object_id>/config")
            continue
        component, node, obj = parts[-4], parts[-3], parts[-2]
        if component not in ("sensor", "binary_sensor"):
            faults.append(f"{where}: component {component}")
        if not ID.match(node) or not ID.match(obj):
            faults.append(f"{where}: node or object id with characters Home Assistant does not take")
        try:
            c = json.loads(payload)
        except ValueError as e:
            faults.append(f"{where}: not JSON: {e}")
            continue
        for key in ("name", "unique_id", "state_topic", "value_template", "availability", "device"):
            if key not in c:
                faults.append(f"{where}: no {key}")
        if faults and faults[-1].startswith(where + ": no"):
            continue
        if c["unique_id"] in unique_ids:
            faults.append(f"{where}: unique_id {c['unique_id']} twice")
        unique_ids.add(c["unique_id"])
        d = c["device"]
        if not isinstance(d.get("identifiers"), list) or not d["identifiers"] or not d.get("name"):
            faults.append(f"{where}: device without identifiers or name")
        else:
            devices.add(json.dumps(d["identifiers"]))
        if "entity_category" in c and c["entity_category"] not in ENTITY_CATEGORIES:
            faults.append(f"{where}: entity_category {c['entity_category']}")
        # Availability: the status topic, its template giving online or offline.
        for a in c["availability"]:
            if a.get("topic") != base + "/status":
                faults.append(f"{where}: availability topic {a.get('topic')}")
                continue
            got = env.from_string(a.get("value_template", "{{ value }}")).render(
                value_json=json.loads(retained.get(a["topic"], "{}")))
            if got not in (a.get("payload_available", "online"), a.get("payload_not_available", "offline")):
                faults.append(f"{where}: availability renders {got!r}")
        cls = c.get("device_class")
        if component == "sensor":
            unit = c.get("unit_of_measurement")
            if cls is not None and (cls not in SENSOR_UNITS or unit not in SENSOR_UNITS[cls]):
                faults.append(f"{where}: device_class {cls} with unit {unit}")
            if cls is None and unit in ("V", "A", "Hz"):
                faults.append(f"{where}: unit {unit} without its device_class")
            if c.get("state_class") not in STATE_CLASSES:
                faults.append(f"{where}: state_class {c.get('state_class')}")
        elif cls not in BINARY_CLASSES:
            faults.append(f"{where}: binary device_class {cls}")
        state = retained.get(c["state_topic"])
        if state is None:
            faults.append(f"{where}: nothing retained on its state topic {c['state_topic']}")
            continue
        message = json.loads(state)
        got = env.from_string(c["value_template"]).render(value_json=message).strip()
        if component == "sensor":
            try:
                float(got)
            except ValueError:
                if got != "None":
                    faults.append(f"{where}: value_template renders {got!r}")
        elif got not in (c.get("payload_on", "ON"), c.get("payload_off", "OFF"), "None"):
            faults.append(f"{where}: value_template renders {got!r}")
        # Which value it shows: the one its template names.
        m = re.search(r"\['values'\]\['([^']+)'\]", c["value_template"])
        if m:
            covered.add((c["state_topic"], m.group(1)))
    if len(devices) > 1:
        faults.append(f"{len(devices)} devices, not one for the site: {sorted(devices)}")
    # Every value of every values message has its config.
    for topic, payload in retained.items():
        if not topic.startswith(base + "/values/") or not payload:
            continue
        for name in json.loads(payload)["values"]:
            if (topic, name) not in covered:
                faults.append(f"{topic}: {name} has no discovery config")
    for f in faults:
        print(f)
    print(f"{len(configs)} configs checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
