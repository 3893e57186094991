// What the views show, derived from the branch copy. Everything in it is untrusted data: only
// strings and numbers of the expected kinds are taken (the schema's readers).
import {
  APPROVALS, ATTACHMENTS, ATTACHMENT_META, ATTACHMENT_THUMB, BUSY, CHANGES, COMPUTERS, FEATURE_ATTACHMENTS, HEARTBEAT, IDLE,
  PENDING, PERMISSIONS, PROCESSING, ROLE_ASSISTANT, ROLE_USER, STOPPED, MESSAGES, hasFeature, limitOf, obj, str, permissionsOf, readEfforts, readModels, readApproval, readConversation, readConversationProject, readHeartbeat, readMessage,
  readPresence, readProjects,
} from '../../schema/branch_schema.cjs';

export const GONE_AFTER_MS = 90_000;

// Push keys sort by creation time in plain code-unit order (not the locale's).
const byKey = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// `seen` remembers, per computer, when this page last saw its heartbeat change, so a phone
// whose clock is off still notices a computer that stopped beating.
export function computersOf(tree, now = Date.now(), seen = new Map()) {
  const root = obj(tree) || {};
  const list = [];
  const computers = obj(root[COMPUTERS]);
  if (computers) {
    for (const [id, raw] of Object.entries(computers)) {
      const c = readPresence(raw);
      if (c) {
        list.push({
          id, hostname: c.hostname || id, status: c.status, version: c.version, lastSeen: c.lastSeen,
          projects: readProjects(raw), permissions: permissionsOf(obj(raw)[PERMISSIONS]),
          limit: limitOf(obj(raw)[PERMISSIONS]), models: readModels(raw), efforts: readEfforts(raw),
          attachments: hasFeature(raw, FEATURE_ATTACHMENTS),
        });
      }
    }
  }
  const beat = readHeartbeat(root[HEARTBEAT]);
  if (list.length === 0 && beat) {
    list.push({ id: '', hostname: beat.hostname || 'Computer', status: beat.status, version: '', lastSeen: beat.lastSeen, projects: [], permissions: permissionsOf(null), limit: limitOf(null), models: [], efforts: [], attachments: false });
  }
  for (const c of list) {
    const key = c.id || '_heartbeat';
    const prior = seen.get(key);
    if (!prior || prior.lastSeen !== c.lastSeen) seen.set(key, { lastSeen: c.lastSeen, at: now });
    const seenAt = seen.get(key).at;
    const byClock = c.lastSeen === null ? Infinity : now - c.lastSeen;
    const byWatch = prior ? now - seenAt : Infinity;
    c.gone = Math.min(byClock, byWatch) > GONE_AFTER_MS;
    if (![IDLE, BUSY, STOPPED].includes(c.status)) c.status = 'unknown';
    c.shown = c.gone ? 'gone' : c.status;
  }
  list.sort((a, b) => byKey(a.hostname.toLowerCase(), b.hostname.toLowerCase()));
  return list;
}

// A prompt runs while it is pending or processing. Any other status ("done", "error") means its
// run has ended, whatever other fields the record still carries (a cancel mark, a progress the
// relay left behind).
export const isRunning = (m) => m.status === PENDING || m.status === PROCESSING;

export function messagesOf(conversation) {
  const messages = obj(obj(conversation) && conversation[MESSAGES]);
  if (!messages) return [];
  return Object.keys(messages)
    .sort(byKey)
    .map((id) => ({ id, m: readMessage(messages[id]) }))
    .filter(({ m }) => m)
    .map(({ id, m }) => ({
      approvals: approvalsOf(messages[id]),
      id,
      role: m.role === ROLE_ASSISTANT ? 'assistant' : m.role === ROLE_USER ? 'user' : 'other',
      text: m.text,
      status: m.status,
      timestamp: m.timestamp,
      cancel: m.cancel,
      claimedBy: m.claimedBy,
      progress: m.progress,
      prompt: m.prompt, // an answer's: the key of the prompt it answers ('' for older answers)
      mode: m.mode, // an answer's: how it ran
      model: m.model,
      changes: str(obj(messages[id])[CHANGES]), // an answer's: what its run changed (JSON text)
      attachments: attachmentsOf(conversation, id),
    }));
}

// A prompt's attachments as the shown tree has them: [{key, meta (JSON text), thumb}] in order.
function attachmentsOf(conversation, id) {
  const list = obj(obj(conversation[ATTACHMENTS])?.[id]);
  if (!list) return [];
  return Object.keys(list).filter((k) => /^a[0-9]$/.test(k)).sort()
    .map((key) => ({ key, meta: str(obj(list[key])?.[ATTACHMENT_META]), thumb: str(obj(list[key])?.[ATTACHMENT_THUMB]) }));
}

