// Alarm events, newest first: each with its areas' e-mail results, and for operators a remark
// that acknowledges it. Unacknowledged events stand out until someone has answered them.
import { t } from './i18n.js';
import { api, el, startPage, formatTime, refreshAlarmBadge, ApiError } from './common.js';

let me = null;
let next = null;

function eventCard(e) {
  const card = el('section', null, e.acknowledged ? 'event' : 'event open');
  card.dataset.event = e.id;
  const head = el('p');
  head.append(el('strong', e.description), document.createTextNode(' · '),
    el('span', `${e.name || e.serial} (${e.serial})`), document.createTextNode(' · '),
    el('span', formatTime(e.time), 'muted'));
  const areas = el('ul', null, 'areas');
  for (const a of e.areas) {
    const li = el('li');
    li.append(el('span', a.area || '—'), document.createTextNode(': '),
      el('span', t('mail_' + a.result), a.result === 'failed' ? 'error' : 'muted'));
    if (a.status) li.append(document.createTextNode(' — '), el('span', a.status, 'muted'));
    areas.append(li);
  }
  card.append(head, areas);
  if (e.acknowledged) {
    card.append(el('p', t('acknowledgedBy', e.commentBy, e.comment), 'remark'));
  } else if (me.role === 'operator' || me.role === 'admin') {
    const form = el('form', null, 'tools');
    const comment = document.createElement('input');
    comment.required = true;
    comment.maxLength = 1000;
    comment.placeholder = t('comment');
    comment.className = 'comment';
    const send = el('button', t('acknowledge'));
    send.type = 'submit';
    const message = el('span', '', 'error');
    form.append(comment, send, message);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      try {
        await api('POST', `/api/v1/alarms/${e.id}/acknowledge`, { comment: comment.value });
        await load(true);
        await refreshAlarmBadge();
      } catch (err) {
        if (!(err instanceof ApiError)) throw err;
        message.textContent = t('failed', err.message);
      }
    });
    card.append(form);
  }
  return card;
}

async function load(fresh) {
  const box = document.getElementById('events');
  if (fresh) {
    box.replaceChildren();
    next = null;
  }
  const onlyOpen = document.getElementById('show').value === 'open';
  const data = await api('GET', '/api/v1/alarms?limit=200' + (next ? `&before=${next}` : ''));
  const shown = data.events.filter((e) => !onlyOpen || !e.acknowledged);
  for (const e of shown) box.append(eventCard(e));
  if (fresh && !shown.length) box.append(el('p', t(onlyOpen ? 'noOpenAlarms' : 'noAlarms'), 'muted'));
  next = data.next ?? null;
  document.getElementById('more').hidden = !next || data.events.length === 0;
}

me = await startPage();
document.getElementById('show').addEventListener('change', () => load(true));
document.getElementById('more').addEventListener('click', () => load(false));
await load(true);
