// Loggers at a glance: refreshed every few seconds with a conditional request, so nothing is
// resent while nothing changed. Rows are built with textContent only.
import { t } from './i18n.js';
import { api, el, startPage, formatTime, refreshAlarmBadge, ApiError } from './common.js';

let loggers = [];
let etag = '';
let sortKey = 'name';
let sortUp = true;

function inAlarm(l) { return l.channels.some((c) => c.state === 'high' || c.state === 'low'); }

function visible() {
  const q = document.getElementById('search').value.trim().toLowerCase();
  const f = document.getElementById('filter').value;
  return loggers.filter((l) => {
    if (q && !l.name.toLowerCase().includes(q) && !l.serial.toLowerCase().includes(q)) return false;
    if (f === 'offline') return !l.online;
    if (f === 'alarm') return inAlarm(l);
    if (f === 'rs485' || f === 'network') return l.link === f;
    return true;
  }).sort((a, b) => {
    const x = a[sortKey], y = b[sortKey];
    const order = typeof x === 'string' ? x.localeCompare(y) : Number(x) - Number(y);
    return sortUp ? order : -order;
  });
}

function row(l) {
  const tr = el('tr');
  tr.dataset.serial = l.serial;
  const nameCell = el('td');
  const a = el('a', l.name || l.serial);
  a.href = '/logger.html?serial=' + encodeURIComponent(l.serial);
  nameCell.append(a);
  const state = l.online ? el('span', t('online'), 'state-ok')
    : el('span', l.lastSeen ? t('lastSeen', formatTime(l.lastSeen)) : t('never'), 'offline');
  const values = el('td');
  l.channels.forEach((c, i) => {
    const span = el('span', c.value === null ? '—' : `${c.value.toFixed(1)} ${c.unit}`,
      'channel ' + (c.state ? 'state-' + c.state : 'offline'));
    span.dataset.channel = String(i + 1);
    values.append(span);
  });
  const battery = el('td', l.battery === null ? '—'
    : `${l.battery}% · ${l.power ? t('external') : t('batteryOnly')}`, 'wide');
  const stateCell = el('td');
  stateCell.append(state);
  tr.append(nameCell, el('td', l.serial), el('td', t(l.link), 'wide'), stateCell, values, battery);
  return tr;
}

function draw() {
  const list = visible();
  // One pass into a fragment: 5,000 rows redraw in one layout.
  const body = document.createDocumentFragment();
  for (const l of list) body.append(row(l));
  document.getElementById('loggers').replaceChildren(body);
  document.getElementById('count').textContent = t('loggerCount', list.length, loggers.length);
}

async function refresh() {
  const res = await fetch('/api/v1/loggers', { headers: etag ? { 'If-None-Match': etag } : {}, credentials: 'same-origin' });
  if (res.status === 401) { location.href = '/signin.html'; return; }
  if (res.status === 304 || !res.ok) return;
  etag = res.headers.get('ETag') || '';
  loggers = await res.json();
  draw();
}

const me = await startPage();
for (const th of document.querySelectorAll('th[data-sort]')) {
  th.addEventListener('click', () => {
    sortUp = th.dataset.sort === sortKey ? !sortUp : true;
    sortKey = th.dataset.sort;
    draw();
  });
}
document.getElementById('search').addEventListener('input', draw);
document.getElementById('filter').addEventListener('change', draw);
if (me.role === 'admin') {
  const form = document.getElementById('register');
  form.hidden = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const message = document.getElementById('reg-message');
    message.textContent = '';
    try {
      await api('POST', '/api/v1/loggers', {
        serial: document.getElementById('reg-serial').value.trim(),
        link: document.getElementById('reg-link').value,
        name: document.getElementById('reg-name').value,
      });
      form.reset();
      await refresh();
    } catch (e) {
      if (e instanceof ApiError) message.textContent = t('failed', e.message);
    }
  });
}
// Alarm events no one has acknowledged stand out above the list until someone has.
async function refreshAlarms() {
  const n = await refreshAlarmBadge();
  document.getElementById('open-alarms-text').textContent = t('openAlarms', n);
  document.getElementById('open-alarms').hidden = n === 0;
}

await refresh();
await refreshAlarms();
setInterval(refresh, 5000);
setInterval(refreshAlarms, 15000);
