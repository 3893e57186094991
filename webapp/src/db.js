// The realtime database's REST interface, limited to the signed-in user's branch. Every text it
// writes is sealed at its place by `texts` (texts.js) when this device holds the account's keys.
import {
  APPROVAL_KIND, ASK, CANCEL, DECISION, DECISION_ANSWERS, DECISION_MESSAGE, DECISION_THEN, EFFORT, KIND_PLAN, KIND_QUESTION,
  MODE, MODEL, PERMISSIONS, PROCESSING, ROLE_USER, SESSION, SESSIONS, SETTINGS, SETTINGS_ATTACHMENTS, SETTINGS_ROLE_ATTACHED, SKIP,
  STATUS, cancelRecord, conversationRecord, decisionRecord, obj, paths, promptRecord,
} from '../../schema/branch_schema.cjs';
import { pushId } from './e2e.js';
import { CONVERSATION_PLACE, ENCRYPTION, PAIRING, ROLE_CONVERSATION, field } from './texts.js';

export class DbError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

export const newPromptKey = () => pushId();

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

  // {status, ok, value, etag} of one request; a refused token is renewed once and sent again.
  // `timeoutMs`: given up after that long, as when the database cannot be reached.
  async send(method, segments, body, headers = {}, { timeoutMs = 0 } = {}) {
    for (let attempt = 0; ; attempt += 1) {
      const token = await this.auth.token(attempt > 0);
      let reply;
      try {
        reply = await fetch(this.address(segments, token), {
          method,
          cache: 'no-store',
          credentials: 'omit',
          headers: body === undefined ? headers : { ...headers, 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: timeoutMs > 0 ? AbortSignal.timeout(timeoutMs) : undefined,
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
      return { status: reply.status, ok: reply.ok, value, etag: reply.headers.get('ETag') };
    }
  }

  async call(method, segments, body, options = {}) {
    const reply = await this.send(method, segments, body, {}, options);
    if (reply.ok) return reply.value;
    const text = reply.value && typeof reply.value.error === 'string' ? reply.value.error : `HTTP ${reply.status}`;
    throw new DbError(`The database refused: ${text}`, reply.status);
  }

  // A read with its ETag, and a write only while the node is still as read. `compute(current)`
  // gives the value to write, or undefined to leave it. {wrote, value}.
  async compareAndSet(segments, compute, options = {}) {
    for (let attempt = 0; attempt < 3; attempt += 1) {
      const read = await this.send('GET', segments, undefined, { 'X-Firebase-ETag': 'true' }, options);
      if (!read.ok || !read.etag) throw new DbError(`The database refused: HTTP ${read.status}`, read.status);
      const next = await compute(read.value);
      if (next === undefined) return { wrote: false, value: read.value };
      const wrote = await this.send('PUT', segments, next, { 'if-match': read.etag }, options);
      if (wrote.ok) return { wrote: true, value: next };
      if (wrote.status !== 412) throw new DbError(`The database refused: HTTP ${wrote.status}`, wrote.status);
    }
    throw new DbError('The record kept changing while it was written.', 412);
  }

  get(segments) {
    return this.call('GET', segments);
  }

  // A prompt exactly as farwick-remote writes it; the computer picks up pending user messages.
  // `settings` {computer, mode, project} go beside its text: what decides how and where it runs.
  // Sealed, both belong to its message key; the key is made once on the device (newPromptKey) so a
  // prompt sent again after a lost connection lands on the same record. `attachments`: how many
  // were written under the key before; such a prompt names them in its settings, in a role older
  // relays refuse.
  async promptToSend(conversation, id, text, settings = {}, attachments = 0) {
    const own = { ...settings, role: ROLE_USER };
    if (attachments) Object.assign(own, { role: SETTINGS_ROLE_ATTACHED, [SETTINGS_ATTACHMENTS]: String(attachments) });
    const record = promptRecord(this.texts ? await this.texts.seal(conversation, id, field.text, text) : text);
    if (this.texts) record[SETTINGS] = await this.texts.sealSettings(conversation, id, own);
    return record;
  }

  // The first try of a new key is a plain write: nothing can be there yet. Any later one writes
  // only where there is none: a prompt that reached the database before the connection dropped is
  // never written again (that would make a claimed prompt pending, and run it twice). True when
  // this call wrote it.
  // `timeoutMs`: a write that hangs is given up (and tried again later, looking first).
  async writePromptOnce(conversation, id, record, { first = false, timeoutMs = 0 } = {}) {
    if (first) {
      await this.call('PUT', paths.message(conversation, id), record, { timeoutMs });
      return true;
    }
    const { wrote } = await this.compareAndSet(paths.message(conversation, id), (current) => (current === null ? record : undefined), { timeoutMs });
    return wrote;
  }

  // `prompt` {id, attachments}: a key made before, with its attachments already written under it;
  // the prompt is then written only where none is yet (an earlier try may have reached the database).
  async sendPrompt(conversation, text, settings = {}, prompt = {}) {
    const id = prompt.id || newPromptKey();
    const record = await this.promptToSend(conversation, id, text, settings, prompt.attachments || 0);
    await this.writePromptOnce(conversation, id, record, { first: !prompt.id });
    return id;
  }

  // A new conversation with its settings sealed at its place (its key made here), then its first
  // prompt with the same settings. `run` {mode, model, effort}: how it runs (each may be left out;
  // without a mode, `permissions` says ask or skip). `beforePrompt(key)`: work on the new
  // conversation before its prompt goes (its attachments), giving sendPrompt's `prompt`.
  async startConversation(text, computer, project, permissions, run = {}, beforePrompt = null) {
    const settings = {
      role: ROLE_CONVERSATION, computer: computer || '', mode: run.mode || (permissions === ASK ? ASK : SKIP),
      project: project || '', model: run.model || '', effort: run.effort || '',
    };
    const record = conversationRecord(computer, project, permissions, run);
    let key;
    if (this.texts && this.texts.sealing) {
      key = pushId();
      record[SETTINGS] = await this.texts.sealSettings(key, CONVERSATION_PLACE, settings);
      await this.call('PUT', paths.conversation(key), record);
    } else {
      if (this.texts) record[SETTINGS] = await this.texts.sealSettings('', CONVERSATION_PLACE, settings);
      const reply = await this.call('POST', paths.branch(), record);
      key = reply && reply.name;
    }
    if (!key) throw new DbError('The database did not name the new conversation.', 0);
    try {
      await this.sendPrompt(key, text, settings, beforePrompt ? await beforePrompt(key) : {});
    } catch (err) {
      await this.call('DELETE', paths.conversation(key)).catch(() => {}); // no empty conversation left behind
      throw err;
    }
    return key;
  }

  // A conversation that continues a CLI session of the computer's, with no prompt yet: the session
  // is one of its settings, sealed at its place like the rest, so every prompt carries it.
  async startSessionConversation(computer, project, session) {
    const settings = { role: ROLE_CONVERSATION, computer: computer || '', mode: SKIP, project: project || '', session };
    const record = conversationRecord(computer, project);
    record[SESSION] = session;
    if (this.texts && this.texts.sealing) {
      const key = pushId();
      record[SETTINGS] = await this.texts.sealSettings(key, CONVERSATION_PLACE, settings);
      await this.call('PUT', paths.conversation(key), record);
      return key;
    }
    if (this.texts) record[SETTINGS] = await this.texts.sealSettings('', CONVERSATION_PLACE, settings);
    const reply = await this.call('POST', paths.branch(), record);
    if (!reply || !reply.name) throw new DbError('The database did not name the new conversation.', 0);
    return reply.name;
  }

  // The settings a conversation's prompts are sent with: with keys only those sealed at its place
  // (null when they are missing or do not open: the person chooses them again); without, its
  // plain fields.
  async conversationSettings(conversation, node) {
    const record = node && typeof node === 'object' ? node : {};
    const own = this.texts ? await this.texts.openSettings(conversation, CONVERSATION_PLACE, record[SETTINGS]) : null;
    if (own && own.role === ROLE_CONVERSATION) return own;
    if (this.texts && this.texts.sealing) return null;
    const str = (v) => (typeof v === 'string' ? v : '');
    const mode = typeof record[MODE] === 'string' ? record[MODE] : record[PERMISSIONS] === ASK ? ASK : SKIP;
    return {
      role: ROLE_CONVERSATION, computer: str(record.computer), mode, project: str(record.project),
      model: str(record[MODEL]), effort: str(record[EFFORT]),
    };
  }

  // Settings chosen (again, or changed) for a conversation: its own settings (sealed at its place
  // with keys) and, in the same write, the plain fields older computers and clients read.
  async chooseConversationSettings(conversation, settings) {
    const own = { ...settings, role: ROLE_CONVERSATION };
    const fields = { [MODE]: own.mode, [PERMISSIONS]: own.mode === SKIP ? SKIP : ASK };
    if (own.model) fields[MODEL] = own.model;
    if (own.effort) fields[EFFORT] = own.effort;
    if (this.texts) fields[SETTINGS] = await this.texts.sealSettings(conversation, CONVERSATION_PLACE, own);
    await this.call('PATCH', paths.conversation(conversation), fields);
    return own;
  }

  // The conversation's mode from its next prompt on: its own settings written anew with it when
  // they open here; else (sealed ones gone: the next send asks for them again) the plain fields.
  async setMode(conversation, node, mode) {
    const own = await this.conversationSettings(conversation, node);
    if (own) return this.chooseConversationSettings(conversation, { ...own, mode });
    await this.call('PATCH', paths.conversation(conversation), { [MODE]: mode, [PERMISSIONS]: mode === SKIP ? SKIP : ASK });
    return null;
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

  // Allow or deny from outside the app (a notification's action): written only while the request
  // is there, still waits and belongs to a running prompt, and only a tool's (a plan or a question
  // needs the app). 'decided' (by this call), 'already' (decided before), 'gone', or 'open' (needs
  // the app).
  async decideOnce(conversation, message, approval, allow) {
    const request = obj(await this.get(paths.approval(conversation, message, approval)));
    if (!request) return 'gone';
    if (request[DECISION] !== undefined && request[DECISION] !== null) return 'already';
    if (request[APPROVAL_KIND] === KIND_PLAN || request[APPROVAL_KIND] === KIND_QUESTION) return 'open';
    if ((await this.get(paths.messageField(conversation, message, STATUS))) !== PROCESSING) return 'gone';
    const plain = decisionRecord(allow, '')[DECISION];
    const value = this.texts ? await this.texts.seal(conversation, message, field.approvalDecision(approval), plain) : plain;
    const { wrote } = await this.compareAndSet([...paths.approval(conversation, message, approval), DECISION],
      (current) => (current === null ? value : undefined));
    return wrote ? 'decided' : 'already';
  }

  encryption() {
    return this.get([ENCRYPTION]);
  }

  pairingOffer(offerId) {
    return this.get([PAIRING, offerId]);
  }

  // The acknowledgement of an offer this device took; the offering device removes the offer.
  markPairingOfferTaken(offerId, mark) {
    return this.call('PUT', [PAIRING, offerId, 'taken'], mark);
  }

  removePairingOffer(offerId) {
    return this.call('DELETE', [PAIRING, offerId]);
  }
}
