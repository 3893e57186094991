// Prompts on their way to the database, kept on the device (localStorage, per account) until
// they are written: a prompt sent without a connection waits here, shown in its conversation as
// "Waiting for the connection", and goes out once the connection is back, also after a reload.
// Each keeps the message key and the record made when it was sent, and is written only where
// that message is not yet (Branch.writePromptOnce): a write that reached the database before the
// connection dropped is never made twice.
import { AuthError } from './auth.js';
import { DbError, newPromptKey } from './db.js';

export const WAITING_FOR_CONNECTION = 'Waiting for the connection';
const KEY_PREFIX = 'farwick.outbox.';
// A write that hangs this long is given up; the next try looks before it writes.
const WRITE_BOUND_MS = 20_000;
// Tried again after a lost connection even when the browser says nothing (its online event
// comes before the database is reachable again, or never, behind a captive portal).
const RETRY_MS = [2_000, 5_000, 15_000, 30_000, 60_000];

// A write that failed for want of a connection, as opposed to one the services refused.
const unreachable = (err) => (err instanceof DbError && err.status === 0) || (err instanceof AuthError && !err.refused);

export class Outbox extends EventTarget {
  constructor(branch, uid) {
    super();
    this.branch = branch;
    this.key = KEY_PREFIX + uid;
    this.entries = readEntries(this.key);
    this.flushing = null;
    this.again = false;
    this.retries = 0;
    this.retryTimer = 0;
    this.onChance = (e) => {
      if (e && e.type === 'pageshow' && !e.persisted) return; // a fresh load: start() tries
      if (document.visibilityState !== 'hidden' && this.entries.length) this.flush();
    };
  }

  start() {
    window.addEventListener('online', this.onChance);
    window.addEventListener('pageshow', this.onChance);
    document.addEventListener('visibilitychange', this.onChance);
    if (this.entries.length) this.flush();
  }

  stop() {
    clearTimeout(this.retryTimer);
    this.stopped = true;
    window.removeEventListener('online', this.onChance);
    window.removeEventListener('pageshow', this.onChance);
    document.removeEventListener('visibilitychange', this.onChance);
  }

  // {id, conversation, text} of the prompts of `conversation` not written yet, oldest first.
  waiting(conversation) {
    return this.entries.filter((e) => e.conversation === conversation);
  }

  // Kept first, then tried at once. Resolves {id, waiting}: waiting when there is no connection
  // now. A refusal of the database's (not a lost connection) is thrown, and nothing is kept.
  // `id`: the message key, when something was written under it before the prompt (made once,
  // with newPromptKey, and given again on a retry).
  // `attachments`: how many files were written under `id` before (the prompt's settings name them).
  async send(conversation, text, settings, { id = newPromptKey(), attachments = 0 } = {}) {
    if (!this.entries.some((e) => e.id === id)) { // given again: the one kept goes, once
      const record = await this.branch.promptToSend(conversation, id, text, settings, attachments);
      this.entries.push({ id, conversation, text, record });
      this.save();
    }
    await this.flush();
    const refusal = this.refusals && this.refusals.get(id);
    if (refusal) {
      this.refusals.delete(id);
      throw refusal;
    }
    return { id, waiting: this.entries.some((e) => e.id === id) };
  }

  // Writes what is waiting, oldest first; stops at the first lost connection (the next chance
  // tries again). One pass at a time: a chance during a pass makes one more.
  flush() {
    if (this.flushing) {
      this.again = true;
      return this.flushing;
    }
    this.flushing = (async () => {
      do {
        this.again = false;
        await this.pass();
      } while (this.again && this.entries.length);
    })().finally(() => {
      this.flushing = null;
    });
    return this.flushing;
  }

  async pass() {
    clearTimeout(this.retryTimer);
    for (const entry of [...this.entries]) {
      // Marked tried (and kept so) before the write: after a reload mid-write, the next try looks first.
      const first = !entry.tried;
      if (first) {
        entry.tried = true;
        this.save();
      }
      try {
        await this.branch.writePromptOnce(entry.conversation, entry.id, entry.record, { first, timeoutMs: WRITE_BOUND_MS });
      } catch (err) {
        if (unreachable(err)) {
          if (!this.stopped) this.retryTimer = setTimeout(() => this.flush(), RETRY_MS[Math.min(this.retries, RETRY_MS.length - 1)]);
          this.retries += 1;
          return;
        }
        // Refused (the conversation deleted, the rules): not sent, and said so where it was sent.
        if (!this.refusals) this.refusals = new Map();
        this.refusals.set(entry.id, err);
        this.dispatchEvent(new CustomEvent('refused', { detail: { entry, error: err } }));
      }
      this.retries = 0;
      this.entries = this.entries.filter((e) => e.id !== entry.id);
      this.save();
    }
  }

  // Signing out: nothing of this account stays on the device.
  forget() {
    this.entries = [];
    localStorage.removeItem(this.key);
    this.changed();
  }

  save() {
    try {
      if (this.entries.length) localStorage.setItem(this.key, JSON.stringify(this.entries));
      else localStorage.removeItem(this.key);
    } catch {
      // kept for this visit only
    }
    this.changed();
  }

  changed() {
    this.dispatchEvent(new Event('change'));
  }
}

function readEntries(key) {
  try {
    const list = JSON.parse(localStorage.getItem(key) || '[]');
    if (!Array.isArray(list)) return [];
    const str = (v) => typeof v === 'string' && v !== '';
    return list.filter((e) => e && str(e.id) && str(e.conversation) && typeof e.text === 'string' && e.record && typeof e.record === 'object');
  } catch {
    return [];
  }
}
