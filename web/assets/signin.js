import { t, applyTexts, adoptLanguage, toggleLanguage } from './i18n.js';

applyTexts();
document.getElementById('language').addEventListener('click', () => { toggleLanguage(); applyTexts(); });
document.getElementById('form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const message = document.getElementById('message');
  message.textContent = '';
  const res = await fetch('/api/v1/session', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify({
      name: document.getElementById('name').value,
      password: document.getElementById('password').value,
    }),
  });
  if (res.ok) {
    const session = await res.json().catch(() => ({}));
    adoptLanguage(session.language);
    location.href = '/';
    return;
  }
  const body = await res.json().catch(() => ({}));
  message.textContent = res.status === 429 ? t('throttled', body.retryAfter ?? '') : t('wrongSignIn');
});
