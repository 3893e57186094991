// Answers shown as Markdown. An answer appears as plain text first; a worker turns it into a tree
// of plain data (marked never runs on the page's thread), and the page builds its nodes from the
// tree (markdown_dom.js: no HTML parsed, only allowed tags) and swaps them in, in a task before
// the next frame, newest first, a slice at a time. The worker starts as soon as the user is known to be
// signed in, so a phone stays responsive while a conversation opens.
import { withCopy } from './copy.js';
import { formingText } from './forming.js';
import { h } from './dom.js';
import { markdownNodes } from './markdown_dom.js';
import { runSoon } from './tasks.js';

// Past this size Markdown is not parsed: the text is shown as it is, which stays fast.
export const MARKDOWN_LIMIT = 100_000;
// Lighthouse's phone runs the CPU 4x slower; its long task starts at 50 ms.
const SLICE_MS = 8;

let worker = null;
const waiting = []; // {box, text, rank, onFill}: not yet sent to the worker
const sent = new Map(); // id -> the same, while the worker has it
const parsed = []; // {item, tree}: back from the worker, not yet on the page
let nextId = 0;
let flushQueued = false;
// Recently parsed texts: a message drawn again with the same text (its done mark arrived, say)
// is Markdown at once instead of plain text for a frame.
const recent = new Map(); // text -> tree
const RECENT_COUNT = 32;
const RECENT_MAX_TEXT = 16 * 1024;

// Starts the worker; a failure (offline with nothing kept) leaves answers as plain text and is
// tried again with the next answer.
export function loadMarkdown() {
  if (!worker) {
    worker = new Worker('markdown-worker.js');
    worker.onmessage = (event) => arrived(event.data);
    worker.onerror = () => {
      worker.terminate();
      worker = null;
      for (const item of sent.values()) waiting.push(item);
      sent.clear();
      for (const back of liveSent.values()) back(null);
      liveSent.clear();
    };
  }
}

// `rank` orders the work (higher first: the newest message); `onFill` runs once it is Markdown.
export function renderMarkdown(text, { rank = 0, onFill } = {}) {
  const box = h('div', { class: 'markdown' });
  if (text.length > MARKDOWN_LIMIT) {
    box.append(
      h('p', { class: 'note' }, `Long answer (${Math.round(text.length / 1024)} KiB), shown as plain text.`),
      withCopy(h('pre', {}, h('code', {}, text))),
    );
    return box;
  }
  const known = recent.get(text);
  if (known) {
    swapIn(box, known);
    return box;
  }
  box.classList.add('interim');
  box.append(h('p', { class: 'plain-text' }, text));
  waiting.push({ box, text, rank, onFill });
  if (!flushQueued) {
    flushQueued = true;
    queueMicrotask(flush); // after the whole render, so the newest go first
  }
  return box;
}

function flush() {
  flushQueued = false;
  loadMarkdown();
  if (!worker) return;
  waiting.sort((a, b) => b.rank - a.rank);
  for (const item of waiting.splice(0)) {
    nextId += 1;
    sent.set(nextId, item);
    worker.postMessage({ id: nextId, text: item.text });
  }
  batchEnd = nextId;
}

// The texts of one render go to the worker together and come back one message each, in order:
// they are swapped in together, once the last is back (one layout for all), unless one of them
// takes the worker long enough that the others should not wait for it.
let batchEnd = 0;
const BATCH_WAIT_MS = 50;
let batchTimer = 0;
function arrived({ id, tree }) {
  const live = liveSent.get(id);
  if (live) {
    liveSent.delete(id);
    live(tree);
    return;
  }
  const item = sent.get(id);
  sent.delete(id);
  if (item && Array.isArray(tree)) parsed.push({ item, tree });
  if (id >= batchEnd) {
    clearTimeout(batchTimer);
    batchTimer = 0;
    drainSoon();
  } else if (!batchTimer) {
    batchTimer = setTimeout(() => {
      batchTimer = 0;
      drainSoon();
    }, BATCH_WAIT_MS);
  }
}

