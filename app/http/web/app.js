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

// A readable name for a value name the children use.
function label(name) {
  const fixed = {
    ia: 'phase A current', ib: 'phase B current', ic: 'phase C current',
    ia_alert: 'phase A current state', ib_alert: 'phase B current state', ic_alert: 'phase C current state',
    v: 'voltage', i: 'current', voltage: 'rectifier voltage', solar_voltage: 'solar voltage',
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
  const digits = v.unit === 'V' || v.unit === 'Hz' ? 2 : v.unit === 'A' ? 1 : 0;
  const n = digits === 0 && Number.isInteger(v.value) ? String(v.value) : v.value.toFixed(digits || 2);
  return v.unit ? n + ' ' + v.unit : n;
}

async function getJson(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

function renderSummary(s) {
  const parts = [];
  if (s.waiting) {
    parts.push('waiting for the unit');
  } else {
    parts.push('unit on ' + s.port);
    parts.push(s.rounds + ' rounds');
    if (s.model) parts.push('model ' + s.model);
    parts.push(s.link.comm_alarm ? 'communication alarm' : s.link.up ? 'line healthy' : 'no reply from the unit');
  }
  const p = $('summary');
  p.textContent = parts.join(' · ');
  p.className = !s.waiting && (!s.link.up || s.link.comm_alarm) ? 'bad' : '';
}

function renderAlarms(alarms) {
  $('alarm-count').textContent = alarms.length ? String(alarms.length) : '';
  $('no-alarms').hidden = alarms.length > 0;
  const table = $('alarms');
  table.hidden = alarms.length === 0;
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const a of alarms) {
    const tr = el('tr');
    tr.dataset.key = a.key;
    tr.dataset.device = a.data_id;
    tr.className = 'level' + a.level;
    tr.append(el('td', a.level), el('td', a.data_id), el('td', a.name), el('td', a.text), el('td', dateTime(a.since)));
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
  const t = el('table', null, 'list modules');
  const hr = el('tr');
  for (const h of ['module', 'current', 'fault', 'states']) hr.append(el('th', h));
  t.append(el('thead'));
  t.tHead.append(hr);
  const body = el('tbody');
  for (const [key, m] of modules) {
    const tr = el('tr');
    tr.dataset.module = key;
    const name = (m.kind === 'rect' ? 'rectifier ' : 'solar ') + (m.index + 1);
    const fault = m.values.fault;
    const states = ['state_1', 'state_2', 'state_3'].map((s) => (m.values[s] ? shownValue(m.values[s]) : '-'));
    tr.append(el('td', name), el('td', m.values.current ? shownValue(m.values.current) : '-'),
      el('td', fault ? (fault.value === 1 ? 'FAULT' : shownValue(fault)) : '-'), el('td', states.join(' / ')));
    if (fault && fault.value === 1) tr.className = 'level2';
    body.append(tr);
  }
  t.append(body);
  box.append(t);
  return box;
}

function renderDevices(devices) {
  const box = $('devices');
  box.replaceChildren();
  for (const d of devices) {
    const card = el('article', null, 'card');
    card.dataset.device = d.data_id;
    card.append(el('h3', kindName(d.kind) + ' ' + d.data_id));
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
      card.append(t);
    }
    box.append(card);
  }
}

function renderLink(s) {
  const dl = $('link');
  dl.replaceChildren();
  if (s.waiting) return;
  const l = s.link;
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
      group.label = kindName(d.kind) + ' ' + d.data_id;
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
    for (const d of devices) {
      const o = el('option', kindName(d.kind) + ' ' + d.data_id);
      o.value = String(d.data_id);
      sel.append(o);
    }
    sel.value = keep;
  }
}

function plot(points, unit) {
  const W = 640, H = 220, L = 56, R = 8, T = 10, B = 26;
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
  for (let k = 0; k <= 4; ++k) {
    const v = v0 + ((v1 - v0) * k) / 4;
    line(L, y(v), W - R, y(v), 'grid');
    text(L - 4, y(v) + 4, v.toFixed(Math.abs(v1 - v0) < 10 ? 2 : 0) + (unit ? ' ' + unit : ''), 'end');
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
    box.append(el('p', label(name) + ': ' + h.points.length + ' samples, last ' + shown, 'caption'));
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
      tr.className = e.state === 'raised' ? 'level' + e.level : 'cleared';
      tr.append(el('td', dateTime(e.t)), el('td', e.state), el('td', e.level), el('td', e.data_id), el('td', e.name),
        el('td', e.text));
      body.append(tr);
    }
  } catch (e) {
    // The store may not be readable yet; the next round tries again.
  }
}

async function poll() {
  try {
    const s = await getJson('/api/status');
    renderSummary(s);
    renderAlarms(s.alarms);
    renderDevices(s.devices);
    renderLink(s);
    updateChoices(s.devices);
    const alarmKey = s.alarms.map((a) => a.data_id + a.key + a.seq).join('|');
    if (s.rounds !== lastRounds || alarmKey !== lastAlarmKey) {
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
