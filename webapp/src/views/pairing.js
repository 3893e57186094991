// The screen of an account that uses end-to-end encryption on a device without its key (or with a
// key the account replaced): nothing of the branch is shown until the device is paired. Also the
// screen a `#pair=` link opens, pairing with the code it brought at once, and the one Settings
// opens for a phone not paired yet (`asked`).
import { field, h } from '../dom.js';

export function pairingView(app, { code = '', replaced = false, asked = false } = {}) {
  const input = field('Pair this device', {
    name: 'pairingCode', autocomplete: 'off', autocapitalize: 'characters', spellcheck: false, required: true,
    placeholder: 'XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX',
  });
  const status = h('p', { class: 'pairing-status', role: 'status' });
  const error = h('p', { class: 'error', role: 'alert' });
  const pair = h('button', { type: 'submit', class: 'primary' }, 'Pair');
  const form = h('form', { class: 'card form', novalidate: true },
    // A link's code may be for an account not encrypted yet: the heading says only what is sure.
    h('h1', {}, code || asked ? 'Pair this phone' : 'This account is end-to-end encrypted'),
    h('p', { class: 'hint' }, replaced
      ? 'The account now uses another key than the one this device was paired with. '
      : 'Prompts and answers can be read only on paired devices. ',
    'On a paired computer run farwick pair (or press "Pair a device" on its control page) and type the code it shows, or scan its QR code.'),
    input.row, error, status, pair);
  const busy = (on) => {
    pair.disabled = on;
    input.input.disabled = on;
  };
  const go = async (typed) => {
    error.textContent = '';
    status.textContent = 'Pairing…';
    busy(true);
    const result = await app.pair(typed);
    if (result.ok) {
      input.input.value = '';
      form.replaceChildren(h('h1', { class: 'paired', role: 'status' }, `Paired (key ${result.fingerprint})`),
        h('button', { type: 'button', class: 'primary continue', onclick: () => (location.hash === '#/' ? app.route() : (location.hash = '#/')) }, 'Continue'));
      return;
    }
    status.textContent = '';
    error.textContent = result.error;
    busy(false);
    input.input.focus();
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!input.input.value.trim()) {
      error.textContent = 'Type the pairing code first.';
      return;
    }
    go(input.input.value);
  });
  const root = h('main', { class: 'narrow', id: 'main' }, form,
    h('a', { class: 'link', href: '#/settings' }, 'Settings and sign out'));
  if (code) queueMicrotask(() => go(code));
  return { root, focus: () => (code ? null : input.input.focus()), pairing: true };
}
