// The page's nodes for a Markdown tree from the worker, made with createElement and text nodes
// only. Answers come from a program with full access to a computer and the database may hold
// anything, so whatever the tree says, only these tags and attributes reach the page, links only
// to http(s)/mailto, and no images. No HTML is parsed here, so nothing in a text can run.
const TAGS = new Set(['a', 'b', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i',
  'input', 'li', 'ol', 'p', 'pre', 's', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul']);
const LINK = /^(?:https?:|mailto:)/i;
const LANGUAGE = /^language-[\w+#-]{1,30}$/;
const ALIGN = new Set(['left', 'center', 'right']);
const REFERENCE = /&(#\d{1,7}|#[Xx][0-9a-fA-F]{1,6}|\w+);/g;

// A reference the worker's table lacks, read by the browser's own parser: a detached textarea's
// content is text (RCDATA), and what is handed to it is one reference, never a "<".
let decoder = null;
const decodedRefs = new Map();
function decodeRefs(text) {
  return text.replace(REFERENCE, (ref) => {
    let char = decodedRefs.get(ref);
    if (char === undefined) {
      decoder ??= document.createElement('textarea');
      decoder.innerHTML = ref;
      char = decoder.value;
      if (decodedRefs.size >= 256) decodedRefs.clear();
      decodedRefs.set(ref, char);
    }
    return char;
  });
}

function textOf(child) {
  if (typeof child === 'string') return child;
  if (child && typeof child.refs === 'string') return decodeRefs(child.refs);
  return '';
}

// The element for `[tag, attributes, ...]` with only the attributes it may have; null when the
// tag itself is not allowed (its children are kept, as text and allowed elements).
function element(tag, attributes) {
  if (!TAGS.has(tag)) return null;
  const a = attributes && typeof attributes === 'object' ? attributes : {};
  if (tag === 'input' && a.type !== 'checkbox') return null;
  if (tag === 'a') {
    if (typeof a.href !== 'string' || !LINK.test(a.href)) return null;
    const link = document.createElement('a');
    link.setAttribute('href', a.href);
    if (typeof a.title === 'string') link.setAttribute('title', a.title);
    link.setAttribute('target', '_blank');
    link.setAttribute('rel', 'noopener noreferrer nofollow');
    return link;
  }
  const el = document.createElement(tag);
  if (tag === 'input') {
    el.setAttribute('type', 'checkbox');
    el.setAttribute('disabled', '');
    if (a.checked === true) el.setAttribute('checked', '');
  } else if (tag === 'ol' && Number.isInteger(a.start)) {
    el.setAttribute('start', String(a.start));
  } else if ((tag === 'th' || tag === 'td') && ALIGN.has(a.align)) {
    el.setAttribute('align', a.align);
  } else if (tag === 'code' && typeof a.class === 'string' && LANGUAGE.test(a.class)) {
    el.setAttribute('class', a.class);
  }
  return el;
}

function appendAll(parent, children, depth) {
  for (const child of children) {
    if (!Array.isArray(child)) {
      const text = textOf(child);
      if (text) parent.append(document.createTextNode(text));
      continue;
    }
    const [tag, attributes, ...inner] = child;
    // Past any nesting a person writes, elements are left out and their text kept.
    const el = depth < 100 ? element(tag, attributes) : null;
    if (el && tag !== 'input' && tag !== 'br' && tag !== 'hr') appendAll(el, inner, depth + 1);
    else if (!el) appendAll(parent, inner, depth + 1);
    if (el) parent.append(el);
  }
}

export function markdownNodes(tree) {
  const fragment = document.createDocumentFragment();
  if (Array.isArray(tree)) appendAll(fragment, tree, 0);
  return fragment;
}
