// The user's own sessions and password.
import { t } from './i18n.js';
import { api, el, startPage, formatTime, ApiError } from './common.js';

async function loadSessions() {
  const list = await api('GET', '/api/v1/sessions');
  const body = document.getElementById('sessions');
  body.replaceChildren();
  for (const s of list) {
    const tr = el('tr');
    tr.append(el('td', formatTime(s.created)), el('td', formatTime(s.seen)), el('td', s.address),
      el('td', s.agent, 'wide muted'), el('td', s.current ? t('current') : ''));
    body.append(tr);
  }
}

function button(text, onClick) {
  const b = el('button', text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

async function loadUsers() {
  const body = document.getElementById('users');
  body.replaceChildren();
  for (const u of await api('GET', '/api/v1/users')) {
    const tr = el('tr');
    const action = el('td');
    if (u.name !== me.name) {
      action.append(button(u.disabled ? t('enable') : t('disable'), async () => {
        await api('PATCH', '/api/v1/users/' + encodeURIComponent(u.name), { disabled: !u.disabled });
        await loadUsers();
      }));
    }
    const role = t('role_' + u.role);
    tr.append(el('td', u.name), el('td', u.disabled ? `${role} (${t('disabled')})` : role),
      el('td', u.lastSignIn ? formatTime(u.lastSignIn) : '—'), action);
    body.append(tr);
  }
}

async function loadTokens() {
  const body = document.getElementById('tokens');
  body.replaceChildren();
  for (const k of await api('GET', '/api/v1/tokens')) {
    const tr = el('tr');
    const action = el('td', k.revoked ? t('revoked') : '');
    if (!k.revoked) {
      action.append(button(t('revoke'), async () => {
        await api('DELETE', '/api/v1/tokens/' + k.id);
        await loadTokens();
      }));
    }
    tr.append(el('td', k.user), el('td', k.label), el('td', formatTime(k.created)), action);
    body.append(tr);
  }
}

const me = await startPage();
for (const option of document.querySelectorAll('#user-role option')) option.textContent = t('role_' + option.value);
if (me.role === 'admin') {
  document.getElementById('admin').hidden = false;
  document.getElementById('add-user').addEventListener('submit', async (event) => {
    event.preventDefault();
    const message = document.getElementById('user-message');
    message.textContent = '';
    try {
      await api('POST', '/api/v1/users', {
        name: document.getElementById('user-name').value,
        role: document.getElementById('user-role').value,
        password: document.getElementById('user-password').value,
      });
      event.target.reset();
      await loadUsers();
    } catch (e) {
      if (e instanceof ApiError) {
        message.className = 'error';
        message.textContent = t('failed', e.message);
      }
    }
  });
  document.getElementById('add-token').addEventListener('submit', async (event) => {
    event.preventDefault();
    const made = await api('POST', '/api/v1/tokens', {
      user: document.getElementById('token-user').value,
      label: document.getElementById('token-label').value,
    });
    document.getElementById('token-value').textContent = made.token;
    document.getElementById('token-shown').hidden = false;
    event.target.reset();
    await loadTokens();
  });
  await loadUsers();
  await loadTokens();
}
document.getElementById('end-others').addEventListener('click', async () => {
  await api('DELETE', '/api/v1/sessions/others');
  await loadSessions();
});
document.getElementById('password').addEventListener('submit', async (event) => {
  event.preventDefault();
  const message = document.getElementById('message');
  try {
    await api('POST', '/api/v1/password', {
      old: document.getElementById('old').value, new: document.getElementById('new').value,
    });
    message.className = '';
    message.textContent = t('changed');
    event.target.reset();
    await loadSessions();
  } catch (e) {
    if (e instanceof ApiError) {
      message.className = 'error';
      message.textContent = t('failed', e.message);
    }
  }
});
await loadSessions();
