'use strict';
// Every name of the user's branch /sessions/{uid} in one place, for the web app (bundled by
// esbuild) and the database stand-in (plain node): the nodes, the fields of each record, the
// values of their statuses, and the builders and readers of each record. The same names live in
// src/platform/branch_schema.hpp for the C++ programs; tests/contract/branch_records.json holds
// both sides to the same records. CommonJS, so node's require() and esbuild's import both take it.

// Nodes. The branch of a user is /sessions/{uid}.
exports.SESSIONS = 'sessions';
exports.HEARTBEAT = '_heartbeat';
exports.COMPUTERS = '_computers';
exports.MESSAGES = 'messages';
exports.DEVICES = '_devices'; // one record per phone or browser that takes notifications
exports.VAPID = '_vapid'; // the account's one key for signing push messages

// A conversation's fields.
exports.CREATED_AT = 'createdAt';
exports.COMPUTER = 'computer';
exports.PROJECT = 'project'; // the id of the computer's project it runs in
// A conversation's and a prompt's: what decides how and where it runs, one JSON text (sealed with
// encryption on; src/crypto/prompt_settings.hpp).
exports.SETTINGS = 'settings';
// The CLI session made at the desk that the conversation continues (its id).
exports.SESSION = 'session';
exports.PERMISSIONS = 'permissions'; // a conversation's (ASK or SKIP, for older peers) and a presence record's (the limit)
// A conversation's mode: one of MODES; a presence record's PERMISSIONS is the loosest the computer runs.
exports.MODE = 'mode';
exports.MODEL = 'model'; // a conversation's and an answer's: '' = the CLI's default
exports.EFFORT = 'effort';
exports.MODELS = 'models'; // a presence record's: the names and levels a conversation may choose from
exports.EFFORTS = 'efforts';

// A message's fields.
exports.ROLE = 'role';
exports.TEXT = 'text';
exports.STATUS = 'status';
exports.TIMESTAMP = 'timestamp';
exports.CLAIMED_BY = 'claimedBy';
exports.CANCEL = 'cancel';
exports.PROGRESS = 'progress';
exports.COST_USD = 'costUsd';
exports.DURATION_MS = 'durationMs';
exports.APPROVALS = 'approvals'; // a running prompt's tool uses waiting for a decision
// An answer's: the key of the prompt it answers (answers written before it existed lack it).
exports.ANSWER_PROMPT = 'prompt';
// An answer's: what its run changed, one JSON text (CHANGES_* below) sealed at (conversation,
// answer key, CHANGES) with encryption on; absent when the run changed nothing.
exports.CHANGES = 'changes';
// Inside the changes text: {git, files: [{path, from, kind, binary, added, removed, size}], more,
// added, removed}; outside git each file has its size now (-1: gone) and no line counts.
exports.CHANGES_GIT = 'git';
exports.CHANGES_FILES = 'files';
exports.CHANGES_MORE = 'more';
exports.CHANGES_ADDED = 'added';
exports.CHANGES_REMOVED = 'removed';
exports.CHANGE_PATH = 'path';
exports.CHANGE_FROM = 'from';
exports.CHANGE_KIND = 'kind';
exports.CHANGE_BINARY = 'binary';
exports.CHANGE_ADDED = 'added';
exports.CHANGE_REMOVED = 'removed';
exports.CHANGE_SIZE = 'size';
exports.CHANGE_KINDS = ['modified', 'added', 'deleted', 'renamed'];

// Inside an approval request (approvals/{id}).
exports.APPROVAL_KIND = 'kind'; // KIND_TOOL when absent, KIND_PLAN, KIND_QUESTION
exports.APPROVAL_TOOL = 'tool';
exports.APPROVAL_PLAN = 'plan'; // a plan's Markdown
exports.APPROVAL_QUESTIONS = 'questions'; // a question's JSON text: [{question, header, options, multiSelect}]
exports.DECISION_THEN = 'then'; // with a plan's allow: the mode that follows
exports.DECISION_ANSWERS = 'answers'; // with a question's allow: JSON text {question: label}
exports.APPROVAL_DETAILS = 'details';
exports.APPROVAL_REQUESTED = 'requested';
exports.DECISION = 'decision'; // written by a remote client: ALLOW or DENY
exports.DECISION_MESSAGE = 'message'; // with a denial, told to the model