// Answers that came back together are swapped in together, in a task before the next frame, so
// they share one layout (done by the frame, in a task of its own); more than a slice's worth waits
// for a task after that frame.
let drainQueued = false;
function drainSoon(afterFrame = false) {
  if (drainQueued) return;
  drainQueued = true;
  const drain = () => {
    drainQueued = false;
    const started = performance.now();
    while (parsed.length && performance.now() - started < SLICE_MS) {
      const { item, tree } = parsed.shift();
      fill(item, tree);
    }
    if (parsed.length) drainSoon(true);
  };
  if (afterFrame) requestAnimationFrame(() => runSoon(drain));
  else runSoon(drain);
}

function remember(text, tree) {
  if (text.length <= RECENT_MAX_TEXT) {
    recent.delete(text);
    recent.set(text, tree);
    if (recent.size > RECENT_COUNT) recent.delete(recent.keys().next().value);
  }
}

function fill({ box, text, onFill }, tree) {
  remember(text, tree);
  // A box no longer on the page was replaced by a newer rendering of its message.
  if (!box.isConnected) return;
  swapIn(box, tree);
  if (onFill) onFill();
}

function swapIn(box, tree) {
  box.replaceChildren(markdownNodes(tree));
  box.classList.remove('interim');
  dress(box);
}

// Copy on code blocks, sideways scrolling for tables.
function dress(parent) {
  for (const pre of parent.querySelectorAll('pre')) withCopy(pre);
  for (const table of parent.querySelectorAll('table')) {
    const wrap = h('div', { class: 'table-scroll', tabIndex: 0 });
    table.replaceWith(wrap);
    wrap.append(table);
  }
}

// A growing text's new tree over the one shown: the top-level blocks that did not change keep
// their nodes (and what a person selected in them); only the rest are built again.
function growInto(box, tree, blocks) {
  const keys = tree.map((b) => JSON.stringify(b));
  let same = 0;
  while (same < blocks.length && same < keys.length && blocks[same].key === keys[same]) same += 1;
  for (const gone of blocks.splice(same)) for (const n of gone.nodes) n.remove();
  if (same === 0) box.replaceChildren();
  for (let i = same; i < tree.length; i += 1) {
    const holder = document.createElement('div');
    holder.append(markdownNodes([tree[i]]));
    dress(holder);
    const nodes = [...holder.childNodes];
    box.append(...nodes);
    blocks.push({ key: keys[i], nodes });
  }
}

// A running answer drawn as Markdown while it grows, by the same worker and tree as a finished
// one (an unfinished code block or table shows as far as it goes). One text at the worker at a
// time, always the newest, and its tree swapped in at the next frame: the box is laid out at
// most once a frame however fast the text comes. `box` is what the finished answer keeps when
// its text is the one shown last, so it takes the live text's place without moving.
const liveSent = new Map(); // id -> what to do with the tree

export function liveMarkdown({ onFill } = {}) {
  const box = h('div', { class: 'markdown' });
  let wanted = '';
  let atWorker = false;
  let tree = null; // the newest tree back, until its frame
  let treeText = '';
  let framed = false;
  const blocks = []; // the top-level blocks shown: {key, nodes}
  const state = { box, shown: '' };
  const draw = () => {
    framed = false;
    if (!tree) return;
    growInto(box, tree, blocks);
    state.shown = treeText;
    if (whole && treeText) remember(treeText, tree);
    tree = null;
    if (onFill) onFill();
  };
  let whole = false; // the finished answer's text: sent as it is
  const send = () => {
    loadMarkdown();
    if (!worker || wanted.length > MARKDOWN_LIMIT) {
      // As plain text: no worker (offline with nothing kept), or past what is parsed.
      box.replaceChildren(h('p', { class: 'plain-text' }, wanted));
      blocks.length = 0;
      state.shown = wanted;
      if (onFill) onFill();
      return;
    }
    const text = wanted;
    const forming = whole ? text : formingText(text);
    atWorker = true;
    nextId += 1;
    liveSent.set(nextId, (back) => {
      atWorker = false;
      if (Array.isArray(back)) {
        tree = back;
        treeText = forming === text ? text : ''; // what the finished answer can keep
        if (!framed) {
          framed = true;
          requestAnimationFrame(draw);
        }
      }
      if (wanted !== text) send();
    });
    worker.postMessage({ id: nextId, text: forming });
  };
  state.set = (text) => {
    if (text === wanted) return;
    wanted = text;
    if (!atWorker) send();
  };
  // The finished answer, drawn into the same box: what did not change stays put.
  state.finish = (text) => {
    whole = true;
    wanted = '';
    state.set(text);
  };
  return state;
}
