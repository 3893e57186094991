// One conversation: its messages in order, the running prompt's progress, and the prompt box.
// `id` is null for a conversation not written yet (the first send creates it).
import {
  ALLOW, ASK, DENY, ERROR, KIND_PLAN, KIND_QUESTION, MODE_LABELS, PROCESSING, SKIP, TIMED_OUT, modesWithin, shownProgressText,
} from '../../../schema/branch_schema.cjs';
import { h, relativeTime, uniqueId } from '../dom.js';
import { UNREADABLE } from '../texts.js';
import { renderMarkdown } from '../markdown.js';
import { computerFor, computersOf, isRunning, messagesOf, projectNameOf, titleOf } from '../model.js';
import { yieldToPage } from '../tasks.js';
import { computerBadge } from './home.js';

// A long conversation opens with its newest messages; the older ones follow in slices above them.
const FIRST_SHOWN = 20;
const OLDER_SLICE = 40;

export function conversationView(app, id) {
  let conversationId = id;
  const rendered = new Map(); // message id -> {key, node}: unchanged messages are not re-rendered
  const liveTexts = new Map(); // running prompt's id -> {box, shown}: its text so far, grown in place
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
    if (!conversationId) return;
    try {
      await app.branch.setMode(conversationId, modePicker.value);
    } catch (err) {
      error.textContent = err.message;
    }
  });
  const promptId = uniqueId('prompt');
  const prompt = h('textarea', { id: promptId, name: 'prompt', rows: 2, required: true, enterKeyHint: 'send', placeholder: 'Ask your computer…' });
  const send = h('button', { type: 'submit', class: 'primary send' }, 'Send');
  const error = h('p', { class: 'error', role: 'alert' });
  const form = h('form', { class: 'composer', novalidate: true },
    pickerRow, projectRow, id ? null : askRow, modeRow, id ? null : modelRow,
    h('label', { for: promptId, class: 'visually-hidden' }, 'Prompt'),
    h('div', { class: 'composer-row' }, prompt, send), error);
  const root = h('main', { id: 'main', class: 'conversation' },
    h('div', { class: 'conversation-head' }, heading, where), list, form);

  prompt.addEventListener('keydown', (e) => {
    // Ctrl/Cmd+Enter sends from a keyboard; Enter alone is a new line (phones have no Shift).
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      form.requestSubmit();
    }
  });
  // The on-screen keyboard shrinks the view: keep the newest message in sight.
  prompt.addEventListener('focus', () => setTimeout(() => scrollToEnd(false), 300));

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = prompt.value;
    if (!text.trim()) {
      error.textContent = 'Write a prompt first.';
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
      if (conversationId) {
        await app.branch.sendPrompt(conversationId, text);
      } else {
        const project = chosenProjects.length === 1 ? chosenProjects[0].id : projectPicker.value;
        // A project belongs to one computer: the conversation names both.
        const computer = picker.value || (project && computersOf(lastTree, Date.now(), app.seen).find((c) => c.projects.some((p) => p.id === project))?.id);
        const run = { mode: modePicker.value || undefined, model: modelPicker.value || undefined, effort: effortPicker.value || undefined };
        conversationId = await app.branch.startConversation(text, computer || undefined, project || undefined, ask.checked ? ASK : undefined, run);
        history.replaceState(null, '', `#/c/${encodeURIComponent(conversationId)}`);
        pickerRow.hidden = true;
        projectRow.hidden = true;
        askRow.remove();
        modelRow.remove();
      }
      prompt.value = '';
      app.live.nudge();
    } catch (err) {
      error.textContent = err.message;
    } finally {
      send.disabled = false;
    }
  });

  let atEnd = true;
  const scroller = () => document.scrollingElement || document.documentElement;
  const scrollToEnd = (smooth) => {
    scroller().scrollTo({ top: scroller().scrollHeight, behavior: smooth ? 'smooth' : 'auto' });
  };
  const onScroll = () => {
    const s = scroller();
    atEnd = s.scrollHeight - s.scrollTop - s.clientHeight < 120;
  };
  window.addEventListener('scroll', onScroll, { passive: true });

  let scrollQueued = false;
  const keepAtEnd = () => {
    // At the next frame, once every change before it is made (a message added, or one that became
    // Markdown and changed height): the layout the scroll needs is the one that frame does anyway,
    // in the frame's own task rather than in the one that changed the page.
    if (!atEnd || scrollQueued) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      if (!disposed) scrollToEnd(false);
    });
  };
  const markdown = (text, rank) => renderMarkdown(text, { rank, onFill: keepAtEnd });

  const messageNode = (m, rank, conversationComputer) => {
    const when = m.timestamp ? h('time', { dateTime: new Date(m.timestamp).toISOString() }, relativeTime(m.timestamp)) : null;
    if (m.role === 'assistant') {
      return h('li', { class: `message assistant${m.status === ERROR ? ' failed' : ''}`, dataset: { message: m.id } },
        h('span', { class: 'who' }, m.status === ERROR ? 'Error' : 'Answer', when ? ' · ' : '', when),
        m.status === ERROR ? h('pre', { class: 'error-text' }, m.text) : markdown(m.text, rank),
        m.mode || m.model ? h('p', { class: 'how-it-ran' }, [MODE_LABELS[m.mode] || '', m.model].filter(Boolean).join(' · ')) : null);
    }
    const node = h('li', { class: 'message user', dataset: { message: m.id } },
      h('span', { class: 'who' }, 'You', when ? ' · ' : '', when),
      h('div', { class: 'prompt-text' }, m.text));
    if (m.approvals.length) node.append(h('ul', { class: 'approvals', 'aria-label': 'Tool uses' }, m.approvals.map((a) => approvalCard(m, a, rank, conversationComputer))));
    if (isRunning(m)) node.append(runningPanel(m, rank, conversationComputer));
    else if (m.cancel) node.append(stoppedNote());
    return node;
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
          await app.branch.setMode(conversationId, extra.then);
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

  const runningPanel = (m, rank, computer) => {
    const host = (m.claimedBy && m.claimedBy.host) || (computer && computer.hostname) || '';
    let label;
    if (m.cancel) label = 'Stopping…';
    else if (m.status === PROCESSING || m.claimedBy) label = host ? `Running on ${host}` : 'Running';
    else label = host ? `Waiting for ${host}` : 'Waiting for a computer';
    const panel = h('div', { class: 'progress', role: 'status' },
      h('div', { class: 'progress-head' },
        h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { class: 'progress-label' }, label)));
    if (m.progress && m.progress.step) panel.append(h('p', { class: 'step' }, m.progress.step));
    if (m.progress && m.progress.live !== null) panel.append(liveText(m.id).box);
    else if (m.progress && m.progress.text) panel.append(h('div', { class: 'so-far' }, markdown(m.progress.text, rank)));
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

  // The text so far of a relay that writes it in chunks: plain text that only grows, one box per
  // prompt kept across re-renders of its panel, so each frame appends the new part (one layout)
  // instead of drawing the whole text again. The answer, once there, is drawn as Markdown.
  const liveText = (messageId) => {
    let entry = liveTexts.get(messageId);
    if (!entry) {
      const text = document.createTextNode('');
      // Not read out piece by piece as it grows (the list is a live region): the answer is, once there.
      entry = { box: h('div', { class: 'so-far live', 'aria-live': 'off' }, h('div', { class: 'markdown' }, h('p', { class: 'plain-text' }, text))), text, shown: '' };
      liveTexts.set(messageId, entry);
    }
    return entry;
  };
  const growLiveText = (messageId, now) => {
    const entry = liveText(messageId);
    if (now === entry.shown) return;
    if (now.startsWith(entry.shown)) entry.text.appendData(now.slice(entry.shown.length));
    else entry.text.data = now;
    entry.shown = now;
    keepAtEnd(); // the box is as tall as its text (no scroller of its own): the page follows it
  };

  let shownOptions = '';
  picker.addEventListener('change', () => update(lastTree)); // its projects follow the computer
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
    if (!conversationId) {
      // Choosing a computer matters only when there are several.
      const choosable = computers.filter((c) => c.id);
      pickerRow.hidden = choosable.length < 2;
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
      const target = choosable.find((c) => c.id === picker.value) || (computers.length === 1 ? computers[0] : null);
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
    if (!modeTouched) {
      const c = conversation || {};
      const mode = typeof c.mode === 'string' ? c.mode : c.permissions === ASK ? ASK : SKIP;
      offerModes(computer ? computer.limit : SKIP, mode);
    }
    const first = messages.find((m) => m.role === 'user');
    heading.textContent = first ? titleOf(first.text) : 'Conversation';
    const project = projectNameOf(conversation, computer);
    where.replaceChildren(...(computer ? ['On ', computer.hostname, ' ', computerBadge(computer)] : []),
      ...(project ? [h('span', { class: 'project' }, ` · ${project}`)] : []));
    const stayAtEnd = atEnd;
    if (!rendered.size && messages.length > FIRST_SHOWN) olderHidden = messages.length - FIRST_SHOWN;
    const from = Math.min(olderHidden, messages.length);
    const wanted = [];
    messages.forEach((m, rank) => {
      if (rank < from) return;
      // Live text grows in its own box (growLiveText); only whether there is any redraws the panel.
      const progress = m.progress && m.progress.live !== null ? { ...m.progress, live: '', text: '', updated: null } : m.progress;
      const key = JSON.stringify([m.role, m.text, m.status, m.cancel, m.claimedBy, progress, m.approvals, computer && computer.hostname]);
      let entry = rendered.get(m.id);
      if (!entry || entry.key !== key) {
        entry = { key, node: messageNode(m, rank, computer) };
        rendered.set(m.id, entry);
      }
      wanted.push(entry.node);
    });
    const ids = new Set(messages.map((m) => m.id));
    for (const k of [...rendered.keys()]) if (!ids.has(k)) rendered.delete(k);
    for (const k of [...approvalCards.keys()]) if (!ids.has(k.split('/')[0])) approvalCards.delete(k);
    const growing = new Set();
    messages.forEach((m, rank) => {
      if (rank < from || m.role !== 'user' || !isRunning(m) || !m.progress || m.progress.live === null) return;
      growing.add(m.id);
      growLiveText(m.id, shownProgressText(m.progress));
    });
    for (const k of [...liveTexts.keys()]) if (!growing.has(k)) liveTexts.delete(k);
    // Only nodes that moved or changed are touched, so copy buttons and selections survive.
    wanted.forEach((node, i) => {
      if (list.children[i] !== node) list.insertBefore(node, list.children[i] || null);
    });
    while (list.children.length > wanted.length) list.lastElementChild.remove();
    if (stayAtEnd && wanted.length) keepAtEnd(); // nothing to scroll to yet: no layout forced
    if (from > 0) showOlder();
  };

  return {
    root,
    update,
    back: true,
    focus: () => (id ? null : prompt.focus()),
    dispose: () => {
      disposed = true;
      window.removeEventListener('scroll', onScroll);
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