// Inside a claim, a progress record, the heartbeat and a presence record.
exports.CLAIM_COMPUTER = 'computer';
exports.CLAIM_HOST = 'host';
exports.PROGRESS_TEXT = 'text';
exports.PROGRESS_STEP = 'step';
exports.PROGRESS_UPDATED = 'updated';
// The answer's text as it is written, in pieces that only ever add to it: {key: text}, keys from
// progressChunkKey in the order written. PROGRESS_TEXT stays for clients that read only it.
exports.PROGRESS_CHUNKS = 'chunks';
exports.HOSTNAME = 'hostname';
exports.LAST_HEARTBEAT = 'lastHeartbeat';
exports.UPTIME = 'uptime';
exports.VERSION = 'version';
exports.LAST_SEEN = 'lastSeen';
exports.PROJECTS = 'projects'; // a presence record's {id: {name}}
exports.PROJECT_NAME = 'name';

// Inside a device record (_devices/{id}). NAME and SUBSCRIPTION are texts (sealed when the account
// is encrypted); SUBSCRIPTION is the JSON text {endpoint, p256dh, auth}.
exports.DEVICE_NAME = 'name';
exports.DEVICE_NEEDS_ME = 'needsMe'; // approvals, plans, questions (on when absent)
exports.DEVICE_ANSWERS = 'answers'; // answers of long runs (on when absent)
exports.DEVICE_FAILURES = 'failures'; // failed or interrupted runs (off when absent)
exports.DEVICE_SUBSCRIPTION = 'subscription';
exports.DEVICE_UPDATED = 'updated';
exports.SUBSCRIPTION_ENDPOINT = 'endpoint';
exports.SUBSCRIPTION_P256DH = 'p256dh';
exports.SUBSCRIPTION_AUTH = 'auth';
// Inside the VAPID record: the public key (base64url, never sealed) and the private scalar as a
// text (base64url; sealed when the account is encrypted).
exports.VAPID_PUBLIC = 'publicKey';
exports.VAPID_PRIVATE = 'privateKey';
// A remote client's question about a computer's CLI sessions, at SESSION_REQUESTS/{id}, with the
// computer's answer inside it (see src/platform/branch_schema.hpp). The client removes the whole
// request once it has read the answer; the computer removes its requests older than
// SESSION_REQUEST_LIFETIME_MS.
exports.SESSION_REQUESTS = '_sessionRequests';
exports.REQUEST_COMPUTER = 'computer';
exports.REQUEST_KIND = 'kind'; // LIST_SESSIONS or SESSION_HISTORY
exports.REQUEST_PROJECT = 'project';
exports.REQUEST_SESSION = 'session';
exports.REQUEST_BEFORE = 'before';
exports.REQUESTED = 'requested';
exports.REQUEST_ANSWER = 'answer';
exports.LIST_SESSIONS = 'list';
exports.SESSION_HISTORY = 'history';
// A diff of one run's changes: CONVERSATION, MESSAGE (the answer's key) and FILE (one path of its
// changes, sealed at (SESSION_REQUESTS, id, REQUEST_FILE); absent: every file). Answered with
// ANSWER_DIFF (the unified text, sealed at "answer/diff") and ANSWER_CUT (true when cut short), or
// ANSWER_ERROR.
exports.RUN_DIFF = 'diff';
exports.REQUEST_CONVERSATION = 'conversation';
exports.REQUEST_MESSAGE = 'message';
exports.REQUEST_FILE = 'file';
exports.ANSWER_DIFF = 'diff';
exports.ANSWER_CUT = 'cut';
exports.SESSION_REQUEST_LIFETIME_MS = 10 * 60 * 1000;
// Inside an answer; titles, project names, texts and the error are sealed at
// "answer/sessions/<n>/title", "answer/sessions/<n>/projectName", "answer/turns/<n>/text" and
// "answer/error" (conversation SESSION_REQUESTS, message the request's id).
exports.ANSWER_SESSIONS = 'sessions';
exports.ANSWER_TURNS = 'turns';
exports.ANSWER_EARLIER = 'earlier';
exports.ANSWER_ERROR = 'error';
exports.ANSWERED = 'answered';
exports.SESSION_ID = 'id';
exports.SESSION_TITLE = 'title';
exports.SESSION_LAST_ACTIVITY = 'lastActivity';
exports.SESSION_PROMPTS = 'prompts';
exports.SESSION_PROJECT = 'project';
exports.SESSION_PROJECT_NAME = 'projectName';
exports.SESSION_CONVERSATION = 'conversation';
exports.SESSION_IN_USE = 'inUse';
exports.TURN_KIND = 'kind'; // TURN_PROMPT, TURN_ANSWER, TURN_TOOL
exports.TURN_TEXT = 'text';
exports.TURN_AT = 'at';
exports.TURN_PROMPT = 'prompt';
exports.TURN_ANSWER = 'answer';
exports.TURN_TOOL = 'tool';

