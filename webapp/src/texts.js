// The one step between the branch and the views for the texts in it, as BranchTexts is for the
// programs on the computers (src/crypto/branch_texts.hpp). With this device's keys a text is sealed
// at its place on the way out and opened at its place on the way in; without them texts pass as
// they are. Views see only the shown tree: opened texts, plain texts as they are (written before
// encryption was turned on), and UNREADABLE for a sealed text that does not open here — never the
// sealed form.
//
// A place is (uid, conversation, message, field):
//   a prompt's or an answer's text   "text"
//   a prompt's settings              "settings" (a conversation's: message '')
//   a running prompt's progress      "progress/text", "progress/step", "progress/chunks/<key>"
//   an approval request              "approvals/<id>/tool", "…/details", "…/plan", "…/questions",
//                                    "…/decision", "…/message", "…/then", "…/answers"
//   a project's name                 conversation "_computers", message <computer id>,
//                                    field "projects/<project id>/name"
import {
  APPROVALS, APPROVAL_DETAILS, APPROVAL_KIND, APPROVAL_PLAN, APPROVAL_QUESTIONS, APPROVAL_TOOL, DECISION_ANSWERS,
  DECISION_THEN, KIND_PLAN, KIND_QUESTION, COMPUTERS, DECISION, DECISION_MESSAGE, MESSAGES, PROGRESS, PROGRESS_CHUNKS,
  PROGRESS_STEP, PROGRESS_TEXT, PROJECTS, PROJECT_NAME, SETTINGS, TEXT, obj,
} from '../../schema/branch_schema.cjs';
import { isSealedText, openText, sealText } from './e2e.js';

// A settings record's fields, in the order src/crypto/prompt_settings.cpp writes them.
// `attachments` is written only when there are some (how many, as a decimal text).
const SETTINGS_FIELDS = ['role', 'computer', 'mode', 'project', 'model', 'effort', 'session', 'attachments'];
// A prompt that brings attachments: a computer that does not know them refuses this role unrun.
export const SETTINGS_ROLE_ATTACHED = 'user-with-attachments';
export const ROLE_CONVERSATION = 'conversation';
export const CONVERSATION_PLACE = '';

export const UNREADABLE = '(cannot be read on this device: pair it again)';
export const ENCRYPTION = '_encryption'; // {keyId, since}: the account uses end-to-end encryption
export const PAIRING = '_pairing'; // {offerId: {wrapped, keyId, expires}}

export const field = {
  text: TEXT,
  settings: SETTINGS, // a prompt's settings; a conversation's at message ''

  progressText: `${PROGRESS}/${PROGRESS_TEXT}`,
  progressStep: `${PROGRESS}/${PROGRESS_STEP}`,
  progressChunk: (key) => `${PROGRESS}/${PROGRESS_CHUNKS}/${key}`,
  approvalDetails: (id) => `${APPROVALS}/${id}/${APPROVAL_DETAILS}`,
  approvalTool: (id) => `${APPROVALS}/${id}/${APPROVAL_TOOL}`,
  approvalPlan: (id) => `${APPROVALS}/${id}/${APPROVAL_PLAN}`,
  approvalQuestions: (id) => `${APPROVALS}/${id}/${APPROVAL_QUESTIONS}`,
  approvalThen: (id) => `${APPROVALS}/${id}/${DECISION_THEN}`,
  approvalAnswers: (id) => `${APPROVALS}/${id}/${DECISION_ANSWERS}`,
  approvalDecision: (id) => `${APPROVALS}/${id}/${DECISION}`,
  approvalMessage: (id) => `${APPROVALS}/${id}/${DECISION_MESSAGE}`,
  projectName: (id) => `${PROJECTS}/${id}/${PROJECT_NAME}`,
};

// The key id the account publishes, or '' when it does not use encryption.
export function accountKeyId(tree) {
  const record = obj(obj(tree)?.[ENCRYPTION]);
  return record && typeof record.keyId === 'string' ? record.keyId : '';
}

