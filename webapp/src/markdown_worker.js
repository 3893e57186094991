// A worker that turns Markdown into a tree of plain data, so marked's start-up (its many regular
// expressions built, then compiled on first use) and the parsing never hold up the page, and the
// page never parses HTML: it builds its nodes from the tree (markdown_dom.js), keeping only what
// it allows. A node is `[tag, {attributes}, ...children]`, a child is a node, a string, or
// `{ refs: string }`, a text still holding named character references only the page's HTML
// parser knows. Raw HTML in the text comes out as text and images as their alt text.
import { Marked } from 'marked';

const marked = new Marked({ gfm: true, breaks: false, async: false });

// The references marked leaves in a text for the browser to decode (as its own escaping does).
const REFERENCE = /&(#\d{1,7}|#[Xx][0-9a-fA-F]{1,6}|\w+);/g;
const NAMED = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', shy: '\u00ad', copy: '©', reg: '®', trade: '™',
  hellip: '…', mdash: '—', ndash: '–', lsquo: '‘', rsquo: '’', ldquo: '“', rdquo: '”', laquo: '«', raquo: '»',
  bull: '•', middot: '·', deg: '°', plusmn: '±', times: '×', divide: '÷', minus: '−', le: '≤', ge: '≥', ne: '≠',
  asymp: '≈', infin: '∞', micro: 'µ', sect: '§', para: '¶', euro: '€', pound: '£', yen: '¥', cent: '¢',
  larr: '←', rarr: '→', uarr: '↑', darr: '↓', harr: '↔', lArr: '⇐', rArr: '⇒', hArr: '⇔', check: '✓',
  frac12: '½', frac14: '¼', frac34: '¾', sup2: '²', sup3: '³', zwj: '\u200d', zwnj: '\u200c',
};

// Numbers as the HTML parser reads them; 0x80-0x9F it maps through a table of its own, left to the page.
function numeric(ref) {
  const n = ref[1] === 'x' || ref[1] === 'X' ? Number.parseInt(ref.slice(2), 16) : Number.parseInt(ref.slice(1), 10);
  if (n === 0 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return '\ufffd';
  if (n >= 0x80 && n <= 0x9f) return null;
  return String.fromCodePoint(n);
}

// One pass, so a decoded "&" never starts another reference. Anything not known here stays as
// written and the text goes as `{ refs }`, whole, for the page to decode.
function decoded(text) {
  if (!text.includes('&')) return text;
  let unknown = false;
  const out = text.replace(REFERENCE, (whole, ref) => {
    const char = ref[0] === '#' ? numeric(ref) : NAMED[ref];
    if (char === undefined || char === null) unknown = true;
    return char ?? whole;
  });
  return unknown ? { refs: text } : out;
}

// For attribute values: a reference not known here stays as written.
function decodedValue(text) {
  const value = decoded(text);
  return typeof value === 'string' ? value : text;
}

function cleanUrl(href) {
  try {
    return encodeURI(href).replace(/%25/g, '%');
  } catch {
    return null;
  }
}

// Code blocks name their language by the first word of the fence's info string.
function languageClass(lang) {
  const word = (lang || '').match(/^\S*/)[0];
  return /^[\w+#-]{1,30}$/.test(word) ? { class: `language-${word}` } : {};
}

function inline(tokens) {
  return (tokens || []).flatMap(inlineToken);
}

function inlineToken(t) {
  switch (t.type) {
    case 'text': return t.tokens ? inline(t.tokens) : [decoded(t.text)];
    case 'escape': return [t.text];
    case 'strong': return [['strong', {}, ...inline(t.tokens)]];
    case 'em': return [['em', {}, ...inline(t.tokens)]];
    case 'del': return [['del', {}, ...inline(t.tokens)]];
    case 'codespan': return [['code', {}, t.text]];
    case 'br': return [['br', {}]];
    case 'html': return [t.text || t.raw || ''];
    case 'image': return [t.text || ''];
    case 'checkbox': return [['input', { type: 'checkbox', disabled: true, checked: Boolean(t.checked) }], ' '];
    case 'link': {
      const children = t.autolink ? [t.text] : inline(t.tokens);
      const href = cleanUrl(t.href);
      if (href === null) return children;
      const attributes = { href: t.autolink ? href : decodedValue(href) };
      if (t.title) attributes.title = decodedValue(t.title);
      return [['a', attributes, ...children]];
    }
    default: return [t.raw || ''];
  }
}

function cell(c) {
  return [c.header ? 'th' : 'td', c.align ? { align: c.align } : {}, ...inline(c.tokens)];
}

function block(t) {
  switch (t.type) {
    case 'space':
    case 'def': return [];
    case 'paragraph': return [['p', {}, ...inline(t.tokens)]];
    case 'heading': return [[`h${t.depth}`, {}, ...inline(t.tokens)]];
    case 'text': return t.tokens ? inline(t.tokens) : [decoded(t.text)];
    case 'hr': return [['hr', {}]];
    case 'blockquote': return [['blockquote', {}, ...blocks(t.tokens)]];
    case 'code': return [['pre', {}, ['code', languageClass(t.lang), t.text ? `${t.text.replace(/\n$/, '')}\n` : '']]];
    case 'html': return [t.text || t.raw || ''];
    case 'checkbox': return inlineToken(t);
    case 'list': {
      const attributes = t.ordered && t.start !== 1 && t.start !== '' ? { start: t.start } : {};
      return [[t.ordered ? 'ol' : 'ul', attributes, ...t.items.map((item) => ['li', {}, ...blocks(item.tokens)])]];
    }
    case 'table': {
      const head = ['thead', {}, ['tr', {}, ...t.header.map(cell)]];
      const body = t.rows.length ? [['tbody', {}, ...t.rows.map((row) => ['tr', {}, ...row.map(cell)])]] : [];
      return [['table', {}, head, ...body]];
    }
    default: return [t.raw || ''];
  }
}

function blocks(tokens) {
  return (tokens || []).flatMap(block);
}

function markdownTree(text) {
  return blocks(marked.lexer(String(text)));
}

self.onmessage = (event) => {
  const { id, text } = event.data;
  let tree = null;
  try {
    tree = markdownTree(text);
  } catch {
    // left as plain text by the page
  }
  self.postMessage({ id, tree });
};
