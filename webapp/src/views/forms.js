// The screens before the app proper: the services' settings (first run) and signing in.
import { field, h, uniqueId } from '../dom.js';
import { configFromSnippet, normalizeConfig, storeConfig } from '../config.js';

export function setupView({ current, onSaved }) {
  const apiKey = field('Web API key', { name: 'apiKey', autocomplete: 'off', spellcheck: false, required: true, value: current?.apiKey || '' });
  const dbUrl = field('Database URL', { name: 'databaseURL', type: 'url', inputMode: 'url', autocomplete: 'off', spellcheck: false, required: true, placeholder: 'https://PROJECT-default-rtdb.firebaseio.com', value: current?.databaseURL || '' });
  const emu = field('Auth emulator host (optional, for local tests)', { name: 'authEmulatorHost', autocomplete: 'off', spellcheck: false, placeholder: '127.0.0.1:9099', value: current?.authEmulatorHost || '' });
  const error = h('p', { class: 'error', role: 'alert' });
  const snippetId = uniqueId('f');
  const snippet = h('textarea', { id: snippetId, name: 'snippet', rows: 3, autocomplete: 'off', spellcheck: false, placeholder: 'const firebaseConfig = { apiKey: "…", databaseURL: "…", … };' });
  // A pasted web configuration fills in the two values.
  snippet.addEventListener('input', () => {
    const found = configFromSnippet(snippet.value);
    if (found.apiKey) apiKey.input.value = found.apiKey;
    if (found.databaseURL) dbUrl.input.value = found.databaseURL;
  });
  const form = h('form', { class: 'card form', novalidate: true },
    h('h1', {}, 'Connect Farwick'),
    h('p', { class: 'hint' }, 'Easiest: open the link from "Connect a phone" on your computer (or `farwick phone-link`). ' +
      'Or enter the Firebase project your computers use. These settings stay on this device.'),
    h('div', { class: 'field' }, h('label', { for: snippetId }, 'Paste the web app configuration (Firebase console → Project settings → Your apps)'), snippet),
    apiKey.row, dbUrl.row, emu.row, error,
    h('button', { type: 'submit', class: 'primary' }, 'Save'));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const config = normalizeConfig({ apiKey: apiKey.input.value, databaseURL: dbUrl.input.value, authEmulatorHost: emu.input.value });
    if (!config) {
      error.textContent = 'Check the values: the database URL must start with https:// (http:// only on this machine).';
      return;
    }
    storeConfig(config);
    onSaved(config);
  });
  return { root: h('main', { class: 'narrow', id: 'main' }, form) };
}

export function signInView({ auth, onSettings, note = '' }) {
  const email = field('E-mail', { name: 'email', type: 'email', autocomplete: 'username', inputMode: 'email', required: true, spellcheck: false });
  const password = field('Password', { name: 'password', type: 'password', autocomplete: 'current-password', required: true, minLength: 6 });
  const error = h('p', { class: 'error', role: 'alert' });
  const signIn = h('button', { type: 'submit', class: 'primary' }, 'Sign in');
  const register = h('button', { type: 'button', class: 'secondary' }, 'Create account');
  const busy = (on) => {
    signIn.disabled = on;
    register.disabled = on;
  };
  const go = async (how) => {
    error.textContent = '';
    if (!email.input.value.trim() || !password.input.value) {
      error.textContent = 'Enter your e-mail address and password.';
      return;
    }
    busy(true);
    try {
      await (how === 'register' ? auth.register(email.input.value.trim(), password.input.value) : auth.signIn(email.input.value.trim(), password.input.value));
    } catch (err) {
      error.textContent = err.message;
      busy(false);
    }
  };
  const form = h('form', { class: 'card form', novalidate: true },
    h('h1', {}, 'Sign in to Farwick'),
    h('p', { class: 'hint' }, 'Use the account your computers are signed in with.'),
    note ? h('p', { class: 'pairing-note', role: 'status' }, note) : null,
    email.row, password.row, error,
    h('div', { class: 'actions' }, signIn, register));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    go('signin');
  });
  register.addEventListener('click', () => go('register'));
  return {
    root: h('main', { class: 'narrow', id: 'main' }, form,
      h('button', { type: 'button', class: 'link', onclick: onSettings }, 'Service settings')),
  };
}
