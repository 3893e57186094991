// Questions to a computer about its claude sessions (schema: SESSION_REQUESTS): the request is
// written, its answer awaited and the request removed again, so the branch keeps nothing of it.
import {
  ANSWER_ERROR, LIST_SESSIONS, REQUEST_ANSWER, SESSION_REQUESTS, paths, sessionHistoryRequest,
  sessionListRequest,
} from '../../schema/branch_schema.cjs';
import { isSealedText, openText } from './e2e.js';
import { UNREADABLE } from './texts.js';

const ANSWER_WAIT_MS = 60_000;

export class SessionError extends Error {}

// The text of an answer's field, opened at its place.
export async function answerText(app, key, fieldName, value) {
  if (typeof value !== 'string') return '';
  if (!isSealedText(value)) return value;
  const keys = app.texts && app.texts.keys;
  if (!keys) return UNREADABLE;
  const r = await openText(keys, { uid: app.texts.uid, conversation: SESSION_REQUESTS, message: key, field: `${REQUEST_ANSWER}/${fieldName}` }, value);
  return r.ok ? r.text : UNREADABLE;
}

async function ask(app, record) {
  const posted = await app.branch.call('POST', paths.sessionRequests(), record);
  const key = posted && posted.name;
  if (!key) throw new SessionError('The database did not take the question.');
  try {
    const until = Date.now() + ANSWER_WAIT_MS;
    for (;;) {
      const answer = await app.branch.get(paths.sessionRequestAnswer(key));
      if (answer && typeof answer === 'object') {
        if (answer[ANSWER_ERROR] !== undefined) throw new SessionError(await answerText(app, key, ANSWER_ERROR, answer[ANSWER_ERROR]));
        return { key, answer };
      }
      if (Date.now() > until) throw new SessionError('The computer did not answer. Is farwick running there?');
      await new Promise((r) => setTimeout(r, 250));
    }
  } finally {
    app.branch.call('DELETE', paths.sessionRequest(key)).catch(() => {}); // nobody looks at it any more
  }
}

export const listSessions = (app, computer, project) => ask(app, sessionListRequest(computer, project));
export const sessionHistory = (app, computer, project, session, before) =>
  ask(app, sessionHistoryRequest(computer, project, session, before));
export { LIST_SESSIONS };

// A conversation bound to the session: its prompts resume it on the computer, in its project.
export async function continueSession(app, computer, project, session) {
  return app.branch.startSessionConversation(computer, project, session);
}
