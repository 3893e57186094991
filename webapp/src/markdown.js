// Answers shown as Markdown. The parser (marked and DOMPurify, most of the app's script) is a
// chunk of its own, fetched as soon as the user is known to be signed in. Until it is there, and
// when a screen is first filled, an answer is shown as plain text and turned into Markdown a few
// at a time, newest first, each slice a short task: a phone stays responsive while it loads.
import { withCopy } from './copy.js';
import { h } from './dom.js';
import { yieldToPage } from './tasks.js';

// Past this size Markdown is not parsed: the text is shown as it is, which stays fast.
export const MARKDOWN_LIMIT = 100_000;
// Lighthouse's phone runs the CPU 4x slower; its long task starts at 50 ms.
const SLICE_MS = 8;

let parser = null;
let loading = null;
const waiting = []; // {box, text, rank, onFill}: shown as plain text for now

export function loadMarkdown() {
  if (!loading) {
    loading = import('./markdown_parse.js').then(async (loaded) => {
      for (const sample of loaded.WARM_UPS) {
        loaded.markdownFragment(sample);
        await yieldToPage();
      }
      parser = loaded;
    }).catch(() => {
      loading = null; // offline with no copy kept: plain text for now, tried again on the next answer
    });
  }
  return loading;
}

// `now`: parse at once when the parser is ready (a single new answer); otherwise queued, and
// `rank` orders the queue (higher first: the newest message); `onFill` runs once it is Markdown.
export function renderMarkdown(text, { now = false, rank = 0, onFill } = {}) {
  const box = h('div', { class: 'markdown' });
  if (text.length > MARKDOWN_LIMIT) {
    box.append(
      h('p', { class: 'note' }, `Long answer (${Math.round(text.length / 1024)} KiB), shown as plain text.`),
      withCopy(h('pre', {}, h('code', {}, text))),
    );
    return box;
  }
  if (now && parser) {
    fill(box, text);
    return box;
  }
  box.classList.add('interim');
  box.append(h('p', { class: 'plain-text' }, text));
  waiting.push({ box, text, rank, onFill });
  pump();
  return box;
}

function fill(box, text) {
  box.replaceChildren(parser.markdownFragment(text));
  box.classList.remove('interim');
  for (const pre of box.querySelectorAll('pre')) withCopy(pre);
  for (const table of box.querySelectorAll('table')) {
    const wrap = h('div', { class: 'table-scroll', tabIndex: 0 });
    table.replaceWith(wrap);
    wrap.append(table);
  }
}

let pumping = false;
async function pump() {
  if (pumping) return;
  pumping = true;
  try {
    await loadMarkdown();
    while (parser && waiting.length) {
      await yieldToPage();
      waiting.sort((a, b) => a.rank - b.rank);
      const started = performance.now();
      while (waiting.length && performance.now() - started < SLICE_MS) {
        const { box, text, onFill } = waiting.pop();
        // A box no longer on the page was replaced by a newer rendering of its message.
        if (!box.isConnected) continue;
        fill(box, text);
        if (onFill) onFill();
      }
    }
  } finally {
    pumping = false;
  }
}
