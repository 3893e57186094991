// The local copy of the branch, kept current from the stream's put and patch events. Attachments'
// chunks are never kept: megabytes of file data that only the computer reads.
import { ATTACHMENTS, ATTACHMENT_CHUNKS } from '../../schema/branch_schema.cjs';

function segmentsOf(path) {
  return String(path || '/').split('/').filter(Boolean);
}

function isObject(v) {
  return v !== null && typeof v === 'object';
}

// <conversation>/attachments/<prompt>/<a>/chunks
const isChunks = (segs) => segs.length >= 5 && segs[1] === ATTACHMENTS && segs[4] === ATTACHMENT_CHUNKS;

// Arrays from the service become plain objects keyed "0", "1", … so every node looks alike.
// `at`: the segments of where `value` goes, for leaving out what is not kept.
function normalize(value, at = []) {
  if (at.length <= 5 && isChunks(at)) return null;
  const deeper = at.length < 5 ? (k) => [...at, k] : () => at;
  if (Array.isArray(value)) {
    const out = {};
    value.forEach((v, i) => {
      const n = v !== null && v !== undefined ? normalize(v, deeper(String(i))) : null;
      if (n !== null) out[String(i)] = n;
    });
    return Object.keys(out).length ? out : null;
  }
  if (isObject(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      const n = normalize(v, deeper(k));
      if (n !== null && n !== undefined) out[k] = n;
    }
    return Object.keys(out).length ? out : null;
  }
  return value === undefined ? null : value;
}

// Returns the new root; nodes along the path are copied, so views can compare by identity.
export function setAt(root, path, value) {
  const segs = segmentsOf(path);
  if (isChunks(segs)) return root;
  const data = normalize(value, segs);
  if (segs.length === 0) return data;
  const write = (node, i) => {
    const copy = isObject(node) ? { ...node } : {};
    const key = segs[i];
    const next = i === segs.length - 1 ? data : write(copy[key], i + 1);
    if (next === null) delete copy[key];
    else copy[key] = next;
    return Object.keys(copy).length ? copy : null;
  };
  return write(root, 0);
}

export function patchAt(root, path, children) {
  let out = root;
  const base = segmentsOf(path).join('/');
  for (const [key, value] of Object.entries(children || {})) out = setAt(out, `${base}/${key}`, value);
  return out;
}
