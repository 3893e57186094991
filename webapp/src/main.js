// The app: picks the screen from the sign-in state and the address (#/, #/c/KEY, #/c/KEY/changes/ANSWER, #/new,
// #/settings), keeps one live copy of the branch while signed in, shows the views that copy with
// its texts opened (texts.js; an encrypted account on a device without its key gets the pairing
// screen instead), and registers the service worker that lets it start offline.
import { Auth, forgetSession, tokenOrigin } from './auth.js';
import { configFromLink, loadConfig, storeConfig, storedConfig } from './config.js';
import { Branch } from './db.js';
import { h, icon } from './dom.js';
import { forgetDeviceKeys, loadDeviceKeys } from './e2e.js';
import { LiveBranch } from './live.js';
import { loadMarkdown } from './markdown.js';
import { PairingError, pairDevice, pairingCodeFromLink } from './pairing.js';
import { runSoon, yieldToPage } from './tasks.js';
import { BranchTexts, accountKeyId } from './texts.js';
import { changesView } from './views/changes.js';
import { conversationView } from './views/conversation.js';
import { setupView, signInView } from './views/forms.js';
import { homeView } from './views/home.js';
import { pairingView } from './views/pairing.js';
import { sessionsView } from './views/sessions.js';
import { settingsView } from './views/settings.js';
import { turnOff } from './notifications.js';
import { Outbox } from './outbox.js';
import { listenToWorker } from './worker_link.js';
import { conversationAddress } from './worker_messages.js';

// One word each, beside an icon: the connection as a person cares about it.
const STATE_TEXT = {
  connecting: 'Connecting',
  live: 'Online',
  reconnecting: 'Offline',
  offline: 'Offline',
};
const STATE_TITLE = {
  connecting: 'Connecting to the database',
  live: 'Connected: changes show as they happen',
  reconnecting: 'Connection lost: reconnecting',
  offline: 'Offline: reconnecting when the network is back',
};
// Per conversation, the newest answer this device has shown: the list marks newer ones.
const SEEN_KEY = 'farwick.seenAnswers';
const SEEN_LIMIT = 500;

class App {
  constructor(shell) {
    this.shell = shell;
    this.seen = new Map();
    this.view = null;
    this.live = null;
    this.outbox = null; // the signed-in account's prompts not written yet
    this.texts = null; // the signed-in account's BranchTexts, once this device's keys are looked up
    this.keepSealing = false; // the person chose to send on though the account's encryption record is gone
    this.shown = undefined; // the branch as the views show it: undefined until the first copy is opened
    this.opening = 0;
    this.pairCode = ''; // from a #pair= link, used once signed in; never stored
    this.seenAnswers = readSeen();
    this.depth = 0; // how many screens of this app lie behind the current one in the history
    this.scrollOf = new Map(); // address -> where its screen was scrolled when left
  }

  // The newest answer of `conversation` the person has had on screen.
  markSeen(conversation, answer) {
    if (this.seenAnswers[conversation] === answer) return;
    delete this.seenAnswers[conversation];
    this.seenAnswers[conversation] = answer;
    const keys = Object.keys(this.seenAnswers);
    for (const k of keys.slice(0, Math.max(0, keys.length - SEEN_LIMIT))) delete this.seenAnswers[k];
    try {
      localStorage.setItem(SEEN_KEY, JSON.stringify(this.seenAnswers));
    } catch {
      // kept for this visit only
    }
  }

  // Each screen opened is an entry of the history, numbered: Back (the arrow or the browser's)
  // goes to the one before, and only to the list when this app opened nothing before.
  goBack() {
    if (this.depth > 0) history.back();
    else location.replace('#/');
  }

  async start() {
    this.pairCode = takeLink();
    const { config, source } = await loadConfig();
    this.config = config;
    this.source = source;
    if (!config) {
      this.show(setupView({ current: null, onSaved: () => location.reload() }));
      return;
    }
    this.auth = new Auth(config);
    this.branch = new Branch(config, this.auth);
    await this.auth.restore();
    if (this.auth.signedIn) preconnect(config);
    this.auth.addEventListener('signedin', () => {
      loadMarkdown();
      this.route();
    });
    this.auth.addEventListener('signedout', () => this.route());
    history.replaceState({ depth: 0 }, '');
    history.scrollRestoration = 'manual'; // each screen puts itself where the person left it
    window.addEventListener('hashchange', () => {
      const code = pairingCodeFromLink(location.hash);
      if (code) {
        this.pairCode = code;
        history.replaceState(history.state, '', location.pathname + location.search);
      }
      const left = this.address;
      const before = this.depth;
      if (history.state && Number.isInteger(history.state.depth)) this.depth = history.state.depth;
      else history.replaceState({ depth: (this.depth += 1) }, '');
      // Where the screen left (still on the page) was scrolled, for coming back to it.
      if (left !== undefined) this.scrollOf.set(left, (document.scrollingElement || document.documentElement).scrollTop);
      this.route({ back: this.depth < before });
    });
    setInterval(() => this.refresh(), 5_000); // ages and "gone" move on even with no new data
    this.route();
    if (this.auth.signedIn) {
      // In a task of its own: fetched while the token is renewed, ready by the first answer.
      await yieldToPage();
      loadMarkdown();
    }
  }

