// Building the page from data: every text goes in as a text node, never as markup.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
    else if (name === 'class') el.className = value;
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else if (name in el && !name.startsWith('aria') && name !== 'role' && name !== 'for') el[name] = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

let idCounter = 0;
export function uniqueId(prefix) {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// A labelled input: the label is tied to the field for screen readers and larger tap targets.
export function field(labelText, inputProps) {
  const id = uniqueId('f');
  const input = h('input', { id, ...inputProps });
  return { row: h('div', { class: 'field' }, h('label', { for: id }, labelText), input), input };
}

export function relativeTime(ms, now = Date.now()) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 45) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return new Date(ms).toLocaleDateString();
}

// The header's two icons, drawn rather than written: a glyph at icon size is one more font to
// look up before the first screen can be laid out, and '⚙' is not in every phone's fonts.
const ICONS = {
  back: ['M15 5l-7 7 7 7'],
  settings: ['M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1',
    'M12 6.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0-11zM12 9.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5z'],
  // The connection: a filled dot, a ring, a struck-through ring.
  online: ['M12 7a5 5 0 1 0 0 10a5 5 0 1 0 0-10z'],
  connecting: ['M12 6a6 6 0 1 0 0 12a6 6 0 1 0 0-12z'],
  offline: ['M12 6a6 6 0 1 0 0 12a6 6 0 1 0 0-12zM5 19L19 5'],
};
const FILLED = new Set(['online']);
export function icon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  for (const [k, v] of [['viewBox', '0 0 24 24'], ['width', '26'], ['height', '26'], ['aria-hidden', 'true'], ['focusable', 'false'],
    ['fill', 'none'], ['stroke', 'currentColor'], ['stroke-width', '2.2'], ['stroke-linecap', 'round'], ['stroke-linejoin', 'round']]) svg.setAttribute(k, v);
  if (FILLED.has(name)) svg.setAttribute('fill', 'currentColor');
  for (const d of ICONS[name]) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}
