// Copying to the clipboard, with the selection way for pages that are not a secure context.
import { h } from './dom.js';

// A code block inside a frame with a copy button (the button is ours, never from the text).
export function withCopy(pre) {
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
