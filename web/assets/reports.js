// Report requests and their state: pending with the server's progress, finished with the file
// to download, or failed with the server's reason. Refreshed while any is pending.
import { t } from './i18n.js';
import { api, el, startPage, formatTime } from './common.js';

async function load() {
  const list = await api('GET', '/api/v1/reports');
  const body = document.getElementById('reports');
  body.replaceChildren();
  for (const r of list) {
    const tr = el('tr');
    tr.dataset.report = r.id;
    const state = el('td', null, r.state === 'failed' ? 'error' : '');
    if (r.state === 'pending') state.textContent = t('reportPending', r.progress);
    else if (r.failure) {
      // The reason in the page's language; where the server's own words add to it (the
      // system's error with the file, the database's text) they follow as it wrote them.
      state.append(el('div', t('reportFailed_' + r.failure.reason)));
      const system = r.failure.reason === 'write-failed' || r.failure.reason === 'read-failed';
      if (system && r.failure.detail) state.append(el('div', t('serverSaid', r.failure.detail), 'muted'));
    } else state.textContent = t('report_' + r.state);
    const action = el('td');
    if (r.ready) {
      const a = el('a', t('download'));
      a.href = `/api/v1/reports/${r.id}.pdf`;
      a.setAttribute('download', '');
      action.append(a);
    }
    tr.append(el('td', formatTime(r.time)), el('td', `${r.name || r.serial} (${r.serial})`),
      el('td', `${formatTime(r.from)} – ${formatTime(r.to)}`), state, action);
    body.append(tr);
  }
  if (!list.length) body.append(el('tr', null)).append(el('td', t('noReports'), 'muted'));
  return list.some((r) => r.state === 'pending');
}

await startPage();
const pending = await load();
if (pending) {
  const timer = setInterval(async () => { if (!(await load())) clearInterval(timer); }, 3000);
}
