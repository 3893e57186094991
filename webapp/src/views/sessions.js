// The computer's claude sessions (#/sessions): the list, one session's last turns ("Earlier" for
// more), and from there "Continue on the phone" (a conversation that resumes it) or "Continue at
// the computer" (the command to type there).
import {
  ANSWER_SESSIONS, SESSION_ID, SESSION_IN_USE, SESSION_LAST_ACTIVITY, SESSION_PROJECT, SESSION_PROJECT_NAME, SESSION_PROMPTS,
  SESSION_TITLE,
} from '../../../schema/branch_schema.cjs';
import { h, relativeTime } from '../dom.js';
import { computersOf } from '../model.js';
import { answerText, continueSession, listSessions } from '../sessions.js';
import { CONTINUE_AT_COMPUTER, atComputerBox } from './at_computer.js';
import { deskHistory } from './desk_history.js';

export function sessionsView(app) {
  const status = h('p', { class: 'empty', role: 'status' }, 'Asking the computer…');
  const list = h('ul', { class: 'conversations sessions', 'aria-label': 'Sessions' });
  const detail = h('section', { class: 'session', hidden: true, 'aria-labelledby': 'session-title' });
  const root = h('main', { id: 'main', class: 'home' },
    h('h1', {}, 'Sessions on the computer'), status, list, detail);
  let computer = null;
  let asked = false;
  let disposed = false;

  const showError = (err) => {
    status.hidden = false;
    status.textContent = err.message;
  };

  async function open(entry) {
    list.hidden = true;
    detail.hidden = false;
    const history = deskHistory(app, { computer, project: entry.project, session: entry.id }, showError);
    const atComputer = atComputerBox(entry.id, entry.projectName);
    atComputer.hidden = true;
    const warning = entry.inUse
      ? h('p', { class: 'warning', role: 'alert' },
        `This session is open in a terminal on the computer. Your first prompt continues a copy of it, named "${entry.title} (phone)".`)
      : null;
    const continuePhone = h('button', { type: 'button', class: 'primary button' }, 'Continue on the phone');
    const continueDesk = h('button', { type: 'button', class: 'button' }, CONTINUE_AT_COMPUTER);
    detail.replaceChildren(h('h2', { id: 'session-title' }, entry.title || '(untitled)'),
      h('p', { class: 'meta' }, `${entry.projectName} · ${entry.prompts} prompts · ${relativeTime(entry.lastActivity)}`),
      warning, history.earlier, history.turns,
      h('div', { class: 'bottom-bar' }, continuePhone, continueDesk), atComputer);
    const load = async () => {
      status.hidden = false;
      status.textContent = 'Loading the history…';
      await history.load();
      status.hidden = true;
    };
    continueDesk.addEventListener('click', () => { atComputer.hidden = false; });
    continuePhone.addEventListener('click', async () => {
      continuePhone.disabled = true;
      try {
        const key = await continueSession(app, computer, entry.project, entry.id);
        location.hash = `#/c/${encodeURIComponent(key)}`;
      } catch (err) {
        continuePhone.disabled = false;
        showError(err);
      }
    });
    await load();
  }

  async function ask() {
    const { key, answer } = await listSessions(app, computer, undefined);
    if (disposed) return;
    const sessions = Array.isArray(answer[ANSWER_SESSIONS]) ? answer[ANSWER_SESSIONS] : [];
    const entries = await Promise.all(sessions.map(async (s, n) => ({
      id: s[SESSION_ID],
      title: await answerText(app, key, `${ANSWER_SESSIONS}/${n}/${SESSION_TITLE}`, s[SESSION_TITLE]),
      projectName: await answerText(app, key, `${ANSWER_SESSIONS}/${n}/${SESSION_PROJECT_NAME}`, s[SESSION_PROJECT_NAME]),
      project: s[SESSION_PROJECT] || '',
      prompts: Number(s[SESSION_PROMPTS]) || 0,
      lastActivity: Number(s[SESSION_LAST_ACTIVITY]) || 0,
      inUse: s[SESSION_IN_USE] === true,
    })));
    status.hidden = entries.length > 0;
    status.textContent = 'No sessions on this computer yet.';
    list.replaceChildren(...entries.map((e) => h('li', {},
      h('button', { type: 'button', class: 'conversation session-entry', dataset: { session: e.id } },
        h('span', { class: 'title' }, e.title || '(untitled)'),
        h('span', { class: 'meta' }, e.inUse ? h('span', { class: 'badge status-busy' }, 'in use') : null,
          ` ${e.projectName} · ${e.prompts} prompts · ${relativeTime(e.lastActivity)}`)))));
    for (const [i, button] of [...list.querySelectorAll('button')].entries()) {
      button.addEventListener('click', () => open(entries[i]).catch(showError));
    }
  }

  const update = (tree) => {
    if (asked || tree === undefined) return;
    const computers = computersOf(tree, Date.now(), app.seen).filter((c) => c.id);
    if (computers.length === 0) {
      status.textContent = 'No computer has reported yet.';
      return;
    }
    computer = computers[0].id;
    asked = true;
    ask().catch(showError);
  };
  return { root, update, title: 'Sessions', back: true, dispose: () => { disposed = true; } };
}
