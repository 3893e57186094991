// The account, its encryption, and where the services are.
import { h } from '../dom.js';
import { accountKeyId } from '../texts.js';
import { keyFingerprint } from '../e2e.js';
import { TEXTS, ownRecord, setChoice, supported, turnOff, turnOn } from '../notifications.js';

// Turning this device's notifications on (from a tap, as iOS asks) and its choices.
function notificationsCard(app) {
  const status = h('p', { class: 'notify-status', role: 'status' });
  const on = h('button', { type: 'button', class: 'primary notify-on' }, TEXTS.turnOn);
  const off = h('button', { type: 'button', class: 'secondary notify-off', hidden: true }, TEXTS.turnOff);
  const boxes = TEXTS.choices.map(([field, label]) => {
    const box = h('input', { type: 'checkbox', name: field, onchange: () => setChoice(app, field, box.checked).catch((e) => (status.textContent = e.message)) });
    return [field, box, h('label', { class: 'choice' }, box, ` ${label}`)];
  });
  const choices = h('div', { class: 'notify-choices', hidden: true }, boxes.map(([, , label]) => label));
  let busy = false;
  on.onclick = async () => {
    if (busy) return;
    busy = true;
    on.disabled = true;
    status.textContent = '';
    try {
      const done = await turnOn(app);
      if (!done.ok) status.textContent = done.error;
    } catch (err) {
      status.textContent = `Notifications could not be turned on: ${err.message}`;
    } finally {
      busy = false;
      on.disabled = false;
    }
  };
  off.onclick = () => turnOff(app).catch((e) => (status.textContent = e.message));
  const update = (tree) => {
    const record = tree === undefined ? null : ownRecord(tree);
    on.hidden = Boolean(record);
    off.hidden = !record;
    choices.hidden = !record;
    if (record) for (const [field, box] of boxes) box.checked = record[field];
  };
  if (!supported()) {
    on.hidden = true;
    status.textContent = TEXTS.unsupported;
  }
  return { root: h('section', { class: 'card notifications' }, h('h2', {}, TEXTS.title), status, choices, on, off), update };
}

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
    if (notifications && supported()) notifications.update(tree);
  };
  const notifications = app.auth.signedIn ? notificationsCard(app) : null;
  const services = h('section', { class: 'card' }, h('h2', {}, 'Services'),
    h('dl', { class: 'facts' }, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
    source === 'device' ? h('button', { type: 'button', class: 'secondary', onclick: () => app.editConfig() }, 'Change service settings') : null);
  update(undefined);
  return { root: h('main', { id: 'main', class: 'settings' }, h('h1', {}, 'Settings'), account, encryption,
    notifications && notifications.root, services), back: true, update };
}
