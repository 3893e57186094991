// What one answer's run changed: its files (path, kind, lines added and removed, binary, and how
// many more there were), and in git a file's diff, or the whole run's, asked of the computer with
// a diff request that is removed again when this screen closes. Everything here is text from the
// branch: shown as text nodes, never as markup.
import {
  ANSWER_CUT, ANSWER_DIFF, ANSWER_ERROR, REQUEST_ANSWER, REQUEST_FILE, SESSION_REQUESTS, runDiffRequest, obj, paths, readChanges,
  changesSummary,
} from '../../../schema/branch_schema.cjs';
import { h } from '../dom.js';
import { pushId } from '../e2e.js';
import { computerFor, computersOf, messagesOf } from '../model.js';
import { answerText } from '../sessions.js';
import { UNREADABLE } from '../texts.js';
import { shownName, sizeText } from '../attachments.js';

const ANSWER_WAIT_MS = 60_000;
const KIND_WORDS = { modified: 'modified', added: 'new', deleted: 'deleted', renamed: 'renamed' };

// The class of a line of a unified diff.
function lineKind(line) {
  if (line.startsWith('+++ ') || line.startsWith('--- ') || line.startsWith('diff ') || line.startsWith('index ')) return 'meta';
  if (line.startsWith('@@')) return 'hunk';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'del';
  return 'same';
}

export function diffLines(text) {
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  return h('pre', { class: 'diff', tabIndex: 0, 'aria-label': 'Diff' },
    lines.map((line) => h('span', { class: `diff-line ${lineKind(line)}` }, line, '\n')));
}

export function changesView(app, conversation, message) {
  const heading = h('h1', { class: 'changes-title' }, 'Changes');
  const summary = h('p', { class: 'changes-summary-line' });
  const list = h('ul', { class: 'changed-files', 'aria-label': 'Changed files' });
  const more = h('p', { class: 'changes-more', hidden: true });
  const diffHead = h('h2', { class: 'diff-title', hidden: true });
  const diffState = h('p', { class: 'diff-state', role: 'status' });
  const diffBox = h('div', { class: 'diff-box' });
  const root = h('main', { id: 'main', class: 'changes' }, summary, list, more, diffHead, diffState, diffBox);
  let shownKey = '';
  let asked = null; // {id, file, until, shown}: the diff request of this screen
  let lastTree;
  let disposed = false;

  const removeRequest = () => {
    if (!asked) return;
    app.branch.call('DELETE', paths.sessionRequest(asked.id)).catch(() => {}); // nobody looks at it any more
    asked = null;
  };

  const askDiff = async (file) => {
    removeRequest();
    const computer = computerFor(obj(lastTree)?.[conversation] || {}, computersOf(lastTree, Date.now(), app.seen));
    diffHead.hidden = false;
    diffHead.textContent = file ? shownName(file) : 'All files';
    diffBox.replaceChildren();
    if (!computer || !computer.id) {
      diffState.textContent = 'The computer of this conversation is not known here, so there is none to ask for the diff.';
      return;
    }
    const id = pushId();
    const mine = { id, file, shown: false };
    asked = mine;
    diffState.textContent = 'Asking the computer for the diff…';
    try {
      const record = runDiffRequest(computer.id, conversation, message, '');
      if (file) record[REQUEST_FILE] = await app.texts.seal(SESSION_REQUESTS, id, REQUEST_FILE, file);
      await app.branch.call('PUT', paths.sessionRequest(id), record);
    } catch (err) {
      if (asked === mine) {
        asked = null;
        diffState.textContent = err.message;
      }
      return;
    }
    const timeout = setTimeout(() => {
      if (asked === mine && !mine.shown) diffState.textContent = 'The computer did not answer. Is farwick running there?';
    }, ANSWER_WAIT_MS);
    mine.timeout = timeout;
    update(lastTree);
  };

  const showAnswer = async (mine, answer) => {
    mine.shown = true;
    clearTimeout(mine.timeout);
    if (answer[ANSWER_ERROR] !== undefined) {
      const text = await answerText(app, mine.id, ANSWER_ERROR, answer[ANSWER_ERROR]);
      if (asked === mine) diffState.textContent = text || 'The computer could not make the diff.';
      return;
    }
    const text = await answerText(app, mine.id, ANSWER_DIFF, answer[ANSWER_DIFF]);
    if (asked !== mine || disposed) return;
    if (text === UNREADABLE) {
      diffState.textContent = `The diff ${UNREADABLE}`;
      return;
    }
    diffState.textContent = answer[ANSWER_CUT] === true ? 'The diff is long: only its first 512 KiB are shown.' : text ? '' : 'No differences.';
    diffBox.replaceChildren(diffLines(text));
  };

  const fileRow = (f, git) => {
    const counts = git && !f.binary ? h('span', { class: 'file-counts' }, h('span', { class: 'added' }, `+${f.added}`), ' ',
      h('span', { class: 'removed' }, `\u2212${f.removed}`)) : null;
    const size = !git && f.size !== null ? h('span', { class: 'file-size' }, f.size < 0 ? 'deleted' : sizeText(f.size)) : null;
    const label = [h('span', { class: 'file-path' }, f.from ? `${shownName(f.from)} \u2192 ${shownName(f.path)}` : shownName(f.path)),
      h('span', { class: `file-kind ${f.kind}` }, KIND_WORDS[f.kind]), f.binary ? h('span', { class: 'file-binary' }, 'binary') : null, counts, size];
    if (!git) return h('li', { class: 'changed-file' }, label);
    const open = h('button', { type: 'button', class: 'changed-file-open', onclick: () => askDiff(f.path) }, label);
    return h('li', { class: 'changed-file' }, open);
  };

  const update = (tree) => {
    lastTree = tree;
    if (tree === undefined) {
      summary.textContent = 'Loading…';
      return;
    }
    const answer = messagesOf(obj(tree)?.[conversation]).find((m) => m.id === message);
    const changes = answer && answer.changes ? readChanges(answer.changes) : null;
    const key = answer ? answer.changes : '';
    if (key !== shownKey) {
      shownKey = key;
      if (!changes) {
        summary.textContent = answer && answer.changes === UNREADABLE ? `What this run changed ${UNREADABLE}` : 'This answer says nothing about what its run changed.';
        list.replaceChildren();
        more.hidden = true;
      } else {
        summary.textContent = changes.git ? changesSummary(changes) : `${changesSummary(changes)} (not in git: no diff)`;
        const all = changes.git ? h('li', { class: 'changed-file all' }, h('button', { type: 'button', class: 'changed-file-open', onclick: () => askDiff('') }, 'All files')) : null;
        list.replaceChildren(...[all, ...changes.files.map((f) => fileRow(f, changes.git))].filter(Boolean));
        more.hidden = changes.more === 0;
        more.textContent = `and ${changes.more} more`;
      }
    }
    const mine = asked;
    if (mine && !mine.shown) {
      const answerNode = obj(obj(obj(tree)?.[SESSION_REQUESTS])?.[mine.id])?.[REQUEST_ANSWER];
      if (obj(answerNode) && (answerNode[ANSWER_DIFF] !== undefined || answerNode[ANSWER_ERROR] !== undefined)) showAnswer(mine, answerNode);
    }
  };

  return {
    root,
    update,
    head: heading,
    back: true,
    dispose: () => {
      disposed = true;
      if (asked) clearTimeout(asked.timeout);
      removeRequest();
    },
  };
}
