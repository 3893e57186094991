// Loaded as its own chunk (marked and DOMPurify are most of the app's script): Markdown to a
// sanitized fragment. Answers come from a program with full access to a computer, and the
// database may hold anything: raw HTML in the text is shown as text, the output is sanitized to a
// short list of tags, links only to http(s)/mailto, and no images (they would load from anywhere).
import DOMPurify from 'dompurify';
import { Marked } from 'marked';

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

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer nofollow');
  }
  if (node.tagName === 'INPUT' && node.getAttribute('type') !== 'checkbox') node.remove();
  if (node.hasAttribute('class') && !/^language-[\w+#-]{1,30}$/.test(node.getAttribute('class'))) node.removeAttribute('class');
});

export function markdownFragment(text) {
  return DOMPurify.sanitize(marked.parse(text), {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    RETURN_DOM_FRAGMENT: true,
  });
}

// V8 compiles each of marked's regular expressions the first time it runs: a few small texts,
// one per kind of block, each parsed in its own task, so no single task pays for all of them.
export const WARM_UPS = ['# a\n\nb *c* **d** `e` [f](https://x) ~g~', '| a |\n| - |\n| b |', '```\nx\n```\n\n> q', '- a\n- [ ] b\n\n1. c\n\n---'];
