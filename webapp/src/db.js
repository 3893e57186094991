// The realtime database's REST interface, limited to the signed-in user's branch.
import { CANCEL, SESSIONS, cancelRecord, conversationRecord, paths, promptRecord } from '../../schema/branch_schema.cjs';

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
  async sendPrompt(conversation, text) {
    const reply = await this.call('POST', paths.messages(conversation), promptRecord(text));
    return reply && reply.name;
  }

  async startConversation(text, computer, project) {
    const reply = await this.call('POST', paths.branch(), conversationRecord(computer, project));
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

  cancel(conversation, message) {
    return this.call('PUT', paths.messageField(conversation, message, CANCEL), cancelRecord());
  }
}