// A prompt's attachments, at {conversation}/ATTACHMENTS/{prompt key}/{a0..a9}, written before the
// prompt's own record (see src/platform/branch_schema.hpp): ATTACHMENT_META one JSON text
// (attachmentMetaText) sealed at "attachments/<a>/meta"; ATTACHMENT_THUMB (pictures, optional) a
// "data:image/jpeg;base64,…" URL sealed at "attachments/<a>/thumb"; ATTACHMENT_CHUNKS {c000: …}
// each at most ATTACHMENT_CHUNK_BYTES of the file, the sealed bytes at "attachments/<a>/chunks/<key>"
// with encryption on, the unpadded base64url of the bytes without. The computer removes the chunks
// once the answer is written.
exports.ATTACHMENTS = 'attachments';
exports.ATTACHMENT_META = 'meta';
exports.ATTACHMENT_THUMB = 'thumb';
exports.ATTACHMENT_CHUNKS = 'chunks';
exports.META_NAME = 'name';
exports.META_TYPE = 'type';
exports.META_SIZE = 'size';
exports.META_SHA256 = 'sha256';
exports.META_CHUNKS = 'chunks';
exports.ATTACHMENT_CHUNK_BYTES = 256 * 1024;
exports.ATTACHMENTS_PER_PROMPT = 10;
exports.ATTACHMENT_BYTES_PER_PROMPT = 8 * 1024 * 1024; // all of a prompt's files
exports.ATTACHMENT_THUMB_CHARS = 24 * 1024;
// A presence record's: what its computer's relay takes; attach only for one with attachments true.
exports.FEATURES = 'features';
exports.FEATURE_ATTACHMENTS = 'attachments';
exports.FEATURE_CHANGES = 'changes';
exports.ATTACHMENTS_TOO_OLD = "This computer's Farwick is too old to take attachments; update it first.";
// A prompt's settings: how many attachments it has ("3"; absent for none), and the role that says
// so, which a relay that knows no attachments refuses without running anything.
exports.SETTINGS_ATTACHMENTS = 'attachments';
exports.SETTINGS_ROLE_ATTACHED = 'user-with-attachments';