export class BranchTexts {
  // `keys` {keyId, fingerprint, textKey} or null.
  constructor(uid, keys) {
    this.uid = uid;
    this.keys = keys;
    this.opened = new Map(); // "conversation\nmessage\nfield" -> {value, text}: each text opened once
    this.conversations = new WeakMap(); // a conversation node of the branch -> its shown copy
    this.messages = new WeakMap(); // the same for messages: a new answer leaves the others alone
    this.computers = new WeakMap();
    this.unopened = 0; // sealed texts a walk passed on still sealed, waiting to be opened
  }

  get sealing() {
    return Boolean(this.keys);
  }

  // What to write for `plain` at its place: sealed with keys, as it is without.
  seal(conversation, message, fieldName, plain) {
    if (!this.keys) return Promise.resolve(plain);
    return sealText(this.keys, { uid: this.uid, conversation, message, field: fieldName }, plain);
  }

  // The settings record (src/crypto/prompt_settings.hpp) of `value` at its place: sealed there with
  // keys, plain JSON without; null when it is missing, does not open, or is not a record of strings.
  async openSettings(conversation, message, value) {
    if (typeof value !== 'string') return null;
    let text = value;
    if (this.keys) {
      const r = await openText(this.keys, { uid: this.uid, conversation, message, field: field.settings }, value);
      if (!r.ok) return null;
      text = r.text;
    } else if (isSealedText(value)) {
      return null;
    }
    let record;
    try {
      record = JSON.parse(text);
    } catch {
      return null;
    }
    if (!obj(record)) return null;
    const out = {};
    for (const name of SETTINGS_FIELDS) {
      if (record[name] === undefined) out[name] = '';
      else if (typeof record[name] === 'string') out[name] = record[name];
      else return null;
    }
    return out;
  }

  // The value to write for a settings record at its place.
  sealSettings(conversation, message, settings) {
    const record = {};
    for (const name of SETTINGS_FIELDS) record[name] = typeof settings[name] === 'string' ? settings[name] : '';
    if (!record.attachments) delete record.attachments;
    return this.seal(conversation, message, field.settings, JSON.stringify(record));
  }

  // The shown copy of the branch. Nodes that hold no sealed text are passed on as they are, and
  // nodes the stream did not change are the same copies as last time (tree.js copies only the path
  // it writes), so a new answer costs one message's walk.
  async shown(tree) {
    const root = obj(tree);
    if (!root) return tree;
    let waits = [];
    const walk = () => {
      const out = {};
      let changed = false;
      for (const [key, node] of Object.entries(root)) {
        let shown = node;
        if (key === COMPUTERS) shown = this.memo(this.computers, node, () => this.shownComputers(node, waits));
        else if (!key.startsWith('_')) shown = this.memo(this.conversations, node, () => this.shownConversation(key, node, waits));
        if (shown !== node) changed = true;
        out[key] = shown;
      }
      return changed ? out : tree;
    };
    let out = walk();
    // Texts not opened before: opened together, then the walk again finds every one of them known.
    while (waits.length) {
      await Promise.all(waits);
      waits = [];
      out = walk();
    }
    return out;
  }

  memo(cache, node, make) {
    if (!obj(node)) return node;
    const known = cache.get(node);
    if (known) return known;
    const before = this.unopened;
    const made = make();
    // Kept only when complete: a copy made while some texts were still being opened is made again.
    if (this.unopened === before) cache.set(node, made);
    return made;
  }

  // The shown form of `value` at its place, or `value` itself while it is being opened (the walk
  // waits for it and runs again).
  text(conversation, message, fieldName, value, waits) {
    if (!isSealedText(value)) return value;
    if (!this.keys) return UNREADABLE;
    const place = `${conversation}\n${message}\n${fieldName}`;
    const known = this.opened.get(place);
    if (known && known.value === value && !known.wait) return known.text;
    this.unopened += 1;
    if (known && known.wait && known.value === value) {
      waits.push(known.wait);
      return value;
    }
    const entry = { value, text: UNREADABLE, wait: null };
    entry.wait = openText(this.keys, { uid: this.uid, conversation, message, field: fieldName }, value).then((r) => {
      entry.text = r.ok ? r.text : UNREADABLE;
      entry.wait = null;
    });
    this.opened.set(place, entry);
    waits.push(entry.wait);
    return value;
  }

