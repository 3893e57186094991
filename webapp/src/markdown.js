// Answers are Markdown from a program with full access to a computer, and the database may hold
// anything: raw HTML in the text is shown as text, the output is sanitized to a short list of
// tags, links only to http(s)/mailto, and no images (they would load from anywhere).
import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { h } from './dom.js';

// Past this size Markdown is not parsed: the text is shown as it is, which stays fast.
export const MARKDOWN_LIMIT = 100_000;

const marked = new Marked({ gfm: true, breaks: false, async: false });
const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
marked.use({
  renderer: {
    html(token) {
      return escapeHtml(token.text || token.raw || '');
    },
    image(token) {
      return escapeHtml(token.text || '');
    },
  },
});

const ALLOWED_TAGS = ['a', 'b', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'input', 'li', 'ol', 'p', 'pre', 's', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul'];
const ALLOWED_ATTR = ['href', 'title', 'align', 'start', 'type', 'checked', 'disabled', 'class'];

let hooked = false;
function hook() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer nofollow');
    }
    if (node.tagName === 'INPUT' && node.getAttribute('type') !== 'checkbox') node.remove();
    if (node.hasAttribute('class') && !/^language-[\w+#-]{1,30}$/.test(node.getAttribute('class'))) node.removeAttribute('class');
  });
}

export function renderMarkdown(text) {
  const box = h('div', { class: 'markdown' });
  if (text.length > MARKDOWN_LIMIT) {
    box.append(
      h('p', { class: 'note' }, `Long answer (${Math.round(text.length / 1024)} KiB), shown as plain text.`),
      withCopy(h('pre', {}, h('code', {}, text))),
    );
    return box;
  }
  hook();
  const html = marked.parse(text);
  const fragment = DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    RETURN_DOM_FRAGMENT: true,
  });
  box.append(fragment);
  for (const pre of box.querySelectorAll('pre')) withCopy(pre);
  for (const table of box.querySelectorAll('table')) {
    const wrap = h('div', { class: 'table-scroll', tabIndex: 0 });
    table.replaceWith(wrap);
    wrap.append(table);
  }
  return box;
}

// A code block inside a frame with a copy button (the button is ours, never from the text).
function withCopy(pre) {
  const frame = h('div', { class: 'code-frame' });
  const button = h('button', { type: 'button', class: 'copy', 'aria-label': 'Copy code' }, 'Copy');
  button.addEventListener('click', () => {
    copyText(pre.textContent).then(
      () => flash(button, 'Copied'),
      () => flash(button, 'Copy failed'),
    );
  });
  pre.replaceWith(frame);
  frame.append(button, pre);
  pre.tabIndex = 0; // scrollable: reachable by keyboard
  return frame;
}

function flash(button, text) {
  button.textContent = text;
  setTimeout(() => {
    button.textContent = 'Copy';
  }, 1500);
}

export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall through to the selection way
    }
  }
  const area = h('textarea', { readOnly: true, class: 'offscreen', 'aria-hidden': 'true' });
  area.value = text;
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}