// Values.
exports.ROLE_USER = 'user';
exports.ROLE_ASSISTANT = 'assistant';
exports.PENDING = 'pending';
exports.PROCESSING = 'processing';
exports.DONE = 'done';
exports.ERROR = 'error';
exports.IDLE = 'idle';
exports.BUSY = 'busy';
exports.STOPPED = 'stopped';
exports.ASK = 'ask';
exports.SKIP = 'skip';
exports.ALLOW = 'allow';
exports.DENY = 'deny';
exports.TIMED_OUT = 'timeout'; // recorded by the relay when no decision came
exports.KIND_TOOL = 'tool';
exports.KIND_PLAN = 'plan';
exports.KIND_QUESTION = 'question';
// Modes, strictest first: a computer's limit allows every mode up to itself.
exports.MODES = ['plan', 'ask', 'accept-edits', 'skip'];
exports.MODE_LABELS = { plan: 'Plan', ask: 'Ask', 'accept-edits': 'Accept edits', skip: 'Skip' };

const S = exports;

// Paths below the branch.
exports.paths = {
  branch: () => [],
  heartbeat: () => [S.HEARTBEAT],
  conversation: (c) => [c],
  conversationComputer: (c) => [c, S.COMPUTER],
  conversationProject: (c) => [c, S.PROJECT],
  messages: (c) => [c, S.MESSAGES],
  message: (c, m) => [c, S.MESSAGES, m],
  messageField: (c, m, field) => [c, S.MESSAGES, m, field],
  progressChunks: (c, m) => [c, S.MESSAGES, m, S.PROGRESS, S.PROGRESS_CHUNKS],
  progressChunk: (c, m, n) => [c, S.MESSAGES, m, S.PROGRESS, S.PROGRESS_CHUNKS, progressChunkKey(n)],
  conversationPermissions: (c) => [c, S.PERMISSIONS],
  conversationSettings: (c) => [c, S.SETTINGS],
  approvals: (c, m) => [c, S.MESSAGES, m, S.APPROVALS],
  approval: (c, m, id) => [c, S.MESSAGES, m, S.APPROVALS, id],
  devices: () => [S.DEVICES],
  device: (id) => [S.DEVICES, id],
  vapid: () => [S.VAPID],
  conversationSession: (c) => [c, S.SESSION],
  sessionRequests: () => [S.SESSION_REQUESTS],
  sessionRequest: (id) => [S.SESSION_REQUESTS, id],
  sessionRequestAnswer: (id) => [S.SESSION_REQUESTS, id, S.REQUEST_ANSWER],
  conversationAttachments: (c) => [c, S.ATTACHMENTS],
  promptAttachments: (c, m) => [c, S.ATTACHMENTS, m],
  attachment: (c, m, a) => [c, S.ATTACHMENTS, m, a],
  attachmentChunks: (c, m, a) => [c, S.ATTACHMENTS, m, a, S.ATTACHMENT_CHUNKS],
};
// "a0" .. "a9": never bare numbers, which the database would turn into an array.
exports.attachmentKey = (n) => `a${n}`;
// "c000", "c001", …, in order as plain strings.
exports.attachmentChunkKey = (n) => `c${String(n).padStart(3, '0')}`;
// The places of an attachment's texts and bytes inside its prompt (BranchTexts' fields).
exports.attachmentMetaField = (a) => `${S.ATTACHMENTS}/${a}/${S.ATTACHMENT_META}`;
exports.attachmentThumbField = (a) => `${S.ATTACHMENTS}/${a}/${S.ATTACHMENT_THUMB}`;
exports.attachmentChunkField = (a, chunkKey) => `${S.ATTACHMENTS}/${a}/${S.ATTACHMENT_CHUNKS}/${chunkKey}`;
// "c000000", "c000001", …: never read as an array index, and in order as plain strings.
function progressChunkKey(n) {
  return `c${String(n).padStart(6, '0')}`;
}
exports.progressChunkKey = progressChunkKey;
exports.presenceKey = (id) => `${S.COMPUTERS}/${id}`;

// The database's own clock, filled in when the write arrives.
const serverTime = () => ({ '.sv': 'timestamp' });
exports.serverTime = serverTime;

