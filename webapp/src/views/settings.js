// The account, its encryption, and where the services are.
import { h } from '../dom.js';
import { accountKeyId } from '../texts.js';
import { keyFingerprint } from '../e2e.js';

export function settingsView(app) {
  const { config, source } = app;
  const rows = [
    ['Database', config.databaseURL],
    ['Sign-in service', config.authEmulatorHost ? `emulator at ${config.authEmulatorHost}` : 'Firebase Authentication'],
    ['Settings from', source === 'server' ? 'this site (config.json)' : 'this device'],
  ];
  const keys = app.texts && app.texts.keys;
  // Signing out forgets this device's keys too: asked first, saying so.
  const confirm = h('div', { class: 'confirm', hidden: true, role: 'group', 'aria-label': 'Confirm signing out' },
    h('p', { class: 'confirm-text' }, keys
      ? `Sign out? This also forgets this device's end-to-end encryption key (key ${keys.fingerprint}): to read your conversations here again, pair this device again with a code.`
      : 'Sign out of this device?'),
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'danger sign-out-confirm', onclick: () => app.signOut() }, 'Sign out'),
      h('button', { type: 'button', class: 'secondary sign-out-cancel', onclick: () => ask(false) }, 'Cancel')));
  const signOut = h('button', { type: 'button', class: 'secondary sign-out', onclick: () => ask(true) }, 'Sign out');
  const ask = (on) => {
    confirm.hidden = !on;
    signOut.hidden = on;
    (on ? confirm.querySelector('.sign-out-confirm') : signOut).focus();
  };
  const account = app.auth.signedIn
    ? h('section', { class: 'card' }, h('h2', {}, 'Account'),
      h('p', { class: 'account-email' }, app.auth.user.email || app.auth.user.uid), signOut, confirm)
    : null;
  const encryptionState = h('dd', { class: 'encryption-state' });
  const deviceState = h('dd', { class: 'device-key' });
  // Something to do when the account is encrypted and this phone cannot read it yet.
  const pairLink = h('a', { class: 'button primary pair-link', href: '#/pair', hidden: true }, 'Pair this phone');
  const encryption = app.auth.signedIn
    ? h('section', { class: 'card' }, h('h2', {}, 'End-to-end encryption'),
      h('dl', { class: 'facts' }, h('dt', {}, 'Account'), encryptionState, h('dt', {}, 'This device'), deviceState), pairLink)
    : null;
  const update = (tree) => {
    const keyId = accountKeyId(tree);
    encryptionState.textContent = tree === undefined ? '…' : keyId ? `On (key ${keyFingerprint(keyId)})` : 'Off';
    deviceState.textContent = keys ? `Paired (key ${keys.fingerprint})` : 'Not paired';
    pairLink.hidden = !(keyId && !(keys && keys.keyId === keyId));
  };
  const services = h('section', { class: 'card' }, h('h2', {}, 'Services'),
    h('dl', { class: 'facts' }, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
    source === 'device' ? h('button', { type: 'button', class: 'secondary', onclick: () => app.editConfig() }, 'Change service settings') : null);
  update(undefined);
  return { root: h('main', { id: 'main', class: 'settings' }, h('h1', {}, 'Settings'), account, encryption, services), back: true, update };
}
