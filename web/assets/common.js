// What every page shares: the API calls with the session's CSRF token, the header bar, and the
// one way text reaches the page (textContent, never HTML).
import { t, applyTexts, adoptLanguage, otherLanguage } from './i18n.js';

let csrf = '';
export let me = null;
// The routes whose changes are signed at this site, as [method, path pattern].
let signedRoutes = [];

export class ApiError extends Error {
  constructor(status, body) {
    super(body && body.error ? body.error : String(status));
    this.status = status;
    this.body = body;
  }
}

function routePattern(route) {
  const [method, pattern] = route.split(' ');
  const escaped = pattern.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{[a-zA-Z]+\}/g, '[^/]+');
  return [method, new RegExp('^' + escaped + '$')];
}

function needsSignature(method, path) {
  const bare = path.split('?')[0];
  return signedRoutes.some(([m, re]) => m === method && re.test(bare));
}

// Asks for the reason of a change and the password again; resolves to null when cancelled.
function askSignature() {
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.id = 'signature';
    const form = el('form');
    const field = (key, input) => {
      const label = el('label', t(key));
      label.append(input);
      return label;
    };
    const reason = document.createElement('input');
    reason.id = 'signature-reason';
    reason.required = true;
    reason.maxLength = 500;
    const password = document.createElement('input');
    password.id = 'signature-password';
    password.type = 'password';
    password.required = true;
    password.autocomplete = 'current-password';
    const ok = el('button', t('signOk'));
    ok.type = 'submit';
    ok.id = 'signature-ok';
    const cancel = el('button', t('cancel'));
    cancel.type = 'button';
    cancel.id = 'signature-cancel';
    const buttons = el('div', null, 'tools');
    buttons.append(ok, cancel);
    form.append(el('h2', t('signTitle')), el('p', t('signHint'), 'muted'), field('signReason', reason),
      field('signPassword', password), buttons);
    dialog.append(form);
    const finish = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      finish({ reason: reason.value.trim(), password: password.value });
    });
    cancel.addEventListener('click', () => finish(null));
    dialog.addEventListener('cancel', (event) => { event.preventDefault(); finish(null); });
    document.body.append(dialog);
    dialog.showModal();
    reason.focus();
  });
}

export async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && csrf) headers['X-CSRF-Token'] = csrf;
  if (method !== 'GET' && needsSignature(method, path)) {
    const signature = await askSignature();
    if (!signature) throw new ApiError(0, { error: t('signCancelled') });
    // Header values carry Latin-1 only: the reason and the password travel percent-encoded.
    headers['X-Signature-Reason'] = encodeURIComponent(signature.reason);
    headers['X-Signature-Password'] = encodeURIComponent(signature.password);
  }
  const res = await fetch(path, {
    method, headers, credentials: 'same-origin',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.status === 401 && !location.pathname.startsWith('/signin')) {
    location.href = '/signin.html';
    throw new ApiError(401, null);
  }
  const data = res.headers.get('Content-Type')?.startsWith('application/json') ? await res.json() : null;
  if (!res.ok) throw new ApiError(res.status, data);
  return data;
}

export function setCsrf(token) { csrf = token; }

// An element with text content only.
export function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

export function formatTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(document.documentElement.lang);
}

export function formatDuration(seconds) {
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return t('duration', h, String(m).padStart(2, '0'));
}

// Reads the session, draws the header bar and the page's texts; resolves to the user.
export async function startPage() {
  applyTexts();
  me = await api('GET', '/api/v1/session');
  csrf = me.csrf || '';
  signedRoutes = (me.signed || []).map(routePattern);
  if (adoptLanguage(me.language)) applyTexts();
  const bar = document.getElementById('bar');
  bar.replaceChildren();
  const nav = el('nav');
  const links = [['/', 'loggers'], ['/alarms.html', 'alarms'], ['/reports.html', 'reports'], ['/account.html', 'account']];
  if (me.role === 'admin') links.splice(3, 0, ['/areas.html', 'areas'], ['/audit.html', 'audit'], ['/server.html', 'server']);
  for (const [href, key] of links) {
    const a = el('a', t(key));
    a.href = href;
    if (key === 'alarms') {
      const badge = el('span', '', 'badge');
      badge.id = 'alarm-badge';
      badge.hidden = true;
      a.append(badge);
    }
    nav.append(a);
  }
  const who = el('span', `${me.name} (${t('role_' + me.role)})`, 'who');
  const language = el('button', t('language'), 'link');
  language.id = 'language';
  language.addEventListener('click', async () => {
    const chosen = otherLanguage();
    await api('PUT', '/api/v1/language', { language: chosen }).catch(() => {});
    adoptLanguage(chosen);
    location.reload();
  });
  const out = el('button', t('signOut'), 'link');
  out.id = 'sign-out';
  out.addEventListener('click', async () => {
    await api('DELETE', '/api/v1/session').catch(() => {});
    location.href = '/signin.html';
  });
  bar.append(el('strong', t('title')), nav, who, language, out);
  await refreshAlarmBadge();
  return me;
}

// The count of alarm events no one has acknowledged, beside the alarm link of every page.
export async function refreshAlarmBadge() {
  const badge = document.getElementById('alarm-badge');
  if (!badge) return 0;
  const data = await api('GET', '/api/v1/alarms?limit=0').catch(() => null);
  const n = data ? data.unacknowledged : 0;
  badge.textContent = String(n);
  badge.hidden = n === 0;
  badge.title = t('unacknowledged', n);
  return n;
}