// Builders: each gives the record as it is written.
exports.conversationRecord = (computer, project, permissions, { mode, model, effort } = {}) => {
  const record = { [S.CREATED_AT]: serverTime() };
  if (computer) record[S.COMPUTER] = computer;
  if (project) record[S.PROJECT] = project;
  if (permissions === S.ASK) record[S.PERMISSIONS] = S.ASK; // stricter only: skip is the default
  if (mode) record[S.MODE] = mode;
  if (model) record[S.MODEL] = model;
  if (effort) record[S.EFFORT] = effort;
  return record;
};
exports.promptRecord = (text) => ({ [S.ROLE]: S.ROLE_USER, [S.STATUS]: S.PENDING, [S.TEXT]: text, [S.TIMESTAMP]: serverTime() });
exports.answerRecord = ({ text, error = false, costUsd, durationMs, prompt, mode, model, changes }) => {
  const record = { [S.ROLE]: S.ROLE_ASSISTANT, [S.TEXT]: text, [S.STATUS]: error ? S.ERROR : S.DONE };
  if (typeof costUsd === 'number') record[S.COST_USD] = costUsd;
  if (typeof durationMs === 'number') record[S.DURATION_MS] = durationMs;
  if (typeof prompt === 'string' && prompt) record[S.ANSWER_PROMPT] = prompt;
  if (mode) record[S.MODE] = mode;
  if (model) record[S.MODEL] = model;
  if (typeof changes === 'string' && changes) record[S.CHANGES] = changes;
  record[S.TIMESTAMP] = serverTime();
  return record;
};
exports.claimRecord = (computer, host) => ({ [S.CLAIM_COMPUTER]: computer, [S.CLAIM_HOST]: host });
exports.progressRecord = (text, step) => ({ [S.PROGRESS_TEXT]: text, [S.PROGRESS_STEP]: step, [S.PROGRESS_UPDATED]: serverTime() });
exports.cancelRecord = () => true;
exports.approvalRecord = (tool, details, kind = S.KIND_TOOL, body = null) => {
  const record = {};
  if (kind !== S.KIND_TOOL) record[S.APPROVAL_KIND] = kind;
  record[S.APPROVAL_TOOL] = tool;
  record[S.APPROVAL_DETAILS] = details;
  if (kind === S.KIND_PLAN) record[S.APPROVAL_PLAN] = body;
  if (kind === S.KIND_QUESTION) record[S.APPROVAL_QUESTIONS] = body;
  record[S.APPROVAL_REQUESTED] = serverTime();
  return record;
};
exports.decisionRecord = (allow, message) => {
  const record = { [S.DECISION]: allow ? S.ALLOW : S.DENY };
  if (!allow && message) record[S.DECISION_MESSAGE] = message;
  return record;
};
exports.deviceRecord = (name, { needsMe = true, answers = true, failures = false } = {}, subscription) => ({
  [S.DEVICE_NAME]: name, [S.DEVICE_NEEDS_ME]: needsMe, [S.DEVICE_ANSWERS]: answers, [S.DEVICE_FAILURES]: failures,
  [S.DEVICE_SUBSCRIPTION]: subscription, [S.DEVICE_UPDATED]: serverTime(),
});
exports.subscriptionText = (endpoint, p256dh, auth) =>
  JSON.stringify({ [S.SUBSCRIPTION_ENDPOINT]: endpoint, [S.SUBSCRIPTION_P256DH]: p256dh, [S.SUBSCRIPTION_AUTH]: auth });
