// Areas (which loggers each covers) and the people who get their alarms: the lists the server
// reads when it queues alarm e-mail and sends phone numbers to loggers.
import { t } from './i18n.js';
import { api, el, startPage, ApiError } from './common.js';

let loggers = [];
let areas = [];
let editingArea = null;
let editingRecipient = null;
let testMailPoll = null;

function button(text, onClick) {
  const b = el('button', text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function pick(value, label, checked) {
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.value = value;
  box.checked = checked;
  const l = el('label', null, 'pick');
  l.append(box, document.createTextNode(' ' + label));
  return l;
}

function checked(fieldset) {
  return [...fieldset.querySelectorAll('input:checked')].map((b) => b.value);
}

function failure(id, e) {
  if (!(e instanceof ApiError)) throw e;
  const message = document.getElementById(id);
  message.className = 'error';
  message.textContent = t('failed', e.message);
}

function drawLoggerPicks(selected) {
  const box = document.getElementById('area-loggers');
  const query = document.getElementById('area-search').value.trim().toLowerCase();
  box.replaceChildren();
  for (const l of loggers) {
    const label = l.name ? `${l.name} (${l.serial})` : l.serial;
    const isSelected = selected.has(l.serial);
    if (query && !isSelected && !label.toLowerCase().includes(query)) continue;
    box.append(pick(l.serial, label, isSelected));
  }
}

function selectedLoggers() { return new Set(checked(document.getElementById('area-loggers'))); }

// The server's e-mail thread sends the queued test like an alarm of the area; the page shows
// what the server answered, and says so when nothing has taken the row yet.
function showTestMail(text, className) {
  const message = document.getElementById('test-mail-message');
  message.className = className;
  message.textContent = text;
}

async function sendTestMail(area) {
  clearTimeout(testMailPoll);
  let mail;
  try {
    mail = await api('POST', `/api/v1/areas/${area.id}/test-email`);
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    if (e.status === 429) showTestMail(t('testMailWait', e.body.retryAfter), 'error');
    else if (e.status === 422) showTestMail(t('testMailNobody', area.name), 'error');
    else showTestMail(t('failed', e.message), 'error');
    return;
  }
  const started = Date.now();
  showTestMail(t('testMailQueued', area.name, mail.recipients), 'muted');
  const poll = async () => {
    try {
      mail = await api('GET', '/api/v1/test-emails/' + mail.id);
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
    }
    if (mail.result === 'sent') {
      showTestMail(t('testMailSent', area.name, mail.recipients), 'remark');
    } else if (mail.result === 'failed') {
      showTestMail(t('testMailFailed', area.name, mail.status), 'error');
    } else {
      const waited = Date.now() - started;
      if (waited > 30000) showTestMail(t('testMailStill', area.name), 'error');
      if (waited < 10 * 60000) testMailPoll = setTimeout(poll, 2000);
    }
  };
  testMailPoll = setTimeout(poll, 1000);
}

function editArea(area) {
  editingArea = area;
  document.getElementById('area-title').textContent = area ? t('editArea', area.name) : t('newArea');
  document.getElementById('area-name').value = area ? area.name : '';
  document.getElementById('area-cancel').hidden = !area;
  document.getElementById('area-message').textContent = '';
  drawLoggerPicks(new Set(area ? area.loggers.map((l) => l.serial) : []));
}

function editRecipient(r) {
  editingRecipient = r;
  document.getElementById('recipient-title').textContent = r ? t('editRecipient', r.name || '') : t('newRecipient');
  document.getElementById('recipient-name').value = r ? r.name || '' : '';
  document.getElementById('recipient-mobile').value = r ? r.mobile || '' : '';
  document.getElementById('recipient-email').value = r ? r.email || '' : '';
  document.getElementById('recipient-cancel').hidden = !r;
  document.getElementById('recipient-message').textContent = '';
  const box = document.getElementById('recipient-areas');
  box.replaceChildren();
  for (const a of areas) box.append(pick(String(a.id), a.name, r ? r.areas.includes(a.id) : false));
}

async function loadAreas() {
  areas = await api('GET', '/api/v1/areas');
  const body = document.getElementById('areas');
  body.replaceChildren();
  for (const a of areas) {
    const tr = el('tr');
    tr.dataset.area = a.id;
    const names = a.loggers.map((l) => l.name || l.serial);
    if (a.unknownIds.length) names.push(t('unknownLoggers', a.unknownIds.join(', ')));
    const actions = el('td');
    actions.append(button(t('edit'), () => editArea(a)), document.createTextNode(' '),
      button(t('testMail'), () => sendTestMail(a)), document.createTextNode(' '),
      button(t('remove'), async () => {
        if (!confirm(t('removeAreaAsk', a.name))) return;
        await api('DELETE', '/api/v1/areas/' + a.id);
        await reload();
      }));
    tr.append(el('td', a.name), el('td', a.nameInAlarm, 'wide muted'),
      el('td', names.join(', ') || '—'), actions);
    body.append(tr);
  }
}

async function loadRecipients() {
  const list = await api('GET', '/api/v1/recipients');
  const byId = new Map(areas.map((a) => [a.id, a.name]));
  const body = document.getElementById('recipients');
  body.replaceChildren();
  for (const r of list) {
    const tr = el('tr');
    tr.dataset.recipient = r.id;
    const notes = r.mailSkips.map((s) => t('skip_' + s));
    if (r.email && !r.testMail) notes.push(t('noTestMail'));
    const actions = el('td');
    actions.append(button(t('edit'), () => editRecipient(r)), document.createTextNode(' '),
      button(t('remove'), async () => {
        if (!confirm(t('removeRecipientAsk', r.name || r.email || ''))) return;
        await api('DELETE', '/api/v1/recipients/' + r.id);
        await loadRecipients();
      }));
    tr.append(el('td', r.name || '—'), el('td', r.mobile || '—'), el('td', r.email || '—'),
      el('td', r.areas.map((id) => byId.get(id) ?? `#${id}`).join(', ') || '—'),
      el('td', notes.join('; ') || t('mailOk'), notes.length ? 'error' : 'muted'), actions);
    body.append(tr);
  }
}

async function reload() {
  loggers = await api('GET', '/api/v1/loggers');
  await loadAreas();
  await loadRecipients();
  editArea(null);
  editRecipient(null);
}

await startPage();
document.getElementById('area-search').addEventListener('input', () => drawLoggerPicks(selectedLoggers()));
document.getElementById('area-cancel').addEventListener('click', () => editArea(null));
document.getElementById('recipient-cancel').addEventListener('click', () => editRecipient(null));
document.getElementById('area-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = { name: document.getElementById('area-name').value, loggers: [...selectedLoggers()] };
  try {
    if (editingArea) await api('PATCH', '/api/v1/areas/' + editingArea.id, body);
    else await api('POST', '/api/v1/areas', body);
    await reload();
  } catch (e) { failure('area-message', e); }
});
document.getElementById('recipient-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const value = (id) => document.getElementById(id).value.trim() || null;
  const body = {
    name: value('recipient-name'), mobile: value('recipient-mobile'), email: value('recipient-email'),
    areas: checked(document.getElementById('recipient-areas')).map(Number),
  };
  try {
    if (editingRecipient) await api('PATCH', '/api/v1/recipients/' + editingRecipient.id, body);
    else await api('POST', '/api/v1/recipients', body);
    await loadRecipients();
    editRecipient(null);
  } catch (e) { failure('recipient-message', e); }
});
await reload();
