// A worker that turns Markdown into HTML, so marked's start-up (its many regular expressions
// built, then compiled on first use) and the parsing never hold up the page. Raw HTML in the
// text comes out as text and images as their alt text; the page sanitizes what it gets.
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

self.onmessage = (event) => {
  const { id, text } = event.data;
  let html = null;
  try {
    html = marked.parse(String(text));
  } catch {
    // left as plain text by the page
  }
  self.postMessage({ id, html });
};