exports.vapidRecordOf = (publicKey, privateKey) => ({ [S.VAPID_PUBLIC]: publicKey, [S.VAPID_PRIVATE]: privateKey });
exports.sessionListRequest = (computer, project) => {
  const record = { [S.REQUEST_COMPUTER]: computer, [S.REQUEST_KIND]: S.LIST_SESSIONS };
  if (project) record[S.REQUEST_PROJECT] = project;
  record[S.REQUESTED] = serverTime();
  return record;
};
exports.sessionHistoryRequest = (computer, project, session, before) => {
  const record = { [S.REQUEST_COMPUTER]: computer, [S.REQUEST_KIND]: S.SESSION_HISTORY };
  if (project) record[S.REQUEST_PROJECT] = project;
  record[S.REQUEST_SESSION] = session;
  if (Number.isInteger(before)) record[S.REQUEST_BEFORE] = before;
  record[S.REQUESTED] = serverTime();
  return record;
};
exports.runDiffRequest = (computer, conversation, message, file) => {
  const record = { [S.REQUEST_COMPUTER]: computer, [S.REQUEST_KIND]: S.RUN_DIFF, [S.REQUEST_CONVERSATION]: conversation,
    [S.REQUEST_MESSAGE]: message };
  if (file) record[S.REQUEST_FILE] = file;
  record[S.REQUESTED] = serverTime();
  return record;
};
// The changes text of a run: {git, files, more, added, removed} as the computer writes it.
exports.changesText = ({ git = false, files = [], more = 0, added = 0, removed = 0 }) => JSON.stringify({
  [S.CHANGES_GIT]: git,
  [S.CHANGES_FILES]: files.map((f) => {
    const entry = { [S.CHANGE_PATH]: f.path };
    if (f.kind === 'renamed') entry[S.CHANGE_FROM] = f.from;
    entry[S.CHANGE_KIND] = f.kind;
    if (git) Object.assign(entry, { [S.CHANGE_BINARY]: f.binary, [S.CHANGE_ADDED]: f.added, [S.CHANGE_REMOVED]: f.removed });
    if (Number.isInteger(f.size)) entry[S.CHANGE_SIZE] = f.size;
    return entry;
  }),
  [S.CHANGES_MORE]: more,
  [S.CHANGES_ADDED]: added,
  [S.CHANGES_REMOVED]: removed,
});
exports.heartbeatRecord = exports.heartbeatRecord = ({ hostname, status, uptime }) => ({
  [S.HOSTNAME]: hostname, [S.LAST_HEARTBEAT]: serverTime(), [S.STATUS]: status, [S.UPTIME]: uptime,
});
exports.presenceFeatures = () => ({ [S.FEATURE_ATTACHMENTS]: true, [S.FEATURE_CHANGES]: true });
exports.presenceRecord = ({ status, hostname, version }) => ({
  [S.STATUS]: status, [S.HOSTNAME]: hostname, [S.VERSION]: version, [S.LAST_SEEN]: serverTime(),
  [S.FEATURES]: exports.presenceFeatures(),
});
// One attachment's description, the JSON text that is sealed at its meta place.
exports.attachmentMetaText = ({ name, type, size, sha256, chunks }) =>
  JSON.stringify({ [S.META_NAME]: name, [S.META_TYPE]: type, [S.META_SIZE]: size, [S.META_SHA256]: sha256, [S.META_CHUNKS]: chunks });

// Readers. Everything in the branch is untrusted: a field of the wrong kind reads as absent
// ('' for text, null for numbers and records, false for cancel).
const str = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const obj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null);
exports.str = str;
exports.num = num;
exports.obj = obj;

// The chunks' texts in the order of their numbers, or null when there are none; keys of another
// form and values that are not text are passed over.
const CHUNK_KEY = /^c([0-9]{1,19})$/;
function chunksOf(progress) {
  const chunks = obj(progress[S.PROGRESS_CHUNKS]);
  if (!chunks) return null;
  const pieces = [];
  for (const [key, value] of Object.entries(chunks)) {
    const match = CHUNK_KEY.exec(key);
    if (match && typeof value === 'string') pieces.push([BigInt(match[1]), value]);
  }
  if (pieces.length === 0) return null;
  pieces.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return pieces.map((p) => p[1]).join('');
}

