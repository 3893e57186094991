// Files sent with a prompt: chosen on the phone, pictures shrunk here, then written under the
// prompt's key (meta, thumb and chunks, each sealed at its place by BranchTexts) before the prompt
// itself, so a computer never sees a prompt whose attachments are missing.
import {
  ATTACHMENTS_PER_PROMPT, ATTACHMENT_BYTES_PER_PROMPT, ATTACHMENT_CHUNKS, ATTACHMENT_CHUNK_BYTES, ATTACHMENT_META,
  ATTACHMENT_THUMB, ATTACHMENT_THUMB_CHARS, ATTACHMENTS_TOO_OLD, attachmentChunkKey, attachmentKey, attachmentMetaText, paths, readAttachmentMeta,
} from '../../schema/branch_schema.cjs';
import { field } from './texts.js';

export const TOO_OLD = ATTACHMENTS_TOO_OLD;
export const LONG_SIDE = 2048;
const THUMB_SIDE = 160;
const SHRUNK = ['image/png', 'image/jpeg', 'image/webp']; // GIFs go as they are: they may move
// Kinds the CLI cannot take as pictures: written as JPEG when this browser can read them.
const CONVERTED = ['image/bmp', 'image/heic', 'image/heif', 'image/avif', 'image/tiff'];
// The re-encodings tried for each kind, in order of preference when equal.
const ENCODINGS = {
  'image/png': ['image/webp', 'image/png'], 'image/jpeg': ['image/jpeg'], 'image/webp': ['image/webp'],
  ...Object.fromEntries(CONVERTED.map((t) => [t, ['image/jpeg']])),
};
const QUALITY = 0.85;
const EXTENSIONS = { 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp' };
const PARALLEL_WRITES = 3;

const MiB = 1024 * 1024;
const shownMiB = (n) => `${(n / MiB).toFixed(1)} MiB`;

// Why these files cannot go with one prompt, or '' when they can.
export function limitProblem(items) {
  if (items.length > ATTACHMENTS_PER_PROMPT) return `At most ${ATTACHMENTS_PER_PROMPT} files go with one prompt; remove ${items.length - ATTACHMENTS_PER_PROMPT}.`;
  const total = items.reduce((n, i) => n + i.size, 0);
  if (total > ATTACHMENT_BYTES_PER_PROMPT) {
    return `At most ${shownMiB(ATTACHMENT_BYTES_PER_PROMPT)} of files go with one prompt; these come to ${shownMiB(total)}` +
      `${items.some((i) => i.shrunk) ? ' after shrinking' : ''}. Remove some.`;
  }
  return '';
}

function canvasOf(width, height) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(width, height);
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  return c;
}