  shownConversation(conversation, node, waits) {
    const messages = obj(node[MESSAGES]);
    if (!messages) return node;
    let changed = false;
    const out = {};
    for (const [id, m] of Object.entries(messages)) {
      const shown = this.memo(this.messages, m, () => this.shownMessage(conversation, id, m, waits));
      if (shown !== m) changed = true;
      out[id] = shown;
    }
    return changed ? { ...node, [MESSAGES]: out } : node;
  }

  shownMessage(c, m, node, waits) {
    const record = obj(node);
    if (!record) return node;
    let out = record;
    const set = (path, value) => {
      // Copies along `path` on the first change only.
      if (out === record) out = { ...record };
      let at = out;
      let from = record;
      for (const key of path.slice(0, -1)) {
        from = obj(from?.[key]);
        if (at[key] === from) at[key] = { ...from };
        at = at[key];
      }
      at[path[path.length - 1]] = value;
    };
    const one = (path, fieldName) => {
      let v = record;
      for (const key of path) v = obj(v) ? v[key] : undefined;
      if (typeof v !== 'string') return;
      const shown = this.text(c, m, fieldName, v, waits);
      if (shown !== v) set(path, shown);
    };
    // What a person reads before deciding: with keys, only a text sealed at its place is shown;
    // a plain, missing or unopenable one is UNREADABLE, so no one who can write the database words
    // what is decided.
    const strict = (path, fieldName) => {
      let v = record;
      for (const key of path) v = obj(v) ? v[key] : undefined;
      if (!this.keys) return;
      if (typeof v !== 'string' || !isSealedText(v)) {
        set(path, UNREADABLE);
        return;
      }
      const shown = this.text(c, m, fieldName, v, waits);
      if (shown !== v) set(path, shown);
    };
    one([TEXT], field.text);
    const progress = obj(record[PROGRESS]);
    if (progress) {
      one([PROGRESS, PROGRESS_TEXT], field.progressText);
      one([PROGRESS, PROGRESS_STEP], field.progressStep);
      for (const key of Object.keys(obj(progress[PROGRESS_CHUNKS]) || {})) one([PROGRESS, PROGRESS_CHUNKS, key], field.progressChunk(key));
    }
    for (const [id, request] of Object.entries(obj(record[APPROVALS]) || {})) {
      if (!obj(request)) continue;
      strict([APPROVALS, id, APPROVAL_TOOL], field.approvalTool(id));
      strict([APPROVALS, id, APPROVAL_DETAILS], field.approvalDetails(id));
      if (request[APPROVAL_KIND] === KIND_PLAN) strict([APPROVALS, id, APPROVAL_PLAN], field.approvalPlan(id));
      if (request[APPROVAL_KIND] === KIND_QUESTION) strict([APPROVALS, id, APPROVAL_QUESTIONS], field.approvalQuestions(id));
      one([APPROVALS, id, DECISION_THEN], field.approvalThen(id));
      one([APPROVALS, id, DECISION_ANSWERS], field.approvalAnswers(id));
      one([APPROVALS, id, DECISION], field.approvalDecision(id));
      one([APPROVALS, id, DECISION_MESSAGE], field.approvalMessage(id));
    }
    return out;
  }

  shownComputers(node, waits) {
    let changed = false;
    const out = {};
    for (const [id, computer] of Object.entries(node)) {
      const projects = obj(obj(computer)?.[PROJECTS]);
      let shown = computer;
      if (projects) {
        const names = {};
        let renamed = false;
        for (const [pid, p] of Object.entries(projects)) {
          const name = obj(p)?.[PROJECT_NAME];
          const text = typeof name === 'string' ? this.text(COMPUTERS, id, field.projectName(pid), name, waits) : name;
          names[pid] = text === name ? p : { ...p, [PROJECT_NAME]: text };
          if (text !== name) renamed = true;
        }
        if (renamed) shown = { ...computer, [PROJECTS]: names };
      }
      if (shown !== computer) changed = true;
      out[id] = shown;
    }
    return changed ? out : node;
  }
}