exports.readMessage = (value) => {
  const m = obj(value);
  if (!m) return null;
  const claim = obj(m[S.CLAIMED_BY]);
  const progress = obj(m[S.PROGRESS]);
  return {
    role: str(m[S.ROLE]),
    status: str(m[S.STATUS]),
    text: str(m[S.TEXT]),
    timestamp: num(m[S.TIMESTAMP]),
    cancel: m[S.CANCEL] === true,
    claimedBy: claim ? { computer: str(claim[S.CLAIM_COMPUTER]), host: str(claim[S.CLAIM_HOST]) } : null,
    progress: progress
      ? {
        text: str(progress[S.PROGRESS_TEXT]),
        step: str(progress[S.PROGRESS_STEP]),
        updated: num(progress[S.PROGRESS_UPDATED]),
        live: chunksOf(progress),
      }
      : null,
    costUsd: num(m[S.COST_USD]),
    durationMs: num(m[S.DURATION_MS]),
    prompt: str(m[S.ANSWER_PROMPT]),
    mode: str(m[S.MODE]),
    model: str(m[S.MODEL]),
  };
};
// What a client shows as a running prompt's text so far: the chunks when written, else the text.
exports.shownProgressText = (progress) => (progress ? (progress.live !== null ? progress.live : progress.text) : '');
exports.readConversation = (value) => {
  const c = obj(value);
  return c ? { computer: str(c[S.COMPUTER]), createdAt: num(c[S.CREATED_AT]) } : null;
};
// A presence record's projects as [{id, name}] in name order; names only ever travel.
exports.readProjects = (value) => {
  const list = obj(obj(value)?.[S.PROJECTS]);
  if (!list) return [];
  return Object.entries(list)
    .map(([id, p]) => ({ id, name: str(obj(p)?.[S.PROJECT_NAME]) }))
    .filter((p) => p.name)
    .sort((a, b) => a.name.localeCompare(b.name));
};
// A conversation's project id, '' when it names none.
exports.readConversationProject = (value) => str(obj(value)?.[S.PROJECT]);
exports.readPresence = (value) => {
  const p = obj(value);
  return p ? { status: str(p[S.STATUS]), hostname: str(p[S.HOSTNAME]), version: str(p[S.VERSION]), lastSeen: num(p[S.LAST_SEEN]) } : null;
};
// A presence record's features: each true only when written as the boolean true.
exports.readFeatures = (value) => {
  const f = obj(obj(value)?.[S.FEATURES]);
  return { attachments: f?.[S.FEATURE_ATTACHMENTS] === true, changes: f?.[S.FEATURE_CHANGES] === true };
};
// An attachment's meta text as a record, or null unless it is a JSON object with texts name and
// type, a whole size >= 0, 64 lowercase hex digits and a whole number of chunks >= 1.
exports.readAttachmentMeta = (text) => {
  let m;
  try {
    m = obj(JSON.parse(text));
  } catch {
    return null;
  }
  if (!m) return null;
  const whole = (v, least) => Number.isSafeInteger(v) && v >= least;
  const name = m[S.META_NAME];
  const type = m[S.META_TYPE];
  const sha256 = m[S.META_SHA256];
  if (typeof name !== 'string' || typeof type !== 'string' || typeof sha256 !== 'string') return null;
  if (!/^[0-9a-f]{64}$/.test(sha256) || !whole(m[S.META_SIZE], 0) || !whole(m[S.META_CHUNKS], 1)) return null;
  return { name, type, size: m[S.META_SIZE], sha256, chunks: m[S.META_CHUNKS] };
};
exports.readHeartbeat = (value) => {
  const b = obj(value);
  return b ? { status: str(b[S.STATUS]), hostname: str(b[S.HOSTNAME]), version: '', lastSeen: num(b[S.LAST_HEARTBEAT]) } : null;
};
exports.readApproval = (value) => {
  const a = obj(value);
  return a
    ? { kind: str(a[S.APPROVAL_KIND]) || S.KIND_TOOL, tool: str(a[S.APPROVAL_TOOL]), details: str(a[S.APPROVAL_DETAILS]),
        plan: str(a[S.APPROVAL_PLAN]), questions: str(a[S.APPROVAL_QUESTIONS]), requested: num(a[S.APPROVAL_REQUESTED]),
        decision: str(a[S.DECISION]), message: str(a[S.DECISION_MESSAGE]), then: str(a[S.DECISION_THEN]),
        answers: str(a[S.DECISION_ANSWERS]) }
    : null;
};
const flag = (v, absent) => (typeof v === 'boolean' ? v : absent);
exports.readDevice = (value) => {
  const d = obj(value);
  return d
    ? { name: str(d[S.DEVICE_NAME]), needsMe: flag(d[S.DEVICE_NEEDS_ME], true), answers: flag(d[S.DEVICE_ANSWERS], true),
        failures: flag(d[S.DEVICE_FAILURES], false), subscription: str(d[S.DEVICE_SUBSCRIPTION]) }
    : null;
};
// The VAPID record's public key, '' when there is none.
exports.readVapidPublic = (value) => str(obj(value)?.[S.VAPID_PUBLIC]);
exports.permissionsOf = (value) => (value === S.ASK ? S.ASK : S.SKIP);
// A presence record's limit: the loosest mode its computer runs; a word that cannot be read is
// "ask", never looser ("skip" when absent, as before modes existed).
exports.limitOf = (value) => (value === undefined || value === null || value === S.SKIP ? S.SKIP : value === 'accept-edits' ? 'accept-edits' : S.ASK);
// The modes a limit allows, strictest first.
exports.modesWithin = (limit) => S.MODES.slice(0, S.MODES.indexOf(exports.limitOf(limit)) + 1);
// A list as written, or as the database may hand it back: an object keyed 0, 1, ….
const strings = (v) => {
  const list = Array.isArray(v) ? v : obj(v) ? Object.keys(v).sort((a, b) => a - b).map((k) => v[k]) : [];
  return list.filter((x) => typeof x === 'string' && x);
};
exports.readModels = (value) => strings(obj(value)?.[S.MODELS]);
exports.readEfforts = (value) => strings(obj(value)?.[S.EFFORTS]);