  // Signing out also forgets this device's keys: the next account, or the next person, pairs anew.
  async signOut() {
    await turnOff(this).catch(() => {}); // this device's notification record goes first, while signed in
    this.setKeys(null, null);
    await forgetDeviceKeys().catch(() => {});
    if (this.outbox) this.outbox.forget();
    await this.auth.signOut();
    location.hash = '';
  }

  setKeys(uid, keys) {
    this.texts = uid ? new BranchTexts(uid, keys) : null;
    this.branch.texts = this.texts;
    this.shown = undefined;
    this.openShown();
  }

  // {ok: true, fingerprint} or {ok: false, error}: the text to show.
  async pair(code) {
    const uid = this.auth.user && this.auth.user.uid;
    if (!uid) return { ok: false, error: 'Sign in first.' };
    try {
      const { keys, fingerprint } = await pairDevice(this.branch, uid, code);
      if (this.auth.user && this.auth.user.uid === uid) this.setKeys(uid, keys);
      return { ok: true, fingerprint };
    } catch (err) {
      return { ok: false, error: err instanceof PairingError ? err.message : `Not paired: ${err.message}` };
    }
  }

  // Whether this device may write to the branch, once it has been read and opened (false after
  // `timeoutMs` without it, or when the device must pair first).
  async branchKnown(timeoutMs = 10_000) {
    const until = Date.now() + timeoutMs;
    while (this.shown === undefined && this.live && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    return this.shown !== undefined && !this.pairingNeed();
  }

  // Whether the branch cannot be shown on this device: 'missing' (the account uses encryption and
  // this device has no key), 'replaced' (it holds a key the account no longer uses), else ''.
  pairingNeed() {
    if (!this.texts || this.shown === undefined) return '';
    const keyId = accountKeyId(this.live && this.live.tree);
    if (!keyId) return '';
    if (!this.texts.keys) return 'missing';
    return this.texts.keys.keyId === keyId ? '' : 'replaced';
  }

  // A device with the key finds `_encryption` gone: it seals on, but sends nothing until the person
  // decides (keepSealing), since the record may have been deleted by whoever can write the database.
  encryptionGone() {
    if (!this.texts || !this.texts.keys || this.keepSealing || !this.live || this.live.tree === undefined) return false;
    return !accountKeyId(this.live.tree);
  }

  editConfig() {
    this.show(setupView({ current: this.config, onSaved: () => location.reload() }), { back: true });
  }

  route({ back = false } = {}) {
    const hash = location.hash.replace(/^#/, '');
    this.address = hash;
    this.returning = back ? this.scrollOf.get(hash) : undefined;
    if (hash === '/settings') {
      if (this.auth.signedIn) this.startLive();
      this.show(settingsView(this));
      return;
    }
    if (!this.auth.signedIn) {
      this.stopLive();
      this.show(signInView({
        auth: this.auth,
        onSettings: () => (location.hash = '#/settings'),
        note: this.pairCode ? 'Sign in to pair this device with the code from the link.' : '',
      }));
      return;
    }
    this.startLive();
    if (!this.texts) {
      this.show({ root: h('main', { id: 'main' }, h('p', { class: 'empty' }, 'Loading…')) });
      return;
    }
    if (this.pairCode) {
      const code = this.pairCode;
      this.pairCode = '';
      this.show(pairingView(this, { code }));
      return;
    }
    const need = this.pairingNeed();
    if (need) {
      this.show(pairingView(this, { replaced: need === 'replaced' }));
      return;
    }
    if (hash === '/pair') {
      this.show(pairingView(this, { asked: true }), { back: true });
      return;
    }
    const changes = /^\/c\/([^/]+)\/changes\/([^/]+)$/.exec(hash);
    const open = conversationAddress(hash);
    if (changes) this.show(changesView(this, decodeURIComponent(changes[1]), decodeURIComponent(changes[2])));
    else if (open) this.show(conversationView(this, open.conversation, { message: open.message, request: open.request }));
    else if (hash === '/new') this.show(conversationView(this, null));
    else if (hash === '/sessions') this.show(sessionsView(this));
    else this.show(homeView(this));
  }

  startLive() {
    if (this.live && this.live.uid === this.auth.user.uid) return;
    this.stopLive();
    this.seen = new Map();
    const uid = this.auth.user.uid;
    this.live = new LiveBranch(this.branch, this.auth);
    this.live.uid = uid;
    this.live.addEventListener('change', () => this.openShown());
    this.live.addEventListener('state', () => {
      this.showState();
      if (this.live && this.live.state === 'live' && this.outbox) this.outbox.flush(); // connected again
    });
    this.live.start();
    this.outbox = new Outbox(this.branch, uid);
    this.outbox.addEventListener('change', () => this.refresh());
    this.outbox.start();
    this.setKeys(null, null);
    loadDeviceKeys(uid).catch(() => null).then((keys) => {
      if (!this.live || this.live.uid !== uid) return;
      this.setKeys(uid, keys);
      this.route();
    });
  }

  // The live copy with its texts opened, then drawn; a newer copy overtakes one still opening.
  openShown() {
    const opening = ++this.opening;
    if (!this.texts || !this.live || this.live.tree === undefined) return;
    this.texts.shown(this.live.tree).then((shown) => {
      if (opening !== this.opening) return;
      this.shown = shown;
      // Switched to the pairing screen as soon as the branch says so; away from it only by the person.
      if (this.pairingNeed() && !(this.view && this.view.pairing)) this.route();
      else this.refresh();
    });
  }

  stopLive() {
    if (this.live) this.live.stop();
    this.live = null;
    if (this.outbox) this.outbox.stop();
    this.outbox = null;
    this.texts = null;
    this.branch.texts = null;
    this.shown = undefined;
    this.showState();
  }

  refresh() {
    // One render for the events that arrive together, in a task before the frame: the frame's
    // layout and paint then come in a task of their own rather than on top of building the view.
    if (this.pending) return;
    this.pending = true;
    runSoon(() => {
      this.pending = false;
      if (this.view && this.view.update && this.live) this.view.update(this.shown);
    });
  }

  show(view, extra = {}) {
    if (this.view && this.view.dispose) this.view.dispose();
    this.view = { ...view, ...extra };
    this.shell.back.hidden = !this.view.back;
    // Signed out, the sign-in screen has its own way to the service settings.
    this.shell.settings.hidden = location.hash === '#/settings' || !this.config || !(this.auth && this.auth.signedIn);
    // The screen's title in the top bar; the app's name only where there is none (the list).
    this.shell.title.replaceChildren(view.head || this.shell.brand);
    this.shell.main.replaceWith(view.root);
    this.shell.main = view.root;
    if (view.update && this.live) view.update(this.shown);
    if (view.focus) view.focus();
    if (view.restoreScroll && this.returning !== undefined) view.restoreScroll(this.returning);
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
    pill.replaceChildren(icon(this.live.state === 'live' ? 'online' : this.live.state === 'connecting' ? 'connecting' : 'offline'),
      h('span', { class: 'live-word' }, STATE_TEXT[this.live.state] || this.live.state));
    pill.title = this.live.error || STATE_TITLE[this.live.state] || '';
  }
}

// Opened from the computer's link: its settings are kept on the device, so the first-run form is
// skipped, and the key leaves the address bar and the history. A pairing code in the link is
// returned (kept in memory only) and leaves the address bar too.
function takeLink() {
  const code = pairingCodeFromLink(location.hash);
  const linked = configFromLink(location.hash);
  if (linked) {
    const before = storedConfig();
    if (!before || before.apiKey !== linked.apiKey || before.databaseURL !== linked.databaseURL) forgetSession();
    storeConfig(linked);
  }
  if (linked || code) history.replaceState(null, '', location.pathname + location.search);
  return code;
}

// A signed-in start renews the token and only then opens the stream: both connections are opened
// while the page starts instead of one after the other (anonymous, as the requests are).
function preconnect(config) {
  for (const origin of new Set([tokenOrigin(config), new URL(config.databaseURL).origin])) {
    document.head.append(h('link', { rel: 'preconnect', href: origin, crossOrigin: 'anonymous' }));
  }
}

function readSeen() {
  try {
    const seen = JSON.parse(localStorage.getItem(SEEN_KEY) || '{}');
    return seen && typeof seen === 'object' && !Array.isArray(seen) ? seen : {};
  } catch {
    return {};
  }
}

function shell() {
  const back = h('button', { type: 'button', class: 'icon-button back', 'aria-label': 'Back', hidden: true }, icon('back'));
  const settings = h('a', { class: 'icon-button settings-link', href: '#/settings', 'aria-label': 'Settings', hidden: true }, icon('settings'));
  const state = h('span', { class: 'live-state', role: 'status', hidden: true });
  const brand = h('a', { class: 'brand', href: '#/' }, 'Farwick');
  const title = h('div', { class: 'top-title' }, brand);
  const header = h('header', { class: 'top' }, back, title, state, settings);
  const main = h('main', { id: 'main' });
  document.body.replaceChildren(header, main);
  return { back, settings, state, main, title, brand };
}

const app = new App(shell());
app.shell.back.addEventListener('click', () => app.goBack());
app.start();
listenToWorker(app);

if ('serviceWorker' in navigator && window.isSecureContext) {
  navigator.serviceWorker.register('sw.js').catch(() => {});
}
