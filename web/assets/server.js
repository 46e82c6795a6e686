// The server's health for admins: its own figures from its metrics endpoint, the e-mail and
// report queues from the database; "unknown" for whatever could not be read.
import { api, el, startPage, formatTime, formatDuration } from './common.js';
import { t } from './i18n.js';

const unknown = () => t('unknown');
const number = (v) => (v === null || v === undefined ? unknown() : String(v));
const yesNo = (v, yes, no) => (v === null || v === undefined ? unknown() : t(v ? yes : no));

function linkText(link) {
  if (link.up === null) return unknown();
  if (!link.up) return t('linkDown');
  return t('connectedOf', number(link.connected), number(link.known));
}

// Rows of [id, label key, text, state class or ''].
function rows(s) {
  return [
    ['running', 'serverRunning', s.state === 'running' ? t('yes') : s.state === 'off' ? t('metricsOff') : unknown(),
      s.state === 'running' ? 'state-ok' : 'state-high'],
    ['since', 'serverSince', s.startTime === null ? unknown()
      : `${formatTime(s.startTime)} (${formatDuration(s.uptime)})`, ''],
    ['database', 'serverDatabase', yesNo(s.database, 'up', 'down'),
      s.database === null ? '' : s.database ? 'state-ok' : 'state-high'],
    ['serial', 'serverSerial', linkText(s.serial), ''],
    ['network', 'serverNetwork', linkText(s.network), ''],
    ['alarm', 'serverAlarm', yesNo(s.alarmActive, 'yes', 'no'), s.alarmActive ? 'state-high' : ''],
    ['readings', 'serverReadings', number(s.readingsStored), ''],
    ['held', 'serverHeld', number(s.heldRows), s.heldRows ? 'state-high' : ''],
    ['queue', 'serverQueue', number(s.storeQueue), ''],
    ['emails', 'serverEmails', t('emailFigures', number(s.emailsQueued), number(s.emailsSent), number(s.emailsFailed)), ''],
    ['reports', 'serverReports', t('reportFigures', number(s.reportsPending), number(s.reportsFinished), number(s.reportsFailed)), ''],
    ['errors', 'serverErrors', t('errorFigures', number(s.rowsDropped), number(s.emailsFailed), number(s.reportsFailed)),
      (s.rowsDropped || s.emailsFailed || s.reportsFailed) ? 'state-high' : ''],
  ];
}

async function load() {
  const s = await api('GET', '/api/v1/server');
  document.getElementById('server-state').textContent = s.address === null ? t('metricsOff')
    : t('metricsAt', s.address);
  const body = document.getElementById('figures');
  body.replaceChildren();
  for (const [id, label, text, state] of rows(s)) {
    const tr = el('tr');
    tr.id = 'figure-' + id;
    tr.append(el('th', t(label)), el('td', text, state));
    body.append(tr);
  }
}

await startPage();
await load();
setInterval(() => load().catch(() => {}), 10000);
