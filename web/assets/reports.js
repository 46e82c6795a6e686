// Report requests and their state: pending with the server's progress, finished with the file
// to download, or failed. Refreshed while any is pending.
import { t } from './i18n.js';
import { api, el, startPage, formatTime } from './common.js';

async function load() {
  const list = await api('GET', '/api/v1/reports');
  const body = document.getElementById('reports');
  body.replaceChildren();
  for (const r of list) {
    const tr = el('tr');
    tr.dataset.report = r.id;
    const state = el('td', r.state === 'pending' ? t('reportPending', r.progress) : t('report_' + r.state),
      r.state === 'failed' ? 'error' : '');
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