async function blobOf(canvas, type, quality) {
  if (canvas.convertToBlob) return canvas.convertToBlob({ type, quality });
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

// `bitmap` drawn at most `side` px on its long side (on white for JPEG, which has no transparency).
function drawn(bitmap, side, type) {
  const scale = Math.min(1, side / Math.max(bitmap.width, bitmap.height));
  const width = Math.max(1, Math.round(bitmap.width * scale));
  const height = Math.max(1, Math.round(bitmap.height * scale));
  const canvas = canvasOf(width, height);
  const g = canvas.getContext('2d');
  if (type === 'image/jpeg') {
    g.fillStyle = '#fff';
    g.fillRect(0, 0, width, height);
  }
  g.imageSmoothingQuality = 'high';
  g.drawImage(bitmap, 0, 0, width, height);
  return { canvas, width, height };
}

function withExtension(name, type) {
  const ext = EXTENSIONS[type];
  const base = name.replace(/\.[A-Za-z0-9]{1,5}$/, '');
  return `${base || 'picture'}.${ext}`;
}

function dataUrl(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

// A JPEG data URL of about THUMB_SIDE px within ATTACHMENT_THUMB_CHARS, or '' when none fits.
async function thumbOf(bitmap) {
  for (const [side, quality] of [[THUMB_SIDE, 0.7], [THUMB_SIDE, 0.45], [96, 0.45]]) {
    const blob = await blobOf(drawn(bitmap, side, 'image/jpeg').canvas, 'image/jpeg', quality);
    const url = blob ? await dataUrl(blob) : '';
    if (url && url.length <= ATTACHMENT_THUMB_CHARS) return url;
  }
  return '';
}

async function bytesOf(blob) {
  return new Uint8Array(await blob.arrayBuffer());
}

// One chosen file as it will go: {name, type, size, bytes, thumb, shrunk, width, height}. A
// picture no wider than LONG_SIDE whose re-encodings are no smaller goes as it is; one of a kind
// the CLI cannot take as a picture goes as JPEG; one that cannot be decoded goes as a file. A
// file too big to go at all is not read (bytes null): the limits say so.
export async function prepareFile(file) {
  const type = file.type || 'application/octet-stream';
  const encodings = ENCODINGS[type];
  const picture = Boolean(encodings) || type === 'image/gif';
  const base = { name: file.name || 'file', type, size: file.size, bytes: null, thumb: '', shrunk: false };
  if (file.size > ATTACHMENT_BYTES_PER_PROMPT && !encodings) return base;
  const original = { ...base, bytes: await bytesOf(file) };
  original.size = original.bytes.length;
  if (!picture) return original;
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return original; // not the picture it says it is: sent as a file
  }
  try {
    original.thumb = await thumbOf(bitmap);
    Object.assign(original, { width: bitmap.width, height: bitmap.height });
    if (!encodings) return original;
    const keep = SHRUNK.includes(type) && Math.max(bitmap.width, bitmap.height) <= LONG_SIDE;
    let best = keep ? original : null;
    for (const to of encodings) {
      const { canvas, width, height } = drawn(bitmap, LONG_SIDE, to);
      const blob = await blobOf(canvas, to, QUALITY);
      if (!blob || blob.type !== to) continue; // this browser cannot write that kind
      if (!best || blob.size < best.size) {
        const bytes = await bytesOf(blob);
        best = { name: to === type ? original.name : withExtension(original.name, to), type: to, size: bytes.length, bytes,
          thumb: original.thumb, shrunk: true, width, height };
      }
    }
    return best || original;
  } finally {
    bitmap.close();
  }
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Runs `jobs` (functions giving promises) at most `width` at a time; the first failure stops the rest.
async function inTurns(jobs, width) {
  let next = 0;
  let failed = null;
  const lane = async () => {
    while (next < jobs.length && !failed) {
      const job = jobs[next++];
      try {
        await job();
      } catch (err) {
        failed = failed || err;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, jobs.length) }, lane));
  if (failed) throw failed;
}

// Writes `items` under attachments/<message>/a0.. of the conversation: each attachment's chunks,
// then its meta and thumb in one write (a meta there means its chunks are). `onProgress(done,
// total)` in bytes. Returns how many were written (the prompt's settings say so).
export async function writeAttachments(branch, conversation, message, items, onProgress = () => {}) {
  const texts = branch.texts;
  const total = items.reduce((n, i) => n + i.size, 0);
  let done = 0;
  onProgress(done, total);
  for (const [n, item] of items.entries()) {
    const a = attachmentKey(n);
    const count = Math.max(1, Math.ceil(item.bytes.length / ATTACHMENT_CHUNK_BYTES)); // an empty file: one empty chunk
    const jobs = Array.from({ length: count }, (_, c) => async () => {
      const piece = item.bytes.subarray(c * ATTACHMENT_CHUNK_BYTES, (c + 1) * ATTACHMENT_CHUNK_BYTES);
      const key = attachmentChunkKey(c);
      const value = await texts.sealBytes(conversation, message, field.attachmentChunk(a, key), piece);
      await branch.call('PUT', [...paths.attachment(conversation, message, a), ATTACHMENT_CHUNKS, key], value);
      done += piece.length;
      onProgress(done, total);
    });
    await inTurns(jobs, PARALLEL_WRITES);
    const meta = attachmentMetaText({ name: item.name, type: item.type, size: item.bytes.length, sha256: await sha256Hex(item.bytes), chunks: count });
    const record = { [ATTACHMENT_META]: await texts.seal(conversation, message, field.attachmentMeta(a), meta) };
    if (item.thumb) record[ATTACHMENT_THUMB] = await texts.seal(conversation, message, field.attachmentThumb(a), item.thumb);
    await branch.call('PATCH', paths.attachment(conversation, message, a), record);
  }
  return items.length;
}

// Removes what an upload that did not finish left under the prompt's key.
export function removeAttachments(branch, conversation, message) {
  return branch.call('DELETE', paths.promptAttachments(conversation, message));
}

// A thumb that can be shown: a JPEG or PNG data URL of base64 only; anything else is not shown.
const THUMB_FORM = /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/]+={0,2}$/;
export const showableThumb = (thumb) => (typeof thumb === 'string' && thumb.length <= ATTACHMENT_THUMB_CHARS && THUMB_FORM.test(thumb) ? thumb : '');

// A name from the branch as it may be shown: control and format characters (which could reorder
// or hide what follows) as U+FFFD, at most 120 characters.
export function shownName(name) {
  const clean = String(name).replace(/[\p{Cc}\p{Cf}\u2028\u2029]/gu, '\uFFFD');
  const chars = [...clean];
  return chars.length > 120 ? `${chars.slice(0, 119).join('')}…` : clean;
}

// A prompt's attachments as shown under it: [{key, name, size, type, thumb}] of those whose meta reads.
export function shownAttachments(list) {
  return list.map((a) => ({ a, meta: readAttachmentMeta(a.meta) })).filter((x) => x.meta)
    .map(({ a, meta }) => ({ key: a.key, name: shownName(meta.name), size: meta.size, type: meta.type, thumb: showableThumb(a.thumb) }));
}

export const sizeText = (n) => (n < 1024 ? `${n} B` : n < MiB ? `${Math.round(n / 1024)} KiB` : shownMiB(n));
