// "Continue at the computer": the command that resumes a conversation's CLI session at the desk,
// and the project it is in. The computer says which of its sessions a conversation runs in (its
// list of sessions names the conversation of each), so a conversation started on the phone has
// one too, once a prompt of it has run there.
import { ANSWER_SESSIONS, SESSION_CONVERSATION, SESSION_ID, SESSION_PROJECT_NAME } from '../../../schema/branch_schema.cjs';
import { copyText } from '../copy.js';
import { h } from '../dom.js';
import { answerText, listSessions } from '../sessions.js';

export const CONTINUE_AT_COMPUTER = 'Continue at the computer';
export const NO_SESSION_YET = 'The computer lists no session of this conversation yet: it has one once a prompt of it has run there.';

// The command to type, with a button that copies it.
export function atComputerBox(sessionId, projectName) {
  const command = `claude --resume ${sessionId}`;
  const copy = h('button', { type: 'button', class: 'copy' }, 'Copy');
  copy.addEventListener('click', () => copyText(command).then(() => { copy.textContent = 'Copied'; }, () => {}));
  return h('div', { class: 'at-computer' },
    h('p', {}, `At the computer, in project ${projectName}:`),
    h('pre', { tabindex: '0', 'aria-label': 'The command' }, h('code', {}, command)), copy);
}

// The session `conversation` runs in on `computer`, or null when the computer lists none.
async function sessionOf(app, computer, conversation) {
  const { key, answer } = await listSessions(app, computer, undefined);
  const sessions = Array.isArray(answer[ANSWER_SESSIONS]) ? answer[ANSWER_SESSIONS] : [];
  const n = sessions.findIndex((s) => s && s[SESSION_CONVERSATION] === conversation && typeof s[SESSION_ID] === 'string');
  if (n < 0) return null;
  const projectName = await answerText(app, key, `${ANSWER_SESSIONS}/${n}/${SESSION_PROJECT_NAME}`, sessions[n][SESSION_PROJECT_NAME]);
  return { id: sessions[n][SESSION_ID], projectName };
}

// A conversation's "Continue at the computer": asks the computer when pressed, then shows the
// command. `target()` gives {computer, conversation} as the view knows them now.
export function atComputerPart(app, target) {
  const button = h('button', { type: 'button', class: 'button at-computer-button' }, CONTINUE_AT_COMPUTER);
  const shown = h('div', { class: 'at-computer-answer', role: 'status' });
  button.addEventListener('click', async () => {
    const { computer, conversation } = target();
    button.disabled = true;
    shown.replaceChildren('Asking the computer…');
    try {
      const session = await sessionOf(app, computer, conversation);
      shown.replaceChildren(session ? atComputerBox(session.id, session.projectName) : h('p', {}, NO_SESSION_YET));
    } catch (err) {
      shown.replaceChildren(h('p', { class: 'error' }, err.message));
    } finally {
      button.disabled = false;
    }
  });
  return { root: h('div', { class: 'at-computer-part' }, button, shown), button };
}
