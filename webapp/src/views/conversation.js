// One conversation: its messages in order, the running prompt's progress, and the prompt box.
// `id` is null for a conversation not written yet (the first send creates it). `target`
// {message, request}: where a tapped notification leads, brought into view once it is there.
import {
  ALLOW, ASK, DENY, ERROR, KIND_PLAN, KIND_QUESTION, MODE_LABELS, PENDING, PROCESSING, SKIP, TIMED_OUT, modesWithin,
  paths, shownProgressText,
} from '../../../schema/branch_schema.cjs';
import { append, h, relativeTime, uniqueId } from '../dom.js';
import { pushId } from '../e2e.js';
import { TOO_OLD } from '../attachments.js';
import { attachPicker } from './attach.js';
import { attachmentsKey, attachmentsList, changesLine } from './attached.js';
import { UNREADABLE } from '../texts.js';
import { failureOf } from '../failures.js';
import { liveMarkdown, renderMarkdown } from '../markdown.js';
import { answersByPrompt, computerFor, computersOf, inReadingOrder, isRunning, messagesOf, projectNameOf, titleOf } from '../model.js';
import { WAITING_FOR_CONNECTION } from '../outbox.js';
import { yieldToPage } from '../tasks.js';
import { PROJECT, SESSION } from '../../../schema/branch_schema.cjs';
import { atComputerPart } from './at_computer.js';
import { deskHistory } from './desk_history.js';
import { computerBadge } from './home.js';

// What the person does to move the page: a screen held where it was left lets go on any of them.
const UNPIN_EVENTS = ['wheel', 'touchstart', 'pointerdown', 'keydown'];
export const SETTINGS_GONE = 'This conversation\'s settings cannot be read on this device (they are missing, or were ' +
  'changed in the database), so nothing was sent. Choose them again below, then send.';
export const ENCRYPTION_GONE = 'This account no longer says it uses end-to-end encryption (its record of it is gone from ' +
  'the database), so nothing was sent. If you did not turn it off, someone else may have.';

// A long conversation opens with its newest messages; the older ones follow in slices above them.
const FIRST_SHOWN = 20;
const OLDER_SLICE = 40;
// A prompt longer than this many lines (as a phone wraps them, roughly) is folded.
const FOLDED_LINES = 12;
const LINE_CHARS = 40;
const WAITING_TURN = 'Waiting: another prompt of this conversation is running';
export const ATTACH_AGAIN = 'The prompt\'s text is back in the box below, but not its files (they leave the database once answered): attach them again, then send.';

// `node` with only `children` in it; those left out (null) are not written as the word "null".
function fill(node, ...children) {
  node.replaceChildren();
  return append(node, children);
}

