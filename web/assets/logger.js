// One logger: its history chart with the limits as lines, the statistics of the range, the
// readings as a paged table, the CSV download and, for admins, its settings.
import { t } from './i18n.js';
import { api, el, startPage, formatTime, formatDuration, ApiError } from './common.js';

const serial = new URLSearchParams(location.search).get('serial') || '';
const base = '/api/v1/loggers/' + encodeURIComponent(serial);
let logger = null;
let range = { from: 0, to: 0 };
let graph = null;
let nextPage = null;

function toLocalInput(seconds) {
  const d = new Date(seconds * 1000);
  d.setMinutes(d.getMinutes() - d.getTimezoneOffset());
  return d.toISOString().slice(0, 16);
}

function fromLocalInput(text) { return Math.floor(new Date(text).getTime() / 1000); }

function num(v, digits = 1) { return v === null || v === undefined ? '—' : Number(v).toFixed(digits); }

// The chart library's own legend writes markup with style attributes, which this console's
// Content-Security-Policy refuses; the legend is drawn here instead, as text and CSSOM styles.
if (window.Dygraph) {
  window.Dygraph.PLUGINS = window.Dygraph.PLUGINS.filter((p) => p !== window.Dygraph.Plugins.Legend);
}

function drawLegend(g, x, points) {
  const legend = document.getElementById('legend');
  legend.replaceChildren();
  if (x !== undefined) legend.append(el('span', formatTime(x / 1000), 'legend-time'));
  const colors = g.getColors();
  g.getLabels().slice(1).forEach((label, i) => {
    const item = el('span', null, 'legend-item');
    const swatch = el('span', null, 'legend-swatch');
    swatch.style.backgroundColor = colors[i];
    item.append(swatch, document.createTextNode(label));
    const point = points && points.find((p) => p.name === label);
    if (point && point.yval !== null && !Number.isNaN(point.yval)) {
      item.append(document.createTextNode(': ' + num(point.yval)));
    }
    legend.append(item);
  });
}

function drawInfo() {
  document.getElementById('logger-name').textContent = logger.name || logger.serial;
  document.getElementById('logger-info').textContent = [
    logger.serial, t(logger.link),
    logger.online ? t('online') : (logger.lastSeen ? t('lastSeen', formatTime(logger.lastSeen)) : t('never')),
    logger.model, logger.firmware,
  ].filter(Boolean).join(' · ');
  document.getElementById('pending').hidden = !logger.pending;
  const phones = document.getElementById('phones');
  phones.hidden = !logger.alarmPhones;
  if (logger.alarmPhones) {
    phones.textContent = logger.alarmPhones.length ? t('alarmPhones', logger.alarmPhones.join(', ')) : t('noAlarmPhones');
  }
}

async function loadHistory() {
  const width = document.getElementById('chart').clientWidth || 800;
  const q = `from=${range.from}&to=${range.to}`;
  document.getElementById('csv').href = `${base}/readings.csv?${q}`;
  const data = await api('GET', `${base}/readings?${q}&points=${Math.max(200, 2 * width)}`);
  const labels = ['time', ...data.channels.map((c, i) => `CH${i + 1} (${c.unit})`)];
  const points = data.points.map((p) => [new Date(p[0] * 1000), ...p.slice(1)]);
  document.getElementById('chart-empty').hidden = points.length > 0;
  const limits = data.channels.flatMap((c) => [c.high, c.low]);
  const options = {
    labels, connectSeparatedPoints: true,
    drawCallback: (g, initial) => { if (initial) drawLegend(g); },
    highlightCallback: (event, x, points) => drawLegend(graph, x, points),
    unhighlightCallback: () => drawLegend(graph),
    dateWindow: [range.from * 1000, range.to * 1000],
    // A dragged range is read again from the server at full resolution, with its statistics.
    zoomCallback: (min, max) => {
      const from = Math.floor(min / 1000), to = Math.ceil(max / 1000);
      if (from !== range.from || to !== range.to) setRange(from, to);
    },
    underlayCallback: (ctx, area, g) => {
      ctx.save();
      ctx.setLineDash([6, 4]);
      limits.forEach((value, i) => {
        const y = g.toDomYCoord(value);
        ctx.strokeStyle = i % 2 === 0 ? '#c62828' : '#1565c0';
        ctx.beginPath();
        ctx.moveTo(area.x, y);
        ctx.lineTo(area.x + area.w, y);
        ctx.stroke();
      });
      ctx.restore();
    },
  };
  if (graph) graph.destroy();
  graph = new window.Dygraph(document.getElementById('chart'), points.length ? points : [[new Date(range.from * 1000), ...data.channels.map(() => null)]], options);
  const stats = document.getElementById('stats');
  stats.replaceChildren();
  data.channels.forEach((c, i) => {
    const s = c.statistics;
    const tr = el('tr');
    tr.append(el('td', `CH${i + 1} (${c.unit})`), el('td', s ? s.count : 0), el('td', s ? num(s.minimum) : '—'),
      el('td', s ? num(s.maximum) : '—'), el('td', s ? num(s.mean, 2) : '—'),
      el('td', s ? formatDuration(s.secondsAbove) : '—'), el('td', s ? formatDuration(s.secondsBelow) : '—'),
      el('td', s && s.meanKinetic !== null ? num(s.meanKinetic, 2) : '—'));
    stats.append(tr);
  });
  const head = document.getElementById('rows-head');
  const hr = el('tr');
  hr.append(el('th', t('time')), ...data.channels.map((c, i) => el('th', `CH${i + 1} (${c.unit})`)));
  head.replaceChildren(hr);
  document.getElementById('rows').replaceChildren();
  nextPage = '';
  await loadRows();
}