// The messages as they read: each answer directly after the prompt it names, even when later
// prompts were written before it (they wait for the one that runs). Answers that name no prompt
// here (written before answers named theirs) keep their place in key order.
export function inReadingOrder(messages) {
  const prompts = new Set(messages.filter((m) => m.role === 'user').map((m) => m.id));
  const placed = (m) => m.role === 'assistant' && prompts.has(m.prompt);
  const answers = new Map(); // prompt id -> the answers naming it, in key order
  for (const m of messages) {
    if (!placed(m)) continue;
    if (!answers.has(m.prompt)) answers.set(m.prompt, []);
    answers.get(m.prompt).push(m);
  }
  const out = [];
  for (const m of messages) {
    if (placed(m)) continue;
    out.push(m);
    if (m.role === 'user' && answers.has(m.id)) out.push(...answers.get(m.id));
  }
  return out;
}

// The answer a prompt has, when one names it; else the one key order pairs it with (the oldest
// answered prompt without a named answer takes the next unnamed answer), as the relay answered
// before answers named their prompts. {prompt id -> answer}.
export function answersByPrompt(messages) {
  const named = new Map();
  for (const m of messages) if (m.role === 'assistant' && m.prompt && !named.has(m.prompt)) named.set(m.prompt, m);
  const out = new Map();
  const waiting = [];
  for (const m of messages) {
    if (m.role === 'user') {
      if (named.has(m.id)) out.set(m.id, named.get(m.id));
      else if (!isRunning(m)) waiting.push(m.id);
    } else if (m.role === 'assistant' && !m.prompt && waiting.length) {
      out.set(waiting.shift(), m);
    }
  }
  return out;
}

// A prompt's tool uses that asked for a decision, in the order asked: [{id, tool, details,
// requested, decision, message}].
function approvalsOf(raw) {
  const all = obj(obj(raw) && raw[APPROVALS]);
  if (!all) return [];
  return Object.keys(all)
    .map((id) => ({ id, ...readApproval(all[id]) }))
    .filter((a) => a.tool !== undefined)
    .sort((a, b) => (a.requested ?? 0) - (b.requested ?? 0) || byKey(a.id, b.id));
}

export function conversationsOf(tree) {
  const root = obj(tree) || {};
  const list = [];
  for (const [id, raw] of Object.entries(root)) {
    const c = obj(raw);
    if (!c || !obj(c[MESSAGES])) continue;
    const conversation = readConversation(c);
    const messages = messagesOf(c);
    if (messages.length === 0) continue;
    const first = messages.find((m) => m.role === 'user') || messages[0];
    let last = conversation.createdAt || 0;
    for (const m of messages) if (m.timestamp !== null && m.timestamp > last) last = m.timestamp;
    const answers = messages.filter((m) => m.role === 'assistant');
    list.push({
      id,
      title: titleOf(first.text),
      newestAnswer: answers.length ? answers.reduce((a, b) => (byKey(a.id, b.id) < 0 ? b : a)).id : '',
      computer: conversation.computer,
      project: readConversationProject(c),
      lastActivity: last,
      count: messages.length,
      running: messages.some((m) => m.role === 'user' && isRunning(m)),
      // A tool use of a running prompt waits for the person's decision.
      asking: messages.some((m) => m.role === 'user' && isRunning(m) && m.approvals.some((a) => !a.decision)),
    });
  }
  list.sort((a, b) => b.lastActivity - a.lastActivity || byKey(b.id, a.id));
  return list;
}

export function titleOf(text) {
  const line = text.trim().split('\n', 1)[0].trim();
  if (!line) return 'Untitled';
  return line.length > 90 ? `${line.slice(0, 88)}…` : line;
}

// A conversation's project by the name its computer publishes, else its id; '' for none.
export function projectNameOf(conversation, computer) {
  const id = conversation && readConversationProject(conversation);
  if (!id) return '';
  const known = computer && computer.projects.find((p) => p.id === id);
  return known ? known.name : id;
}

// The computer a conversation lives on, by id; else (one heartbeat only) the only one there is.
export function computerFor(conversation, computers) {
  if (conversation && conversation.computer) return computers.find((c) => c.id === conversation.computer) || null;
  return computers.length === 1 ? computers[0] : null;
}
