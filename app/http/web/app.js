// The status page: asks powermon for the site's state every second and redraws what changed.
// Every text from the unit is put in with textContent, never as markup, so a model name or an
// alarm text is shown as it is and runs nothing.
'use strict';

const POLL_MS = 1000;
const TREND_MS = 10000;
const LOG_ROWS = 100;
const SVG = 'http://www.w3.org/2000/svg';

let lastRounds = -1;
let lastAlarmKey = '';
let knownValues = '';
let knownDevices = '';
// What the last answer said: the page's language and the devices' names by data id.
let lang = 'en';
let deviceNames = new Map();

const LEVEL_NAMES = { 1: 'critical', 2: 'major', 3: 'minor', 4: 'warning' };
// The states of a phase current, as the unit numbers them.
const CURRENT_STATES = ['normal', 'low', 'high', 'missing'];
// Keys of powermon's own alarms of the site (not one device of the unit).
const SITE_KEYS = /^(site\.|comm_lost$|device_model$)/;

function $(id) { return document.getElementById(id); }

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function pad(n) { return String(n).padStart(2, '0'); }

function clock(t) {
  const d = new Date(t * 1000);
  return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}

function dateTime(t) {
  const d = new Date(t * 1000);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + clock(t);
}

function kindName(kind) {
  return { ac: 'AC panel', dc: 'DC panel', rc: 'Rectifiers and solar modules' }[kind] || 'Device';
}

// "AC panel 1", "DC panel 2": each device by its place among those of its kind.
function nameDevices(devices) {
  const seen = {};
  const names = new Map();
  for (const d of devices) {
    seen[d.kind] = (seen[d.kind] || 0) + 1;
    const name = d.kind === 'ac' || d.kind === 'dc' ? kindName(d.kind) + ' ' + seen[d.kind] : kindName(d.kind);
    // The rectifier child shares the master's data id; a panel's name wins over it.
    if (!names.has(d.data_id) || d.kind !== 'rc') names.set(d.data_id, name);
  }
  return names;
}

function deviceName(id) { return deviceNames.get(id) || 'device ' + id; }

// Where an alarm is: the site for powermon's own, otherwise its device.
function alarmPlace(a) { return SITE_KEYS.test(a.key) ? 'site' : deviceName(a.data_id); }

function levelText(level, name) { return name ? level + ' ' + name : String(level); }

// The two names of an alarm, the one the page's language asks for first.
function alarmNames(a) {
  const unit = (a.name + ' ' + a.text).trim();
  const english = a.label || '';
  if (!english) return [unit, ''];
  if (SITE_KEYS.test(a.key) && a.key !== 'device_model') return [english, a.text];
  return lang === 'unit' ? [unit, english] : [english, unit];
}

// A readable name for a value name the children use.
function label(name) {
  const fixed = {
    ia: 'phase A current', ib: 'phase B current', ic: 'phase C current',
    ia_alert: 'phase A current state', ib_alert: 'phase B current state', ic_alert: 'phase C current state',
    v: 'output voltage', i: 'load current', voltage: 'rectifier voltage', solar_voltage: 'solar voltage',
  };
  if (fixed[name]) return fixed[name];
  let m = /^channel_(\d+)_([abcf])$/.exec(name);
  if (m) {
    const what = { a: 'voltage AB/A', b: 'voltage BC/B', c: 'voltage CA/C', f: 'frequency' }[m[2]];
    return 'input ' + (Number(m[1]) + 1) + ' ' + what;
  }
  m = /^(rect|solar)_(\d+)_(.+)$/.exec(name);
  if (m) {
    return (m[1] === 'rect' ? 'rectifier ' : 'solar module ') + (Number(m[2]) + 1) + ' ' + m[3].replace(/_/g, ' ');
  }
  return name;
}

function shownValue(v) {
  if (v.value === null) return v.refusal || '-';
  if (/_alert$/.test(v.name)) {
    return Number.isInteger(v.value) && CURRENT_STATES[v.value] ? CURRENT_STATES[v.value] : 'state ' + v.value;
  }
  const digits = v.unit === 'V' || v.unit === 'Hz' ? 2 : v.unit === 'A' ? 1 : 0;
  const n = digits === 0 && Number.isInteger(v.value) ? String(v.value) : v.value.toFixed(digits || 2);
  return v.unit ? n + ' ' + v.unit : n;
}

