// The account and where the services are.
import { h } from '../dom.js';

export function settingsView(app) {
  const { config, source } = app;
  const rows = [
    ['Database', config.databaseURL],
    ['Sign-in service', config.authEmulatorHost ? `emulator at ${config.authEmulatorHost}` : 'Firebase Authentication'],
    ['Settings from', source === 'server' ? 'this site (config.json)' : 'this device'],
  ];
  const account = app.auth.signedIn
    ? h('section', { class: 'card' }, h('h2', {}, 'Account'),
      h('p', { class: 'account-email' }, app.auth.user.email || app.auth.user.uid),
      h('button', { type: 'button', class: 'secondary sign-out', onclick: () => app.signOut() }, 'Sign out'))
    : null;
  const services = h('section', { class: 'card' }, h('h2', {}, 'Services'),
    h('dl', { class: 'facts' }, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
    source === 'device' ? h('button', { type: 'button', class: 'secondary', onclick: () => app.editConfig() }, 'Change service settings') : null);
  return { root: h('main', { id: 'main', class: 'settings' }, h('h1', {}, 'Settings'), account, services), back: true };
}