async function loadRows() {
  if (nextPage === null) return;
  const data = await api('GET', `${base}/rows?from=${range.from}&to=${range.to}&limit=25${nextPage}`);
  const body = document.getElementById('rows');
  for (const r of data.rows) {
    const tr = el('tr');
    tr.append(el('td', formatTime(r.time)), ...r.values.map((v) => el('td', num(v))));
    body.append(tr);
  }
  const last = data.rows[data.rows.length - 1];
  nextPage = data.more && last ? `&afterTime=${last.time}&afterId=${last.id}` : null;
  document.getElementById('more').hidden = nextPage === null;
}

function setRange(from, to) {
  range = { from, to };
  document.getElementById('from').value = toLocalInput(from);
  document.getElementById('to').value = toLocalInput(to);
  loadHistory();
}

function field(key, value, type = 'number') {
  const label = el('label');
  const input = document.createElement('input');
  input.type = type;
  input.name = key === 'loggerName' ? 'name' : key;
  input.value = value ?? '';
  if (type === 'number') input.step = 'any';
  label.append(el('span', t(key)), input);
  return label;
}

function drawEdit() {
  const form = document.getElementById('edit');
  form.hidden = false;
  const fields = document.getElementById('edit-fields');
  fields.replaceChildren(field('loggerName', logger.name, 'text'), field('refresh', logger.refresh),
    field('record', logger.record), field('alarmInterval', logger.alarmInterval),
    field('alarmDelay', logger.alarmDelay), field('apn', logger.apn, 'text'),
    field('serverAddress', logger.serverAddress, 'text'));
  const channels = document.getElementById('edit-channels');
  channels.replaceChildren();
  logger.channels.forEach((c, i) => {
    for (const key of ['high', 'low', 'offset', 'unit']) {
      const f = field(key, c[key], key === 'unit' ? 'text' : 'number');
      f.querySelector('span').textContent = `CH${i + 1} ${t(key)}`;
      f.querySelector('input').name = `ch${i}.${key}`;
      channels.append(f);
    }
  });
}

async function save(event) {
  event.preventDefault();
  const form = document.getElementById('edit');
  const message = document.getElementById('edit-message');
  message.textContent = '';
  message.className = '';
  const body = { channels: logger.channels.map(() => ({})) };
  for (const input of form.querySelectorAll('input')) {
    const m = input.name.match(/^ch(\d)\.(\w+)$/);
    const value = input.type === 'number' ? Number(input.value) : input.value;
    if (m) {
      const old = logger.channels[Number(m[1])][m[2]];
      if (String(old) !== input.value) body.channels[Number(m[1])][m[2]] = value;
    } else if (String(logger[input.name]) !== input.value) {
      body[input.name] = value;
    }
  }
  if (body.channels.every((c) => Object.keys(c).length === 0)) delete body.channels;
  try {
    logger = await api('PATCH', base, body);
    message.textContent = t('saved');
    drawInfo();
    drawEdit();
  } catch (e) {
    if (e instanceof ApiError) {
      message.className = 'error';
      message.textContent = t('failed', e.message);
    }
  }
}

const me = await startPage();
logger = await api('GET', base);
drawInfo();
for (const b of document.querySelectorAll('button[data-range]')) {
  b.addEventListener('click', () => {
    const now = Math.floor(Date.now() / 1000);
    setRange(now - Number(b.dataset.range), now);
  });
}
document.getElementById('show').addEventListener('click', () => {
  setRange(fromLocalInput(document.getElementById('from').value), fromLocalInput(document.getElementById('to').value));
});
document.getElementById('more').addEventListener('click', loadRows);
if (me.role === 'operator' || me.role === 'admin') {
  const report = document.getElementById('report');
  report.hidden = false;
  report.addEventListener('click', async () => {
    const message = document.getElementById('report-message');
    try {
      await api('POST', '/api/v1/reports', { serial, from: range.from, to: range.to });
      message.className = 'muted';
      message.textContent = t('reportRequested');
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      message.className = 'error';
      message.textContent = t('failed', e.message);
    }
  });
}
if (me.role === 'admin') {
  drawEdit();
  document.getElementById('edit').addEventListener('submit', save);
  document.getElementById('remove').addEventListener('click', async () => {
    if (!confirm(t('removeAsk', logger.serial))) return;
    await api('DELETE', base);
    location.href = '/';
  });
}
const now = Math.floor(Date.now() / 1000);
setRange(now - 86400, now);
// The notice goes once the server has written the settings into the logger.
setInterval(async () => {
  if (!logger.pending) return;
  logger = await api('GET', base);
  drawInfo();
}, 5000);