function amps(a) { return a.toFixed(1) + ' A'; }

async function getJson(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

function renderHead(s) {
  $('simulated').hidden = !s.simulated;
  document.body.dataset.simulated = s.simulated ? 'true' : 'false';
  if (s.site) {
    $('site').textContent = s.site;
    document.title = s.site + ' · powermon';
  }
  const facts = [];
  if (s.model) facts.push('model ' + s.model);
  else if (!s.waiting || s.site) facts.push('model not confirmed');
  if (s.port) facts.push('unit on ' + s.port);
  facts.push(s.last_round ? 'last round ' + dateTime(s.last_round) : 'no round yet');
  $('head').textContent = facts.join(' · ');

  const parts = [];
  let bad = false;
  if (s.waiting) {
    parts.push('waiting for the unit');
    bad = s.alarms.length > 0;
  } else {
    parts.push(s.rounds + (s.rounds === 1 ? ' round' : ' rounds'));
    if (s.link.comm_alarm) parts.push('the unit does not answer');
    else parts.push(s.link.up ? 'line healthy' : 'no reply from the unit');
    bad = !s.link.up || s.link.comm_alarm;
  }
  const critical = s.alarms.filter((a) => a.level === 1).length;
  if (s.alarms.length) {
    parts.push(s.alarms.length + (s.alarms.length === 1 ? ' alarm' : ' alarms') + (critical ? ' (' + critical + ' critical)' : ''));
  }
  const p = $('summary');
  p.textContent = parts.join(' · ');
  p.className = bad || critical ? 'bad' : s.waiting ? '' : 'good';
}

function setTile(name, text, bad) {
  const t = document.querySelector('[data-tile="' + name + '"]');
  t.querySelector('.figure').textContent = text;
  t.classList.toggle('bad', !!bad);
}

// The summary row: DC bus voltage, load, rectifiers working of total, battery current.
function renderTiles(devices) {
  const dcs = devices.filter((d) => d.kind === 'dc');
  const value = (d, name) => d.values.find((v) => v.name === name);
  const bus = dcs.map((d) => value(d, 'v')).filter((v) => v);
  setTile('bus', bus.length ? bus.map(shownValue).join(' / ') : '-', bus.some((v) => v.value === null));
  const loads = dcs.map((d) => value(d, 'i')).filter((v) => v && v.value !== null);
  setTile('load', loads.length ? amps(loads.reduce((a, v) => a + v.value, 0)) : '-');
  const rc = devices.find((d) => d.kind === 'rc');
  if (rc) {
    const faults = rc.values.filter((v) => /^rect_\d+_fault$/.test(v.name));
    const working = faults.filter((v) => v.value !== null && v.value !== 1).length;
    setTile('rectifiers', working + ' of ' + faults.length, working < faults.length);
  } else {
    setTile('rectifiers', '-');
  }
  const batteries = dcs.flatMap((d) => d.batteries || []);
  setTile('battery', batteries.length ? amps(batteries.reduce((a, b) => a + b, 0)) : '-');
}

function renderAlarms(alarms) {
  $('alarm-count').textContent = alarms.length ? String(alarms.length) : '';
  $('no-alarms').hidden = alarms.length > 0;
  const table = $('alarms');
  table.hidden = alarms.length === 0;
  table.querySelector('.first-name').textContent = lang === 'unit' ? "the unit's text" : 'alarm';
  table.querySelector('.second-name').textContent = lang === 'unit' ? 'in English' : "the unit's text";
  const body = table.tBodies[0];
  body.replaceChildren();
  // The most urgent first, then the oldest.
  const sorted = [...alarms].sort((a, b) => (a.level || 99) - (b.level || 99) || a.since - b.since);
  for (const a of sorted) {
    const tr = el('tr');
    tr.dataset.key = a.key;
    tr.dataset.device = a.data_id;
    tr.dataset.level = a.level;
    tr.className = 'level' + a.level;
    const [first, second] = alarmNames(a);
    tr.append(el('td', levelText(a.level, a.level_name), 'level'), el('td', first, 'first'), el('td', second, 'second'),
      el('td', alarmPlace(a), 'place'), el('td', dateTime(a.since), 'num'));
    body.append(tr);
  }
}

function moduleTable(d) {
  // Rectifier and solar modules: one row a module, its model-defined values folded away.
  const box = el('div');
  const head = el('table', null, 'values');
  for (const name of ['voltage', 'solar_voltage']) {
    const v = d.values.find((x) => x.name === name);
    if (!v) continue;
    const tr = el('tr');
    tr.dataset.name = name;
    tr.append(el('th', label(name)), el('td', shownValue(v)));
    head.append(tr);
  }
  box.append(head);
  const modules = new Map();
  for (const v of d.values) {
    const m = /^(rect|solar)_(\d+)_(.+)$/.exec(v.name);
    if (!m) continue;
    const key = m[1] + '_' + m[2];
    if (!modules.has(key)) modules.set(key, { kind: m[1], index: Number(m[2]), values: {} });
    modules.get(key).values[m[3]] = v;
  }
  const scroll = el('div', null, 'scroll');
  const t = el('table', null, 'list modules');
  const hr = el('tr');
  for (const h of ['module', 'current', 'state', 'state bytes']) hr.append(el('th', h));
  t.append(el('thead'));
  t.tHead.append(hr);
  const body = el('tbody');
  for (const [key, m] of modules) {
    const tr = el('tr');
    tr.dataset.module = key;
    const name = (m.kind === 'rect' ? 'rectifier ' : 'solar module ') + (m.index + 1);
    const fault = m.values.fault;
    const states = ['state_1', 'state_2', 'state_3'].map((s) => (m.values[s] ? shownValue(m.values[s]) : '-'));
    let state = '-';
    if (fault) state = fault.value === null ? shownValue(fault) : fault.value === 1 ? 'fault' : fault.value === 0 ? 'working' : 'state ' + fault.value;
    const stateCell = el('td', state);
    if (fault && fault.value === 1) {
      tr.className = 'level2';
      stateCell.className = 'state-off';
    }
    tr.append(el('td', name), el('td', m.values.current ? shownValue(m.values.current) : '-', 'num'), stateCell,
      el('td', states.join(' / '), 'num'));
    body.append(tr);
  }
  t.append(body);
  scroll.append(t);
  box.append(scroll);
  return box;
}

function renderDevices(devices) {
  const box = $('devices');
  box.replaceChildren();
  for (const d of devices) {
    const card = el('article', null, d.kind === 'rc' ? 'card modules' : 'card');
    card.dataset.device = d.data_id;
    const h = el('h3', deviceName(d.data_id));
    if (d.kind === 'rc') h.textContent = kindName('rc');
    h.append(el('span', 'data id ' + d.data_id, 'id'));
    card.append(h);
    if (d.kind === 'rc') {
      card.append(moduleTable(d));
    } else {
      const t = el('table', null, 'values');
      for (const v of d.values) {
        const tr = el('tr');
        tr.dataset.name = v.name;
        if (v.value === null) tr.className = 'stale';
        tr.append(el('th', label(v.name)), el('td', shownValue(v)));
        t.append(tr);
      }
      (d.batteries || []).forEach((a, k) => {
        const tr = el('tr');
        tr.dataset.name = 'battery_' + k;
        tr.append(el('th', 'battery ' + (k + 1) + ' current'), el('td', amps(a)));
        t.append(tr);
      });
      card.append(t);
    }
    box.append(card);
  }
}

function renderLink(s) {
  const dl = $('link');
  dl.replaceChildren();
  const l = s.link;
  if (!l) return;
  const facts = [
    ['state', l.up ? 'the unit answers' : 'no reply from the unit'],
    ['communication alarm', l.comm_alarm ? 'RAISED: no reply for a minute' : 'none'],
    ['rounds', s.rounds],
    ['commands', l.commands],
    ['replies', l.replies],
    ['frame errors', l.frame_errors],
    ['stalls', l.stalls],
    ['last reply', l.last_reply_age === null ? 'none yet' : l.last_reply_age.toFixed(1) + ' s ago'],
  ];
  for (const [k, v] of facts) {
    const dt = el('dt', k);
    const dd = el('dd', v);
    dd.dataset.fact = k.replace(/ /g, '_');
    if ((k === 'state' && !l.up) || (k === 'communication alarm' && l.comm_alarm)) dd.className = 'bad';
    dl.append(dt, dd);
  }
}

// The trend's choice of values follows the devices the unit reports.
function updateChoices(devices) {
  const values = devices.map((d) => d.data_id + ':' + d.values.map((v) => v.name).join(',')).join(';');
  if (values !== knownValues) {
    knownValues = values;
    const sel = $('trend-value');
    const keep = sel.value;
    sel.replaceChildren();
    for (const d of devices) {
      const group = el('optgroup');
      group.label = d.kind === 'rc' ? kindName('rc') : deviceName(d.data_id);
      for (const v of d.values) {
        const o = el('option', label(v.name) + (v.unit ? ' (' + v.unit + ')' : ''));
        o.value = d.data_id + '/' + v.name;
        group.append(o);
      }
      sel.append(group);
    }
    const first = devices.find((d) => d.kind === 'dc') || devices[0];
    if (keep && [...sel.options].some((o) => o.value === keep)) sel.value = keep;
    else if (first && first.values.length) sel.value = first.data_id + '/' + first.values[0].name;
    drawTrend();
  }
  const ids = devices.map((d) => d.data_id).join(',');
  if (ids !== knownDevices) {
    knownDevices = ids;
    const sel = $('log-device');
    const keep = sel.value;
    sel.replaceChildren(el('option', 'all'));
    sel.options[0].value = '';
    for (const id of deviceNames.keys()) {
      const o = el('option', deviceName(id));
      o.value = String(id);
      sel.append(o);
    }
    sel.value = keep;
  }
}

function plot(points, unit) {
  const W = 640, H = 220, L = 84, R = 8, T = 10, B = 26;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  svg.setAttribute('role', 'img');
  svg.dataset.points = String(points.length);
  const ts = points.map((p) => p[0]);
  const vs = points.map((p) => p[1]);
  const t0 = Math.min(...ts), t1 = Math.max(...ts);
  let v0 = Math.min(...vs), v1 = Math.max(...vs);
  if (v1 - v0 < 1e-6) { v0 -= 1; v1 += 1; }
  const x = (t) => L + (t1 > t0 ? ((t - t0) / (t1 - t0)) * (W - L - R) : (W - L - R) / 2);
  const y = (v) => T + (1 - (v - v0) / (v1 - v0)) * (H - T - B);
  const line = (x1, y1, x2, y2, cls) => {
    const l = document.createElementNS(SVG, 'line');
    l.setAttribute('x1', x1); l.setAttribute('y1', y1); l.setAttribute('x2', x2); l.setAttribute('y2', y2);
    l.setAttribute('class', cls);
    svg.append(l);
  };
  const text = (tx, ty, s, anchor) => {
    const t = document.createElementNS(SVG, 'text');
    t.setAttribute('x', tx); t.setAttribute('y', ty); t.setAttribute('text-anchor', anchor);
    t.textContent = s;
    svg.append(t);
  };
  // Enough places that the five labels differ (a range of 0.02 V needs three), at most the
  // thousandths the samples are kept in.
  const step = (v1 - v0) / 4;
  const places = v1 - v0 >= 10 ? 0 : Math.min(3, Math.max(2, Math.ceil(-Math.log10(step))));
  for (let k = 0; k <= 4; ++k) {
    const v = v0 + step * k;
    line(L, y(v), W - R, y(v), 'grid');
    text(L - 4, y(v) + 4, v.toFixed(places) + (unit ? ' ' + unit : ''), 'end');
  }
  text(L, H - 6, clock(t0), 'start');
  text(W - R, H - 6, clock(t1), 'end');
  const path = document.createElementNS(SVG, 'path');
  // Samples are kept when a value changes, so the line steps rather than slopes.
  let d = '';
  points.forEach((p, i) => {
    const px = x(p[0]).toFixed(1), py = y(p[1]).toFixed(1);
    d += i === 0 ? 'M' + px + ' ' + py : 'H' + px + 'V' + py;
  });
  path.setAttribute('d', d);
  path.setAttribute('class', 'series');
  svg.append(path);
  return svg;
}

async function drawTrend() {
  const choice = $('trend-value').value;
  const box = $('trend');
  if (!choice) return;
  const slash = choice.indexOf('/');
  const device = choice.slice(0, slash), name = choice.slice(slash + 1);
  const now = Date.now() / 1000;
  const range = Number($('trend-range').value);
  const q = new URLSearchParams({ device, name, from: String(Math.floor(now - range)), to: String(Math.ceil(now)), points: '600' });
  try {
    const h = await getJson('/api/history?' + q);
    box.replaceChildren();
    box.dataset.value = choice;
    if (h.points.length === 0) {
      box.append(el('p', 'no samples of ' + label(name) + ' in this time', 'quiet'));
      return;
    }
    const last = h.points[h.points.length - 1][1];
    const shown = shownValue({ value: last, unit: h.unit });
    const n = h.points.length;
    box.append(el('p', label(name) + ': ' + n + (n === 1 ? ' sample' : ' samples') + ', last ' + shown, 'caption'));
    box.append(plot(h.points, h.unit));
  } catch (e) {
    box.replaceChildren(el('p', 'no history yet of ' + label(name), 'quiet'));
  }
}

async function refreshLog() {
  const q = new URLSearchParams({ limit: String(LOG_ROWS) });
  if ($('log-device').value) q.set('device', $('log-device').value);
  if ($('log-level').value) q.set('level', $('log-level').value);
  try {
    const log = await getJson('/api/alarm-log?' + q);
    const body = $('log').tBodies[0];
    body.replaceChildren();
    for (const e of log.entries) {
      const tr = el('tr');
      tr.dataset.key = e.key;
      tr.dataset.state = e.state;
      tr.dataset.level = e.level;
      tr.className = e.state === 'raised' ? 'level' + e.level : 'cleared';
      const [first, second] = alarmNames(e);
      tr.append(el('td', dateTime(e.t), 'num'), el('td', e.state, 'state'),
        el('td', levelText(e.level, e.level_name), 'level'), el('td', alarmPlace(e), 'place'), el('td', first, 'first'),
        el('td', second, 'second'));
      body.append(tr);
    }
  } catch (e) {
    // The store may not be readable yet; the next round tries again.
  }
}

async function poll() {
  try {
    const s = await getJson('/api/status');
    lang = s.lang === 'unit' ? 'unit' : 'en';
    deviceNames = nameDevices(s.devices);
    renderHead(s);
    renderTiles(s.devices);
    renderAlarms(s.alarms);
    renderDevices(s.devices);
    renderLink(s);
    updateChoices(s.devices);
    const alarmKey = s.alarms.map((a) => a.data_id + a.key + a.seq).join('|');
    if (s.rounds !== lastRounds || alarmKey !== lastAlarmKey) {
      // A new round has new samples for the trend (the first answer draws it via the choices).
      if (lastRounds >= 0 && s.rounds !== lastRounds) drawTrend();
      lastRounds = s.rounds;
      lastAlarmKey = alarmKey;
      refreshLog();
    }
    $('updated').textContent = 'updated ' + clock(s.time);
    document.body.dataset.state = s.waiting ? 'waiting' : 'ready';
    document.body.dataset.rounds = String(s.rounds);
  } catch (e) {
    $('summary').textContent = 'powermon does not answer';
    $('summary').className = 'bad';
    document.body.dataset.state = 'unreachable';
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('trend-value').addEventListener('change', drawTrend);
  $('trend-range').addEventListener('change', drawTrend);
  $('log-device').addEventListener('change', refreshLog);
  $('log-level').addEventListener('change', refreshLog);
  poll();
  setInterval(poll, POLL_MS);
  setInterval(drawTrend, TREND_MS);
});
