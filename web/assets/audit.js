// The audit trail, newest first, filtered by user and action, in pages.
import { t } from './i18n.js';
import { api, el, startPage, formatTime } from './common.js';

let before = null;

function query() {
  const p = new URLSearchParams();
  const user = document.getElementById('user').value.trim();
  const action = document.getElementById('action').value.trim();
  if (user) p.set('user', user);
  if (action) p.set('action', action);
  return p;
}

async function load(reset) {
  const p = query();
  document.getElementById('csv').href = '/api/v1/audit.csv?' + p.toString();
  if (!reset && before) p.set('before', before);
  p.set('limit', '200');
  const list = await api('GET', '/api/v1/audit?' + p.toString());
  const body = document.getElementById('entries');
  if (reset) body.replaceChildren();
  for (const e of list) {
    const tr = el('tr');
    tr.append(el('td', formatTime(e.time)), el('td', e.user), el('td', e.address, 'wide'), el('td', e.action),
      el('td', e.target), el('td', e.old, 'wide'), el('td', e.new),
      el('td', e.reason ? (e.reauthenticated ? t('reauthenticated', e.reason) : e.reason) : ''));
    body.append(tr);
  }
  before = list.length ? list[list.length - 1].id : null;
  document.getElementById('more').hidden = list.length < 200;
}

await startPage();
document.getElementById('filter').addEventListener('submit', (event) => { event.preventDefault(); load(true); });
document.getElementById('more').addEventListener('click', () => load(false));
await load(true);
