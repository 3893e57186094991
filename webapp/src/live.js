// The branch kept live: one EventSource on /sessions/{uid}. Any trouble closes it and opens a
// fresh one (with a current token) after a growing pause; the first `put` of every stream
// replaces the whole local copy, so nothing written while the phone slept or the network was
// down is missed. A database that answers the stream request with plain JSON (no streaming)
// is polled instead, and the stream is tried again now and then.
import { patchAt, setAt } from './tree.js';

const SILENT_LIMIT_MS = 75_000; // keep-alives come about every 30 s
const POLL_MS = 2_000;
const STREAM_RETRY_WHILE_POLLING_MS = 60_000;
const MAX_BACKOFF_MS = 30_000;

export class LiveBranch extends EventTarget {
  constructor(branch, auth) {
    super();
    this.branch = branch;
    this.auth = auth;
    this.tree = undefined; // undefined until the first full copy arrives
    this.state = 'connecting'; // connecting | live | reconnecting | offline
    this.error = '';
    this.source = null;
    this.failures = 0;
    this.polling = false;
    this.timers = new Set();
    this.lastEvent = 0;
    this.generation = 0;
    this.stopped = true;
    this.onOnline = () => this.restart(0);
    this.onOffline = () => this.setState('offline', 'No network connection.');
    // Back in the foreground (shown again, or restored from the back-forward cache): connected at
    // once, not after the pause a run of failures has grown to.
    this.onVisible = () => {
      if (document.visibilityState === 'visible' && (this.state !== 'live' || Date.now() - this.lastEvent > 35_000)) this.restart(0);
    };
    this.onPageShow = (e) => {
      if (e.persisted) this.restart(0); // a fresh load's pageshow: start() is connecting already
    };
    this.onToken = () => {
      if (!this.polling) this.restart(0);
    };
  }

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    window.addEventListener('online', this.onOnline);
    window.addEventListener('offline', this.onOffline);
    document.addEventListener('visibilitychange', this.onVisible);
    window.addEventListener('pageshow', this.onPageShow);
    this.auth.addEventListener('token', this.onToken);
    this.watchdog = setInterval(() => {
      if (!this.polling && this.source && this.state === 'live' && Date.now() - this.lastEvent > SILENT_LIMIT_MS) this.restart(0);
    }, 5_000);
    this.restart(0);
  }

  stop() {
    this.stopped = true;
    window.removeEventListener('online', this.onOnline);
    window.removeEventListener('offline', this.onOffline);
    document.removeEventListener('visibilitychange', this.onVisible);
    window.removeEventListener('pageshow', this.onPageShow);
    this.auth.removeEventListener('token', this.onToken);
    clearInterval(this.watchdog);
    this.closeAll();
  }

  closeAll() {
    this.generation += 1;
    if (this.source) this.source.close();
    this.source = null;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  restart(delayMs) {
    if (this.stopped) return;
    this.closeAll();
    const generation = this.generation;
    this.later(delayMs, () => {
      if (generation === this.generation) this.open(generation);
    });
  }

  setState(state, error = '') {
    if (this.state === state && this.error === error) return;
    this.state = state;
    this.error = error;
    this.dispatchEvent(new Event('state'));
  }

  changed() {
    this.dispatchEvent(new Event('change'));
  }

  backoff() {
    this.failures += 1;
    return Math.min(MAX_BACKOFF_MS, 1000 * 2 ** Math.min(this.failures - 1, 5));
  }

  async open(generation) {
    if (navigator.onLine === false) {
      this.setState('offline', 'No network connection.');
      return;
    }
    if (this.tree === undefined) this.setState('connecting');
    let token;
    try {
      token = await this.auth.token();
    } catch (err) {
      if (generation !== this.generation) return;
      this.setState('offline', err.message);
      if (!err.refused) this.restart(this.backoff());
      return;
    }
    if (generation !== this.generation) return;
    const source = new EventSource(this.branch.address([], token));
    this.source = source;
    let sawPut = false;
    const alive = () => {
      this.lastEvent = Date.now();
    };
    source.addEventListener('put', (e) => {
      if (generation !== this.generation) return;
      alive();
      const msg = parse(e.data);
      if (!msg) return;
      if (!sawPut) {
        sawPut = true;
        this.failures = 0;
        this.polling = false;
      }
      this.tree = setAt(this.tree === undefined ? null : this.tree, msg.path, msg.data);
      this.setState('live');
      this.changed();
    });
    source.addEventListener('patch', (e) => {
      if (generation !== this.generation) return;
      alive();
      const msg = parse(e.data);
      if (!msg || this.tree === undefined) return;
      this.tree = patchAt(this.tree, msg.path, msg.data);
      this.changed();
    });
    source.addEventListener('keep-alive', alive);
    source.addEventListener('auth_revoked', () => {
      if (generation !== this.generation) return;
      source.close();
      this.setState('reconnecting');
      this.auth.token(true).then(() => this.restart(0), () => this.restart(this.backoff()));
    });
    source.addEventListener('cancel', () => {
      if (generation !== this.generation) return;
      this.setState('offline', 'The database stopped allowing this account to read its data.');
      this.restart(this.backoff());
    });
    source.onerror = () => {
      if (generation !== this.generation) return;
      if (!sawPut) {
        // Refused or not a stream at all: find out which with a plain read.
        this.pollOnce(generation, true);
        return;
      }
      this.setState('reconnecting');
      this.restart(this.backoff());
    };
  }

  async pollOnce(generation, fromStream) {
    if (this.source) this.source.close();
    this.source = null;
    try {
      const value = await this.branch.get([]);
      if (generation !== this.generation) return;
      this.tree = setAt(null, '/', value);
      this.failures = 0;
      this.lastEvent = Date.now();
      this.setState('live');
      this.changed();
      if (fromStream) {
        // The read works but the stream does not: poll, and try the stream again later.
        this.polling = true;
        this.later(STREAM_RETRY_WHILE_POLLING_MS, () => generation === this.generation && this.restart(0));
      }
      this.timers.delete(this.pollTimer);
      clearTimeout(this.pollTimer); // one chain of reads, also after a nudge
      this.pollTimer = this.later(POLL_MS, () => generation === this.generation && this.pollOnce(generation, false));
    } catch (err) {
      if (generation !== this.generation) return;
      this.setState(navigator.onLine === false ? 'offline' : 'reconnecting', err.message);
      this.restart(this.backoff());
    }
  }

  // After a write: the stream brings the change by itself; polling fetches it now.
  nudge() {
    if (this.polling && !this.stopped) {
      const generation = this.generation;
      this.pollOnce(generation, false);
    }
  }
}

function parse(data) {
  try {
    const msg = JSON.parse(data);
    return msg && typeof msg === 'object' && typeof msg.path === 'string' ? msg : null;
  } catch {
    return null;
  }
}
