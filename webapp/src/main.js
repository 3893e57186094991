// The app: picks the screen from the sign-in state and the address (#/, #/c/KEY, #/new,
// #/settings), keeps one live copy of the branch while signed in, and registers the service
// worker that lets it start offline.
import { Auth, forgetSession } from './auth.js';
import { configFromLink, loadConfig, storeConfig, storedConfig } from './config.js';
import { Branch } from './db.js';
import { h } from './dom.js';
import { LiveBranch } from './live.js';
import { loadMarkdown } from './markdown.js';
import { yieldToPage } from './tasks.js';
import { conversationView } from './views/conversation.js';
import { setupView, signInView } from './views/forms.js';
import { homeView } from './views/home.js';
import { settingsView } from './views/settings.js';

const STATE_TEXT = {
  connecting: 'Connecting…',
  live: 'Live',
  reconnecting: 'Reconnecting…',
  offline: 'Offline · reconnecting',
};

class App {
  constructor(shell) {
    this.shell = shell;
    this.seen = new Map();
    this.view = null;
    this.live = null;
  }

  async start() {
    takeLink();
    const { config, source } = await loadConfig();
    this.config = config;
    this.source = source;
    if (!config) {
      this.show(setupView({ current: null, onSaved: () => location.reload() }));
      return;
    }
    this.auth = new Auth(config);
    this.branch = new Branch(config, this.auth);
    if (this.auth.signedIn) preconnect(config);
    this.auth.addEventListener('signedin', () => {
      loadMarkdown();
      this.route();
    });
    this.auth.addEventListener('signedout', () => this.route());
    window.addEventListener('hashchange', () => this.route());
    setInterval(() => this.refresh(), 5_000); // ages and "gone" move on even with no new data
    this.route();
    if (this.auth.signedIn) {
      // In a task of its own: fetched while the token is renewed, ready by the first answer.
      await yieldToPage();
      loadMarkdown();
    }
  }

  signOut() {
    this.auth.signOut();
    location.hash = '';
  }

  editConfig() {
    this.show(setupView({ current: this.config, onSaved: () => location.reload() }), { back: true });
  }

  route() {
    const hash = location.hash.replace(/^#/, '');
    if (hash === '/settings') {
      this.show(settingsView(this));
      return;
    }
    if (!this.auth.signedIn) {
      this.stopLive();
      this.show(signInView({ auth: this.auth, onSettings: () => (location.hash = '#/settings') }));
      return;
    }
    this.startLive();
    const open = /^\/c\/(.+)$/.exec(hash);
    if (open) this.show(conversationView(this, decodeURIComponent(open[1])));
    else if (hash === '/new') this.show(conversationView(this, null));
    else this.show(homeView(this));
  }

  startLive() {
    if (this.live && this.live.uid === this.auth.user.uid) return;
    this.stopLive();
    this.seen = new Map();
    this.live = new LiveBranch(this.branch, this.auth);
    this.live.uid = this.auth.user.uid;
    this.live.addEventListener('change', () => this.refresh());
    this.live.addEventListener('state', () => this.showState());
    this.live.start();
  }

  stopLive() {
    if (this.live) this.live.stop();
    this.live = null;
    this.showState();
  }

  refresh() {
    // One render per frame however many events arrive.
    if (this.pending) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = 0;
      if (this.view && this.view.update && this.live) this.view.update(this.live.tree);
    });
  }

  show(view, extra = {}) {
    if (this.view && this.view.dispose) this.view.dispose();
    this.view = { ...view, ...extra };
    this.shell.back.hidden = !this.view.back;
    this.shell.settings.hidden = location.hash === '#/settings' || !this.config;
    this.shell.main.replaceWith(view.root);
    this.shell.main = view.root;
    if (view.update && this.live) view.update(this.live.tree);
    if (view.focus) view.focus();
    this.showState();
  }

  showState() {
    const pill = this.shell.state;
    if (!this.live) {
      pill.hidden = true;
      return;
    }
    pill.hidden = false;
    pill.dataset.state = this.live.state;
    pill.textContent = STATE_TEXT[this.live.state] || this.live.state;
    pill.title = this.live.error || '';
  }
}

// Opened from the computer's link: its settings are kept on the device, so the first-run form is
// skipped, and the key leaves the address bar and the history.
function takeLink() {
  const linked = configFromLink(location.hash);
  if (!linked) return;
  const before = storedConfig();
  if (!before || before.apiKey !== linked.apiKey || before.databaseURL !== linked.databaseURL) forgetSession();
  storeConfig(linked);
  history.replaceState(null, '', location.pathname + location.search);
}

// A signed-in start renews the token and only then opens the stream: the connection to the
// database is opened meanwhile instead of after (anonymous, as the stream's request is).
function preconnect(config) {
  document.head.append(h('link', { rel: 'preconnect', href: new URL(config.databaseURL).origin, crossOrigin: 'anonymous' }));
}

function shell() {
  const back = h('a', { class: 'icon-button back', href: '#/', 'aria-label': 'Back to the list', hidden: true }, '‹');
  const settings = h('a', { class: 'icon-button settings-link', href: '#/settings', 'aria-label': 'Settings', hidden: true }, '⚙');
  const state = h('span', { class: 'live-state', role: 'status', hidden: true });
  const header = h('header', { class: 'top' }, back, h('a', { class: 'brand', href: '#/' }, 'Farwick'), state, settings);
  const main = h('main', { id: 'main' });
  document.body.replaceChildren(header, main);
  return { back, settings, state, main };
}

const app = new App(shell());
app.start();

if ('serviceWorker' in navigator && window.isSecureContext) {
  navigator.serviceWorker.register('sw.js').catch(() => {});
}