// What a run changed, from its changes text; null unless it is a JSON object. Fields of the wrong
// kind read as absent and files without a path are passed over: the text comes from the branch.
const count = (v) => (Number.isInteger(v) ? v : 0);
exports.readChanges = (text) => {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  const c = obj(doc);
  if (!c) return null;
  const files = (Array.isArray(c[S.CHANGES_FILES]) ? c[S.CHANGES_FILES] : [])
    .map(obj)
    .filter((f) => f && str(f[S.CHANGE_PATH]))
    .map((f) => {
      const kind = S.CHANGE_KINDS.includes(f[S.CHANGE_KIND]) ? f[S.CHANGE_KIND] : 'modified';
      return {
        path: f[S.CHANGE_PATH],
        from: kind === 'renamed' ? str(f[S.CHANGE_FROM]) : '',
        kind,
        binary: f[S.CHANGE_BINARY] === true,
        added: count(f[S.CHANGE_ADDED]),
        removed: count(f[S.CHANGE_REMOVED]),
        size: Number.isInteger(f[S.CHANGE_SIZE]) ? f[S.CHANGE_SIZE] : null,
      };
    });
  return { git: c[S.CHANGES_GIT] === true, files, more: count(c[S.CHANGES_MORE]), added: count(c[S.CHANGES_ADDED]),
    removed: count(c[S.CHANGES_REMOVED]) };
};
// The line under an answer: "3 files changed +42 −7" in git, "2 files written" outside it.
exports.changesSummary = (changes) => {
  const n = changes.files.length + Math.max(changes.more, 0);
  if (!changes.git) return `${n} ${n === 1 ? 'file' : 'files'} written`;
  return `${n} ${n === 1 ? 'file' : 'files'} changed +${changes.added} \u2212${changes.removed}`;
};
// An answer record's changes text as stored, '' when it has none.
exports.answerChanges = (value) => str(obj(value)?.[S.CHANGES]);
exports.hasFeature = (presence, name) => obj(obj(presence)?.[S.FEATURES])?.[name] === true;