export function conversationView(app, id, target = {}) {
  let conversationId = id;
  let targetShown = !target.message;
  const rendered = new Map(); // message id -> {key, node}: unchanged messages are not re-rendered
  const liveAnswers = new Map(); // running prompt's id -> its answer as it forms (liveMarkdown)
  const retried = new Set(); // prompts whose Retry was pressed: sent once
  const list = h('ol', { class: 'messages', 'aria-label': 'Messages', 'aria-live': 'polite' });
  const heading = h('h1', { class: 'conversation-title' }, id ? 'Conversation' : 'New conversation');
  const where = h('p', { class: 'where' });
  const pickerId = uniqueId('computer');
  const picker = h('select', { id: pickerId, name: 'computer' });
  const pickerRow = h('div', { class: 'field picker', hidden: true }, h('label', { for: pickerId }, 'Computer'), picker);
  // Then the project on that computer, asked only when it offers more than one.
  const projectPickerId = uniqueId('project');
  const projectPicker = h('select', { id: projectPickerId, name: 'project' });
  const projectRow = h('div', { class: 'field picker', hidden: true }, h('label', { for: projectPickerId }, 'Project'), projectPicker);
  let shownProjects = '';
  let chosenProjects = [];
  // Ask mode for the new conversation: on when its computer asks anyway, else as the person chose.
  const askId = uniqueId('ask');
  const ask = h('input', { id: askId, name: 'ask', type: 'checkbox' });
  const askHint = h('span', { class: 'hint' });
  const askRow = h('div', { class: 'field check' }, ask, h('label', { for: askId }, 'Ask before running tools'), askHint);
  let askTouched = false;
  let choosingAgain = false; // the conversation's sealed settings were gone: chosen again before sending
  // The mode: only those the computer allows; "Ask before running tools" is its shortcut to Ask.
  const modeId = uniqueId('mode');
  const modePicker = h('select', { id: modeId, name: 'mode' });
  const modeRow = h('div', { class: 'field picker' }, h('label', { for: modeId }, 'Mode'), modePicker);
  const modelId = uniqueId('model');
  const modelPicker = h('select', { id: modelId, name: 'model' });
  const effortId = uniqueId('effort');
  const effortPicker = h('select', { id: effortId, name: 'effort' });
  const modelRow = h('div', { class: 'field picker', hidden: true }, h('label', { for: modelId }, 'Model'), modelPicker,
    h('label', { for: effortId }, 'Effort'), effortPicker);
  let shownModes = '';
  let shownModels = '';
  let modeTouched = false;
  const offerModes = (limit, wanted) => {
    const modes = modesWithin(limit);
    const key = modes.join();
    if (key !== shownModes) {
      shownModes = key;
      modePicker.replaceChildren(...modes.map((m) => h('option', { value: m }, MODE_LABELS[m])));
    }
    modePicker.value = modes.includes(wanted) ? wanted : modes[modes.length - 1];
  };
  const offerModels = (computer) => {
    const models = computer ? computer.models : [];
    const efforts = computer ? computer.efforts : [];
    const key = JSON.stringify([models, efforts]);
    modelRow.hidden = models.length === 0 && efforts.length === 0;
    if (key === shownModels) return;
    shownModels = key;
    const keep = [modelPicker.value, effortPicker.value];
    modelPicker.replaceChildren(h('option', { value: '' }, 'Default'), ...models.map((m) => h('option', { value: m }, m)));
    effortPicker.replaceChildren(h('option', { value: '' }, 'Default'), ...efforts.map((e) => h('option', { value: e }, e)));
    if (models.includes(keep[0])) modelPicker.value = keep[0];
    if (efforts.includes(keep[1])) effortPicker.value = keep[1];
  };
  ask.addEventListener('change', () => {
    askTouched = true;
    const allowed = [...modePicker.options].map((o) => o.value);
    if (ask.checked && modePicker.value === SKIP) modePicker.value = ASK;
    if (!ask.checked && modePicker.value !== SKIP) modePicker.value = allowed.includes(SKIP) ? SKIP : allowed[allowed.length - 1];
  });
  modePicker.addEventListener('change', async () => {
    modeTouched = true;
    askTouched = true;
    ask.checked = modePicker.value !== SKIP;
    if (!conversationId || choosingAgain) return; // chosen again: written with the computer on sending
    try {
      await app.branch.setMode(conversationId, app.live.tree && app.live.tree[conversationId], modePicker.value);
    } catch (err) {
      error.textContent = err.message;
    }
  });
  const promptId = uniqueId('prompt');
  // On a touch screen Enter makes a new line and the button sends, so the key says so; with a
  // hardware keyboard Enter sends and Shift+Enter makes a new line.
  const touch = typeof matchMedia === 'function' && matchMedia('(pointer: coarse)').matches;
  const prompt = h('textarea', { id: promptId, name: 'prompt', rows: 2, required: true, enterKeyHint: touch ? 'enter' : 'send', placeholder: 'Ask your computer…' });
  const promptField = prompt; // for the helpers below whose own `prompt` is a message
  const send = h('button', { type: 'submit', class: 'primary send' }, 'Send');
  const error = h('p', { class: 'error', role: 'alert' });
  // Where the conversation goes on at the desk: asked of its computer, once it has one.
  let headComputer = null;
  const atComputer = atComputerPart(app, () => ({ computer: headComputer, conversation: conversationId }));
  atComputer.root.hidden = true;
  // A conversation that continues a session from the desk opens with that session's last turns.
  const fromDesk = h('section', { class: 'desk-history', hidden: true, 'aria-label': 'History from the computer' });
  let deskShown = '';
  const showDeskHistory = (conversation, computer, messages) => {
    const session = conversation && typeof conversation[SESSION] === 'string' ? conversation[SESSION] : '';
    if (!session || !computer || !computer.id || deskShown === session) return;
    deskShown = session;
    // The session holds this conversation's own prompts too, from its first one on.
    const times = messages.map((m) => m.timestamp).filter((t) => typeof t === 'number' && Number.isFinite(t));
    const since = times.length ? Math.min(...times) : undefined;
    const project = typeof conversation[PROJECT] === 'string' ? conversation[PROJECT] : undefined;
    const status = h('p', { class: 'meta', role: 'status' }, 'Loading the history from the computer…');
    const history = deskHistory(app, { computer: computer.id, project, session, since }, (err) => { status.textContent = err.message; });
    fromDesk.replaceChildren(history.earlier, history.turns, status);
    fromDesk.hidden = false;
    history.load().then(() => { status.remove(); }, (err) => { status.textContent = err.message; });
  };
  // A new conversation offers a few prompts to start from, for the project chosen.
  const examples = h('ul', { class: 'examples', 'aria-label': 'Example prompts', hidden: Boolean(id) });
  let shownExamples = '';
  const showExamples = (projectName) => {
    const texts = [
      `What does ${projectName || 'this project'} do? Give me a short overview.`,
      'What changed in the last few commits?',
      'Find the TODO comments and sum them up.',
    ];
    const key = texts.join('\n');
    if (key === shownExamples) return;
    shownExamples = key;
    examples.replaceChildren(...texts.map((text) => h('li', {}, h('button', {
      type: 'button', class: 'secondary example', onclick: () => {
        prompt.value = text;
        prompt.focus();
      },
    }, text))));
  };
  // The computer the prompt goes to, for whether it takes attachments (null while not known).
  let attachTarget = null;
  const attach = attachPicker({
    branch: app.branch,
    canAttach: () => (attachTarget && !attachTarget.attachments ? TOO_OLD : ''),
    onProblem: (text) => {
      error.textContent = text;
    },
  });
  const form = h('form', { class: 'composer', novalidate: true },
    pickerRow, projectRow, id ? null : askRow, modeRow, id ? null : modelRow,
    h('label', { for: promptId, class: 'visually-hidden' }, 'Prompt'),
    h('div', { class: 'composer-row' }, prompt, send), attach.row, error);
  const root = h('main', { id: 'main', class: 'conversation' },
    h('div', { class: 'conversation-head' }, where, atComputer.root), examples, fromDesk, list, form);

  // A screenshot pasted into the prompt box is attached (its text, if any, pastes as usual).
  prompt.addEventListener('paste', (e) => {
    const pasted = e.clipboardData ? [...e.clipboardData.files] : [];
    if (!pasted.length) return;
    if (!e.clipboardData.getData('text/plain')) e.preventDefault();
    attach.take(pasted);
  });
  prompt.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    if (e.ctrlKey || e.metaKey || (!touch && !e.shiftKey)) {
      e.preventDefault();
      form.requestSubmit();
    }
  });
  // The on-screen keyboard shrinks the view: keep the newest message in sight. Only while this
  // screen is shown and its prompt still has the focus: a screen left within that moment must not
  // move the one that follows (the conversation returned to, held where it was left).
  prompt.addEventListener('focus', () => setTimeout(() => {
    if (!disposed && document.activeElement === prompt) scrollToEnd(false);
  }, 300));

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = prompt.value;
    if (!text.trim()) {
      error.textContent = 'Write a prompt first.';
      return;
    }
    if (attach.busy()) {
      error.textContent = 'The files are still being prepared. Send once they are listed.';
      return;
    }
    const attachProblem = attach.problem();
    if (attachProblem) {
      error.textContent = attachProblem;
      return;
    }
    error.textContent = '';
    send.disabled = true;
    try {
      // Not before the branch is known: an encrypted account on a device without its key gets the
      // pairing screen, and nothing it typed goes out readable.
      if (!(await app.branchKnown())) {
        error.textContent = 'The conversations have not loaded yet. Try again in a moment.';
        return;
      }
      // A paired device that finds the account's encryption record gone sends nothing until the
      // person decides (the record can be deleted by anyone who can write the database).
      if (app.encryptionGone()) {
        error.replaceChildren(ENCRYPTION_GONE, ' ', h('button', { type: 'button', class: 'link', onclick: () => {
          app.keepSealing = true;
          error.textContent = '';
        } }, 'Keep sending encrypted'));
        return;
      }
      const computers = computersOf(lastTree, Date.now(), app.seen).filter((c) => c.id);
      // The one computer that may run it: the one picked, else the only one there is.
      const pickedComputer = () => picker.value || (computers.length === 1 ? computers[0].id : '');
      const sealing = Boolean(app.texts && app.texts.sealing);
      if (conversationId) {
        let settings = choosingAgain ? null : await app.branch.conversationSettings(conversationId, app.live.tree && app.live.tree[conversationId]);
        if (!settings) {
          if (!choosingAgain) {
            // Never the plain fields instead: a delete or a rewrite in the database must not loosen a run.
            choosingAgain = true;
            pickerRow.hidden = computers.length < 2;
            ask.checked = true; // the strictest, unless the person chooses otherwise
            modePicker.value = ASK;
            modeTouched = true;
            form.insertBefore(askRow, projectRow.nextSibling);
            error.textContent = SETTINGS_GONE;
            return;
          }
          if (!pickedComputer()) {
            error.textContent = 'Choose the computer to run it on.';
            return;
          }
          settings = await app.branch.chooseConversationSettings(conversationId, { computer: pickedComputer(), mode: modePicker.value || ASK, project: '' });
          choosingAgain = false;
          pickerRow.hidden = true;
          askRow.remove();
        }
        if (attach.has() && !computers.find((c) => c.id === (settings.computer || (attachTarget && attachTarget.id)))?.attachments) {
          error.textContent = TOO_OLD;
          return;
        }
        // A try whose upload failed may have written its prompt all the same: never twice.
        const again = attach.retrying(conversationId);
        const uploaded = await attach.upload(conversationId, pushId);
        if (!(again && uploaded.id && await app.branch.get(paths.message(conversationId, uploaded.id)))) await sendText(text, settings, uploaded);
      } else {
        const project = chosenProjects.length === 1 ? chosenProjects[0].id : projectPicker.value;
        // A project belongs to one computer: the conversation names both.
        const computer = picker.value || (project && computers.find((c) => c.projects.some((p) => p.id === project))?.id) || (sealing ? pickedComputer() : '');
        if (sealing && !computer) {
          error.textContent = 'No computer has reported yet, so there is none to send an encrypted prompt to.';
          return;
        }
        const run = { mode: modePicker.value || undefined, model: modelPicker.value || undefined, effort: effortPicker.value || undefined };
        if (attach.has() && !computers.find((c) => c.id === computer)?.attachments) {
          error.textContent = computer ? TOO_OLD : 'Choose the computer to run it on.';
          return;
        }
        const withFiles = attach.has() ? (key) => attach.upload(key, pushId) : null;
        conversationId = await app.branch.startConversation(text, computer || undefined, project || undefined, ask.checked ? ASK : undefined, run, withFiles);
        history.replaceState(history.state, '', `#/c/${encodeURIComponent(conversationId)}`);
        pickerRow.hidden = true;
        projectRow.hidden = true;
        examples.hidden = true;
        askRow.remove();
        modelRow.remove();
      }
      prompt.value = '';
      attach.sent();
      app.live.nudge();
    } catch (err) {
      error.textContent = err.message;
    } finally {
      send.disabled = false;
    }
  });

  // A prompt of this conversation, from the composer or a Retry: the one place prompts are sent,
  // always with the conversation's own settings (never looser ones when they are gone), in the
  // mode the picker shows at this moment (written to the conversation's settings first when it
  // differs, as the copy of the branch here may not have the last change yet).
  const sendText = async (text, settings = null, attached = {}) => {
    let chosen = settings || await app.branch.conversationSettings(conversationId, app.live.tree && app.live.tree[conversationId]);
    if (!chosen) throw new Error(SETTINGS_GONE);
    if (modeTouched && modePicker.value && modePicker.value !== chosen.mode) {
      chosen = await app.branch.chooseConversationSettings(conversationId, { ...chosen, mode: modePicker.value });
    }
    // Kept on the device until written: without a connection it waits, shown in the list.
    // `attached` {id, attachments}: the key its files were written under, and how many.
    return app.outbox.send(conversationId, text, chosen, attached);
  };
  // A prompt that waited for the connection and was then refused: its text back in the box.
  const onRefused = (e) => {
    const { entry, error: why } = e.detail;
    if (entry.conversation !== conversationId) return;
    if (!prompt.value) prompt.value = entry.text;
    error.textContent = `Not sent: ${why.message}`;
  };
  if (app.outbox) app.outbox.addEventListener('refused', onRefused);

  let atEnd = true;
  const scroller = () => document.scrollingElement || document.documentElement;
  const scrollToEnd = (smooth) => {
    scroller().scrollTo({ top: scroller().scrollHeight, behavior: smooth ? 'smooth' : 'auto' });
  };
  // A screen returned to is held where it was left while its answers settle into Markdown, until
  // the person moves the page.
  let pinned = null;
  const unpin = () => {
    pinned = null;
  };
  const onScroll = () => {
    if (pinned !== null) return;
    const s = scroller();
    atEnd = s.scrollHeight - s.scrollTop - s.clientHeight < 120;
  };
  window.addEventListener('scroll', onScroll, { passive: true });

  let scrollQueued = false;
  const keepAtEnd = () => {
    // At the next frame, once every change before it is made (a message added, or one that became
    // Markdown and changed height): the layout the scroll needs is the one that frame does anyway,
    // in the frame's own task rather than in the one that changed the page.
    if ((!atEnd && pinned === null) || scrollQueued) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      if (disposed) return;
      if (pinned !== null) scroller().scrollTo({ top: pinned, behavior: 'auto' });
      else if (atEnd) scrollToEnd(false);
    });
  };
  const markdown = (text, rank) => renderMarkdown(text, { rank, onFill: keepAtEnd });

  const when = (m) => (m.timestamp ? h('time', { dateTime: new Date(m.timestamp).toISOString() }, relativeTime(m.timestamp)) : null);
  const who = (label, m) => {
    const at = m && when(m);
    return h('span', { class: 'who' }, label, at ? ' · ' : '', at);
  };

  // The person's prompt: its text (folded when long), its tool uses and, while it runs, its steps;
  // once a computer has taken it, how the run goes shows with the answer forming below it
  // (liveAnswerNode), and before that here (waiting, and Cancel).
  const taken = (m) => isRunning(m) && (m.status === PROCESSING || Boolean(m.claimedBy));
  const promptNode = (m, rank, conversationComputer, waitingTurn) => {
    const node = h('li', { class: 'message user', dataset: { message: m.id } }, who('You', m), promptText(m.text), attachmentsList(m.attachments));
    if (m.approvals.length) node.append(h('ul', { class: 'approvals', 'aria-label': 'Tool uses' }, m.approvals.map((a) => approvalCard(m, a, rank, conversationComputer))));
    if (taken(m)) {
      if (m.progress && m.progress.step) node.append(h('div', { class: 'progress steps' }, h('p', { class: 'step' }, m.progress.step)));
    } else if (isRunning(m)) node.append(runningPanel(m, conversationComputer, waitingTurn));
    else if (m.cancel) node.append(stoppedNote());
    return node;
  };

  const promptText = (text) => {
    const box = h('div', { class: 'prompt-text' }, text);
    const lines = text.split('\n').reduce((n, line) => n + Math.max(1, Math.ceil(line.length / LINE_CHARS)), 0);
    if (lines <= FOLDED_LINES) return box;
    box.classList.add('folded');
    box.id = uniqueId('prompt-text');
    const more = h('button', { type: 'button', class: 'link show-more', 'aria-expanded': 'false', 'aria-controls': box.id }, 'Show more');
    more.addEventListener('click', () => {
      const open = box.classList.toggle('folded') === false;
      more.textContent = open ? 'Show less' : 'Show more';
      more.setAttribute('aria-expanded', String(open));
    });
    return [box, more];
  };

  // "Mode · model" under an answer that says how it ran.
  const howItRan = (a) => (a.mode || a.model ? h('p', { class: 'how-it-ran' }, [MODE_LABELS[a.mode] || '', a.model].filter(Boolean).join(' · ')) : null);

  // A finished answer: Markdown, or for a run that failed what happened in plain words (the raw
  // text behind Details) with Retry; a stop the person asked for, said neutrally.
  const answerNode = (node, a, prompt, rank) => {
    node.className = 'message assistant';
    node.dataset.message = a.id;
    if (a.status !== ERROR) {
      // The live answer's box when it shows this very text: the answer takes its place unmoved.
      const live = prompt && liveAnswers.get(prompt.id);
      if (live && live.shown !== a.text) live.finish(a.text);
      const box = live ? live.box : markdown(a.text, rank);
      if (prompt) liveAnswers.delete(prompt.id);
      fill(node, who('Answer', a), box, changesLine(conversationId, a), howItRan(a));
      return node;
    }
    if (prompt) liveAnswers.delete(prompt.id);
    const failure = failureOf(a.text, { cancelled: Boolean(prompt && prompt.cancel) });
    if (failure.kind === 'stopped') {
      node.classList.add('stopped');
      node.replaceChildren(who('Stopped', a), h('p', { class: 'stopped-text' }, 'You stopped this'));
      return node;
    }
    node.classList.add('failed');
    fill(node, who('Not answered', a), h('p', { class: 'failure' }, failure.said),
      failure.todo ? h('p', { class: 'failure-todo' }, failure.todo) : null,
      failure.details ? h('details', { class: 'failure-details' }, h('summary', {}, 'Details'), h('pre', { class: 'error-text' }, failure.details)) : null,
      prompt ? retryButton(prompt) : null);
    return node;
  };

  // Sends the failed prompt's text again as a new prompt, once.
  const retryButton = (prompt) => {
    // Its files left the branch with its answer: the text alone would run without them.
    if (prompt.attachments.length) {
      return h('button', { type: 'button', class: 'secondary retry', onclick: () => {
        promptField.value = prompt.text;
        error.textContent = ATTACH_AGAIN;
        promptField.focus();
      } }, 'Retry');
    }
    const button = h('button', { type: 'button', class: 'secondary retry', disabled: retried.has(prompt.id) }, retried.has(prompt.id) ? 'Sent again' : 'Retry');
    button.addEventListener('click', async () => {
      if (retried.has(prompt.id)) return;
      retried.add(prompt.id);
      button.disabled = true;
      try {
        await sendText(prompt.text);
        button.textContent = 'Sent again';
        app.live.nudge();
      } catch (err) {
        retried.delete(prompt.id);
        button.disabled = false;
        error.textContent = err.message;
      }
    });
    return button;
  };

  // The answer of a running prompt as it forms, where the answer will be: dots until the first
  // words, then the text so far as Markdown, grown once a frame.
  const liveAnswerNode = (node, prompt, computer) => {
    node.className = 'message assistant live';
    delete node.dataset.message;
    let live = liveAnswers.get(prompt.id);
    if (!live) {
      const made = liveMarkdown({
        onFill: () => {
          made.typing.hidden = true; // the first words are on screen
          keepAtEnd();
        },
      });
      live = made;
      liveAnswers.set(prompt.id, live);
    }
    // Not read out piece by piece as it grows (the list is a live region): the answer is, once there.
    const typing = h('span', { class: 'typing', role: 'img', 'aria-label': 'Claude is writing' }, h('span'), h('span'), h('span'));
    typing.hidden = live.shown !== '';
    node.replaceChildren(who('Answer'), typing, h('div', { class: 'so-far live', 'aria-live': 'off' }, live.box),
      runningPanel(prompt, computer, false));
    live.typing = typing;
    return node;
  };
  const growLiveAnswer = (prompt) => {
    const live = liveAnswers.get(prompt.id);
    if (!live) return;
    const text = shownProgressText(prompt.progress);
    live.set(text);
    if (!text) live.typing.hidden = false;
    // The page follows the box (as tall as its text) once the text is drawn: onFill.
  };
  // A tool use that asks for a decision: the tool, its details (as text: they come from the
  // computer, or from whoever can write the database), Allow and Deny while it waits, then what was
  // decided. Kept across re-renders of its message while unchanged, so a reason being typed stays.
  const approvalCards = new Map(); // "message/request" -> {key, node}
  // Whether everything the person reads before deciding opened here: else only Deny is offered.
  const readable = (a) => a.tool !== UNREADABLE && a.details !== UNREADABLE &&
    (a.kind !== KIND_PLAN || a.plan !== UNREADABLE) && (a.kind !== KIND_QUESTION || questionsOf(a) !== null);
  const approvalCard = (m, a, rank, computer) => {
    const open = !a.decision && isRunning(m);
    const key = JSON.stringify([a, open, computer && computer.limit]);
    const kept = approvalCards.get(`${m.id}/${a.id}`);
    if (kept && kept.key === key) return kept.node;
    const ok = readable(a);
    const kind = ok ? a.kind : 'tool';
    const card = h('li', { class: `approval ${kind}${open ? ' waiting' : ''}`, dataset: { approval: a.id, kind: a.kind } });
    if (!ok) {
      card.append(h('p', { class: 'approval-head' }, open ? 'Allow ' : 'Tool: ', h('strong', { class: 'approval-tool' }, UNREADABLE), open ? '?' : ''));
    } else if (kind === KIND_PLAN) {
      card.append(h('p', { class: 'approval-head' }, h('strong', { class: 'approval-tool' }, 'Plan'), open ? ' to review' : ''),
        h('div', { class: 'plan-text' }, markdown(a.plan, rank)));
    } else if (kind === KIND_QUESTION) {
      card.append(h('p', { class: 'approval-head' }, h('strong', { class: 'approval-tool' }, 'Claude asks')));
    } else {
      card.append(h('p', { class: 'approval-head' }, open ? 'Allow ' : 'Tool: ', h('strong', { class: 'approval-tool' }, a.tool || 'a tool'), open ? '?' : ''),
        a.details ? h('pre', { class: 'approval-details' }, a.details) : null);
    }
    if (!open) {
      card.append(h('p', { class: 'approval-decision' }, decisionText(a)));
      approvalCards.set(`${m.id}/${a.id}`, { key, node: card });
      return card;
    }
    const buttons = [];
    const decide = async (allowed, why, extra) => {
      for (const b of buttons) b.disabled = true;
      try {
        await app.branch.decide(conversationId, m.id, a.id, allowed, allowed ? '' : why, extra);
        if (allowed && extra && extra.then) {
          // The conversation goes on in the mode the plan was approved for.
          await app.branch.setMode(conversationId, app.live.tree && app.live.tree[conversationId], extra.then);
          modeTouched = false;
        }
        app.live.nudge();
      } catch (err) {
        error.textContent = err.message;
        for (const b of buttons) b.disabled = false;
      }
    };
    const reasonId = uniqueId('reason');
    const reason = h('input', { id: reasonId, name: 'reason', type: 'text', autocomplete: 'off', placeholder: 'Optional' });
    const deny = h('button', { type: 'button', class: 'secondary deny' }, kind === KIND_PLAN ? 'Keep planning' : 'Deny');
    deny.addEventListener('click', () => decide(false, reason.value.trim()));
    buttons.push(deny);
    if (!ok) {
      card.append(h('div', { class: 'actions' }, deny));
    } else if (kind === KIND_PLAN) {
      const thenId = uniqueId('then');
      const allowedModes = modesWithin(computer ? computer.limit : SKIP).filter((x) => x === 'accept-edits' || x === ASK);
      const then = h('select', { id: thenId, name: 'then' }, ...allowedModes.slice().reverse().map((x) => h('option', { value: x }, MODE_LABELS[x])));
      const approve = h('button', { type: 'button', class: 'primary allow' }, 'Approve');
      approve.addEventListener('click', () => decide(true, '', { then: then.value }));
      buttons.push(approve);
      reason.placeholder = 'What to change';
      card.append(
        h('div', { class: 'field then' }, h('label', { for: thenId }, 'Then'), then),
        h('div', { class: 'field reason' }, h('label', { for: reasonId }, 'Message if you keep planning (told to Claude)'), reason),
        h('div', { class: 'actions' }, approve, deny));
    } else if (kind === KIND_QUESTION) {
      const picks = [];
      for (const q of questionsOf(a)) {
        const group = h('fieldset', { class: 'question' }, h('legend', {}, q.header ? h('span', { class: 'question-header' }, q.header) : null,
          h('span', { class: 'question-text' }, q.question)));
        const chosen = new Set();
        const otherId = uniqueId('other');
        const other = h('input', { id: otherId, name: 'other', type: 'text', autocomplete: 'off', placeholder: 'Other' });
        for (const o of q.options) {
          if (q.multiSelect) {
            const boxId = uniqueId('option');
            const box = h('input', { id: boxId, type: 'checkbox', name: 'option', value: o.label });
            box.addEventListener('change', () => (box.checked ? chosen.add(o.label) : chosen.delete(o.label)));
            group.append(h('div', { class: 'option check' }, box, h('label', { for: boxId }, o.label,
              o.description ? h('span', { class: 'option-description' }, o.description) : null)));
          } else {
            const b = h('button', { type: 'button', class: 'option secondary', 'aria-pressed': 'false' }, o.label,
              o.description ? h('span', { class: 'option-description' }, o.description) : null);
            b.addEventListener('click', () => {
              chosen.clear();
              chosen.add(o.label);
              for (const x of group.querySelectorAll('button.option')) x.setAttribute('aria-pressed', String(x === b));
            });
            group.append(b);
          }
        }
        group.append(h('div', { class: 'field other' }, h('label', { for: otherId, class: 'visually-hidden' }, 'Other'), other));
        picks.push({ q, chosen, other });
        card.append(group);
      }
      const sendAnswers = h('button', { type: 'button', class: 'primary allow' }, 'Send answers');
      sendAnswers.addEventListener('click', () => {
        const answers = {};
        for (const { q, chosen, other } of picks) {
          const own = other.value.trim();
          const labels = q.options.map((o) => o.label).filter((l) => chosen.has(l));
          const value = own ? (q.multiSelect ? [...labels, own].join(', ') : own) : labels.join(', ');
          if (!value) {
            error.textContent = `Answer "${q.question}" first.`;
            return;
          }
          answers[q.question] = value;
        }
        error.textContent = '';
        decide(true, '', { answers });
      });
      buttons.push(sendAnswers);
      card.append(h('div', { class: 'actions' }, sendAnswers, deny));
    } else {
      const allow = h('button', { type: 'button', class: 'primary allow' }, 'Allow');
      allow.addEventListener('click', () => decide(true, ''));
      buttons.unshift(allow);
      card.append(
        h('div', { class: 'field reason' }, h('label', { for: reasonId }, 'Reason if denied (told to Claude)'), reason),
        h('div', { class: 'actions' }, allow, deny));
    }
    approvalCards.set(`${m.id}/${a.id}`, { key, node: card });
    return card;
  };

  // A stopped prompt whose run has ended: no spinner, and its progress has given way to the answer.
  const stoppedNote = () => h('div', { class: 'progress ended' },
    h('div', { class: 'progress-head' }, h('span', { class: 'progress-label' }, 'Stopped')));

  const runningPanel = (m, computer, waitingTurn) => {
    const host = (m.claimedBy && m.claimedBy.host) || (computer && computer.hostname) || '';
    let label;
    if (m.cancel) label = 'Stopping…';
    else if (m.status === PROCESSING || m.claimedBy) label = host ? `Running on ${host}` : 'Running';
    else if (waitingTurn) label = WAITING_TURN;
    else if (computer && computer.gone) label = `Waiting for ${host}, which is offline`;
    else label = host ? `Waiting for ${host}` : 'Waiting for a computer';
    const panel = h('div', { class: 'progress', role: 'status' },
      h('div', { class: 'progress-head' },
        h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { class: 'progress-label' }, label)));
    if (!m.cancel) {
      const cancel = h('button', { type: 'button', class: 'secondary cancel' }, 'Cancel');
      cancel.addEventListener('click', async () => {
        cancel.disabled = true;
        try {
          await app.branch.cancel(conversationId, m.id);
          app.live.nudge();
        } catch (err) {
          error.textContent = err.message;
          cancel.disabled = false;
        }
      });
      panel.append(cancel);
    }
    return panel;
  };

  let shownOptions = '';
  let shownWhere = '';
  picker.addEventListener('change', () => update(lastTree)); // its projects follow the computer
  projectPicker.addEventListener('change', () => update(lastTree)); // and the examples the project
  let olderHidden = 0; // messages at the top not on the page yet
  let showingOlder = false;
  let disposed = false;
  let lastTree;
  const showOlder = async () => {
    if (showingOlder) return;
    showingOlder = true;
    while (olderHidden > 0 && !disposed) {
      await yieldToPage();
      olderHidden = Math.max(0, olderHidden - OLDER_SLICE);
      update(lastTree);
    }
    showingOlder = false;
  };

  const update = (tree) => {
    lastTree = tree;
    const computers = tree === undefined ? [] : computersOf(tree, Date.now(), app.seen);
    // Choosing a computer matters only when there are several (for a new conversation, or one
    // whose settings are chosen again).
    const choosable = computers.filter((c) => c.id);
    const chosen = picker.value;
    const options = choosable.map((c) => [c.id, `${c.hostname} (${c.shown})`]);
    // Rebuilt only when they change: an open picker (or a tap on an option) is not disturbed.
    const optionsKey = JSON.stringify(options);
    if (optionsKey !== shownOptions) {
      shownOptions = optionsKey;
      picker.replaceChildren(...options.map(([value, label]) => h('option', { value }, label)));
    }
    const preferred = choosable.find((c) => c.id === chosen) || choosable.find((c) => c.shown === 'idle') || choosable.find((c) => !c.gone);
    if (preferred) picker.value = preferred.id;
    if (choosingAgain) pickerRow.hidden = choosable.length < 2;
    if (!conversationId) {
      pickerRow.hidden = choosable.length < 2;
      const target = choosable.find((c) => c.id === picker.value) || (computers.length === 1 ? computers[0] : null);
      attachTarget = target;
      const asks = Boolean(target && target.permissions === ASK);
      if (!askTouched) ask.checked = asks;
      if (!modeTouched) offerModes(target ? target.limit : SKIP, ask.checked ? ASK : SKIP);
      else offerModes(target ? target.limit : SKIP, modePicker.value);
      offerModels(target);
      askHint.textContent = asks ? ' (this computer always asks)' : '';
      chosenProjects = target ? target.projects : [];
      projectRow.hidden = chosenProjects.length < 2;
      const projectOptions = chosenProjects.map((p) => [p.id, p.name]);
      const projectsKey = JSON.stringify(projectOptions);
      if (projectsKey !== shownProjects) {
        const keep = projectPicker.value;
        shownProjects = projectsKey;
        projectPicker.replaceChildren(...projectOptions.map(([value, label]) => h('option', { value }, label)));
        if (chosenProjects.some((p) => p.id === keep)) projectPicker.value = keep;
      }
      const projectChosen = chosenProjects.length === 1 ? chosenProjects[0] : chosenProjects.find((p) => p.id === projectPicker.value);
      showExamples(projectChosen ? projectChosen.name : '');
      where.replaceChildren(...(computers.length === 1 ? ['On ', computers[0].hostname, ' ', computerBadge(computers[0])] : []));
      if (tree === undefined || computers.length === 0) where.textContent = tree === undefined ? 'Loading…' : 'No computer has reported yet; the prompt waits until one does.';
      return;
    }
    const conversation = tree && tree[conversationId];
    if (tree !== undefined && !conversation) {
      heading.textContent = 'Conversation not found';
      list.replaceChildren();
      rendered.clear();
      return;
    }
    const messages = messagesOf(conversation);
    const computer = computerFor(conversation || {}, computers);
    attachTarget = computer;
    if (!modeTouched) {
      const c = conversation || {};
      const mode = typeof c.mode === 'string' ? c.mode : c.permissions === ASK ? ASK : SKIP;
      offerModes(computer ? computer.limit : SKIP, mode);
    }
    const first = messages.find((m) => m.role === 'user');
    const title = first ? titleOf(first.text) : 'Conversation';
    // Touched only when changed: an answer streaming in redraws nothing but its own text.
    if (heading.textContent !== title) heading.textContent = title;
    const project = projectNameOf(conversation, computer);
    headComputer = computer && computer.id ? computer.id : null;
    atComputer.root.hidden = !headComputer;
    showDeskHistory(conversation, computer, messages);
    // Busy while a prompt of this conversation runs on it, whatever its last beat said.
    const runningHere = messages.some((m) => m.role === 'user' && m.status === PROCESSING);
    const whereKey = JSON.stringify([computer && computer.hostname, computer && computer.shown, runningHere, project]);
    if (whereKey !== shownWhere) {
      shownWhere = whereKey;
      where.replaceChildren(...(computer ? ['On ', computer.hostname, ' ', computerBadge(computer, { running: runningHere })] : []),
        ...(project ? [h('span', { class: 'project' }, ` · ${project}`)] : []));
    }
    const newest = messages.filter((m) => m.role === 'assistant').pop();
    if (newest && document.visibilityState !== 'hidden') app.markSeen(conversationId, newest.id);
    showMessages(messages, computer);
  };

  // The messages in reading order (each answer under its prompt, a running prompt's answer
  // forming there), each node kept while its message is unchanged.
  const showMessages = (messages, computer) => {
    const stayAtEnd = atEnd;
    const ordered = inReadingOrder(messages);
    if (!rendered.size && ordered.length > FIRST_SHOWN) olderHidden = ordered.length - FIRST_SHOWN;
    const from = Math.min(olderHidden, ordered.length);
    const answerFor = answersByPrompt(messages);
    const promptOf = new Map();
    const byId = new Map(messages.map((m) => [m.id, m]));
    for (const [p, a] of answerFor) promptOf.set(a.id, byId.get(p));
    const items = [];
    let earlierRuns = false;
    ordered.forEach((m, rank) => {
      if (m.role === 'assistant') {
        const prompt = promptOf.get(m.id) || null;
        const turn = prompt && m.prompt === prompt.id;
        items.push({ id: turn ? `turn:${prompt.id}` : m.id, kind: 'answer', m, prompt, rank });
        return;
      }
      const waitingTurn = m.role === 'user' && m.status === PENDING && !m.claimedBy && earlierRuns;
      items.push({ id: m.id, kind: 'prompt', m, waitingTurn, rank });
      if (m.role === 'user' && isRunning(m)) {
        earlierRuns = true;
        if (taken(m) && !answerFor.has(m.id)) items.push({ id: `turn:${m.id}`, kind: 'live', m, rank });
      }
    });
    const wanted = [];
    const growing = [];
    for (const item of items) {
      if (item.rank < from) continue;
      const { m } = item;
      let key;
      if (item.kind === 'prompt') {
        key = JSON.stringify(['prompt', m.role, m.text, attachmentsKey(m.attachments), m.status, m.cancel, m.claimedBy, m.progress && m.progress.step, m.approvals,
          computer && computer.hostname, computer && computer.gone, item.waitingTurn]);
      } else if (item.kind === 'live') {
        // Its text grows in place (growLiveAnswer); only how the run goes redraws the bubble.
        key = JSON.stringify(['live', m.status, m.cancel, m.claimedBy, computer && computer.hostname]);
        growing.push(m);
      } else {
        key = JSON.stringify(['answer', m.id, m.text, m.changes, m.status, item.prompt && item.prompt.id, item.prompt && item.prompt.cancel]);
      }
      let entry = rendered.get(item.id);
      if (!entry || entry.key !== key) {
        let node;
        if (item.kind === 'prompt') node = promptNode(m, item.rank, computer, item.waitingTurn);
        else {
          // An answer's bubble is kept from its live form: the answer appears where the text was.
          const kept = entry && entry.node.classList.contains('assistant') ? entry.node : h('li', {});
          node = item.kind === 'live' ? liveAnswerNode(kept, m, computer) : answerNode(kept, m, item.prompt, item.rank);
          node.dataset.answers = item.prompt ? item.prompt.id : item.kind === 'live' ? m.id : '';
          if (!node.dataset.answers) delete node.dataset.answers;
        }
        entry = { key, node };
        rendered.set(item.id, entry);
      }
      wanted.push(entry.node);
    }
    // Prompts kept on the device for want of a connection, after everything the database holds.
    const waiting = app.outbox ? app.outbox.waiting(conversationId).filter((e) => !byId.has(e.id)) : [];
    for (const e of waiting) {
      const item = { id: `waiting:${e.id}`, kind: 'waiting' };
      let entry = rendered.get(item.id);
      if (!entry) {
        entry = { key: 'waiting', node: waitingNode(e) };
        rendered.set(item.id, entry);
      }
      items.push(item);
      wanted.push(entry.node);
    }
    const ids = new Set(items.map((i) => i.id));
    for (const k of [...rendered.keys()]) if (!ids.has(k)) rendered.delete(k);
    const messageIds = new Set(messages.map((m) => m.id));
    for (const k of [...approvalCards.keys()]) if (!messageIds.has(k.split('/')[0])) approvalCards.delete(k);
    for (const m of growing) growLiveAnswer(m);
    const live = new Set(growing.map((m) => m.id));
    for (const k of [...liveAnswers.keys()]) if (!live.has(k)) liveAnswers.delete(k);
    // Only nodes that moved or changed are touched, so copy buttons and selections survive.
    wanted.forEach((node, i) => {
      if (list.children[i] !== node) list.insertBefore(node, list.children[i] || null);
    });
    while (list.children.length > wanted.length) list.lastElementChild.remove();
    if (!targetShown) showTarget();
    else if (stayAtEnd && wanted.length) keepAtEnd(); // nothing to scroll to yet: no layout forced
    if (from > 0) showOlder();
  };

  // A prompt not written yet: its text, and that it waits for the connection.
  const waitingNode = (e) => h('li', { class: 'message user waiting-connection', dataset: { message: e.id } }, who('You'), promptText(e.text),
    h('div', { class: 'progress' }, h('div', { class: 'progress-head' }, h('span', { class: 'progress-label' }, WAITING_FOR_CONNECTION))));

  // The request (or message) a notification led to, in the middle of the screen once it is drawn;
  // the page then stays there rather than following the conversation's end.
  const showTarget = () => {
    const message = list.querySelector(`li.message[data-message="${CSS.escape(target.message)}"]`);
    if (!message) return;
    const node = (target.request && message.querySelector(`li.approval[data-approval="${CSS.escape(target.request)}"]`)) || message;
    targetShown = true;
    atEnd = false;
    node.classList.add('target');
    requestAnimationFrame(() => {
      if (!disposed) node.scrollIntoView({ block: 'center', behavior: 'auto' });
    });
  };

  return {
    root,
    update,
    head: heading,
    back: true,
    // Back at this screen from the one it opened: where the person was, not the newest message.
    restoreScroll: (top) => {
      atEnd = false;
      // Held there until the person moves the page themselves: on a slow phone the answers may
      // settle into Markdown (and grow) long after the screen came back, and each change would
      // otherwise be taken for a reason to follow the conversation's end.
      pinned = top;
      for (const type of UNPIN_EVENTS) window.addEventListener(type, unpin, { once: true, passive: true });
      scroller().scrollTo({ top, behavior: 'auto' });
      keepAtEnd(); // and again at the frame, after the first render's own scroll
    },
    focus: () => (id ? null : prompt.focus()),
    conversation: () => conversationId || '',
    dispose: () => {
      disposed = true;
      if (app.outbox) app.outbox.removeEventListener('refused', onRefused);
      window.removeEventListener('scroll', onScroll);
      for (const type of UNPIN_EVENTS) window.removeEventListener(type, unpin);
    },
  };
}

