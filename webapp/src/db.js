// The realtime database's REST interface, limited to the signed-in user's branch. Every text it
// writes is sealed at its place by `texts` (texts.js) when this device holds the account's keys.
import {
  ASK, CANCEL, MODE, PERMISSIONS, SKIP, DECISION, DECISION_ANSWERS, DECISION_MESSAGE, DECISION_THEN, SESSIONS, cancelRecord, conversationRecord, decisionRecord, paths, promptRecord,
} from '../../schema/branch_schema.cjs';
import { pushId } from './e2e.js';
import { ENCRYPTION, PAIRING, field } from './texts.js';

export class DbError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

export class Branch {
  constructor(config, auth) {
    this.config = config;
    this.auth = auth;
    this.texts = null; // the signed-in account's BranchTexts, set by the app
  }

  address(segments, token, extra = {}) {
    const url = new URL(this.config.databaseURL);
    const path = [SESSIONS, this.auth.user.uid, ...segments].map(encodeURIComponent).join('/');
    url.pathname = `${url.pathname.replace(/\/+$/, '')}/${path}.json`;
    url.searchParams.set('auth', token);
    for (const [k, v] of Object.entries(extra)) url.searchParams.set(k, v);
    return url.toString();
  }

  async call(method, segments, body) {
    for (let attempt = 0; ; attempt += 1) {
      const token = await this.auth.token(attempt > 0);
      let reply;
      try {
        reply = await fetch(this.address(segments, token), {
          method,
          cache: 'no-store',
          credentials: 'omit',
          headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
      } catch {
        throw new DbError('The database cannot be reached. Check the connection.', 0);
      }
      if (reply.status === 401 && attempt === 0) continue; // renew the token once, then retry
      let value = null;
      try {
        value = await reply.json();
      } catch {
        value = null;
      }
      if (reply.ok) return value;
      const text = value && typeof value.error === 'string' ? value.error : `HTTP ${reply.status}`;
      throw new DbError(`The database refused: ${text}`, reply.status);
    }
  }

  get(segments) {
    return this.call('GET', segments);
  }

  // A prompt exactly as farwick-remote writes it; the computer picks up pending user messages.
  // Sealed, its text belongs to its message key, so the key is made here and written with PUT.
  async sendPrompt(conversation, text) {
    if (this.texts && this.texts.sealing) {
      const id = pushId();
      const sealed = await this.texts.seal(conversation, id, field.text, text);
      await this.call('PUT', paths.message(conversation, id), promptRecord(sealed));
      return id;
    }
    const reply = await this.call('POST', paths.messages(conversation), promptRecord(text));
    return reply && reply.name;
  }

  // `run` {mode, model, effort}: how the conversation runs (each may be left out).
  async startConversation(text, computer, project, permissions, run = {}) {
    const reply = await this.call('POST', paths.branch(), conversationRecord(computer, project, permissions, run));
    const key = reply && reply.name;
    if (!key) throw new DbError('The database did not name the new conversation.', 0);
    try {
      await this.sendPrompt(key, text);
    } catch (err) {
      await this.call('DELETE', paths.conversation(key)).catch(() => {}); // no empty conversation left behind
      throw err;
    }
    return key;
  }

  // The conversation's mode from its next prompt on (and `permissions` for older computers).
  setMode(conversation, mode) {
    return this.call('PATCH', paths.conversation(conversation), { [MODE]: mode, [PERMISSIONS]: mode === SKIP ? SKIP : ASK });
  }

  cancel(conversation, message) {
    return this.call('PUT', paths.messageField(conversation, message, CANCEL), cancelRecord());
  }

  // "allow" or "deny" (with what the model is told) on a tool use of the running prompt `message`,
  // both fields in one write so the computer reads them together.
  // With an allow, `extra` {then, answers}: a plan's next mode and a question's answers (an
  // object, written as JSON text), each sealed at its place.
  async decide(conversation, message, approval, allow, why, extra = {}) {
    const record = decisionRecord(allow, why);
    if (allow && extra.then) record[DECISION_THEN] = extra.then;
    if (allow && extra.answers) record[DECISION_ANSWERS] = JSON.stringify(extra.answers);
    if (this.texts) {
      if (record[DECISION_THEN]) record[DECISION_THEN] = await this.texts.seal(conversation, message, field.approvalThen(approval), record[DECISION_THEN]);
      if (record[DECISION_ANSWERS]) {
        record[DECISION_ANSWERS] = await this.texts.seal(conversation, message, field.approvalAnswers(approval), record[DECISION_ANSWERS]);
      }
      record[DECISION] = await this.texts.seal(conversation, message, field.approvalDecision(approval), record[DECISION]);
      if (record[DECISION_MESSAGE]) {
        record[DECISION_MESSAGE] = await this.texts.seal(conversation, message, field.approvalMessage(approval), record[DECISION_MESSAGE]);
      }
    }
    return this.call('PATCH', paths.approval(conversation, message, approval), record);
  }

  encryption() {
    return this.get([ENCRYPTION]);
  }

  pairingOffer(offerId) {
    return this.get([PAIRING, offerId]);
  }

  removePairingOffer(offerId) {
    return this.call('DELETE', [PAIRING, offerId]);
  }
}