// A question's questions as read leniently: [{question, header, options: [{label, description}],
// multiSelect}], or null when they are not there to read.
function questionsOf(a) {
  let list;
  try {
    list = JSON.parse(a.questions);
  } catch {
    return null;
  }
  if (!Array.isArray(list)) return null;
  const text = (v) => (typeof v === 'string' ? v : '');
  return list.filter((q) => q && typeof q === 'object' && text(q.question)).map((q) => ({
    question: text(q.question), header: text(q.header), multiSelect: q.multiSelect === true,
    options: (Array.isArray(q.options) ? q.options : []).filter((o) => o && typeof o === 'object' && text(o.label))
      .map((o) => ({ label: text(o.label), description: text(o.description) })),
  }));
}

function decisionText(a) {
  if (a.decision === ALLOW && a.kind === KIND_PLAN) return a.then ? `Approved, then ${MODE_LABELS[a.then] || a.then}` : 'Approved';
  if (a.decision === ALLOW && a.kind === KIND_QUESTION) return 'Answered';
  if (a.decision === DENY && a.kind === KIND_PLAN) return a.message ? `Sent back: ${a.message}` : 'Sent back';
  if (a.decision === ALLOW) return 'Allowed';
  if (a.decision === DENY) return a.message ? `Denied: ${a.message}` : 'Denied';
  if (a.decision === TIMED_OUT) return 'Denied: no answer in time (timeout)';
  if (a.decision === UNREADABLE) return `Decision ${UNREADABLE}`;
  if (a.decision) return `Decision: ${a.decision}`;
  return 'Not decided: the run ended';
}
