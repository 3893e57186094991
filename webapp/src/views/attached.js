// What a message carries besides its text: a prompt's attachments (thumbnails and names) and,
// under an answer, the line that says what its run changed and opens the changes view.
import { changesSummary, readChanges } from '../../../schema/branch_schema.cjs';
import { shownAttachments, sizeText } from '../attachments.js';
import { h } from '../dom.js';

// The list under a prompt, or null when it has none. Names are text; a thumb shows only when it
// is a picture's data URL (showableThumb).
export function attachmentsList(list) {
  const shown = shownAttachments(list || []);
  if (!shown.length) return null;
  return h('ul', { class: 'attachments', 'aria-label': 'Attachments' }, shown.map((a) => h('li', { class: 'attachment', dataset: { attachment: a.key } },
    a.thumb ? h('img', { class: 'attachment-thumb', src: a.thumb, alt: '' }) : null,
    h('span', { class: 'attachment-name' }, a.name), h('span', { class: 'attachment-size' }, sizeText(a.size)))));
}

// What a prompt's attachments look like, for telling when its bubble must be drawn again without
// writing out every thumb on each render: a thumb is written once, with its attachment.
export const attachmentsKey = (list) => (list || []).map((a) => `${a.key}:${a.meta}:${a.thumb.length}:${a.thumb.slice(-24)}`).join('\n');

// A link to the changes view of answer `a`, or null when its run changed nothing that reads.
export function changesLine(conversation, a) {
  const changes = a.changes ? readChanges(a.changes) : null;
  if (!changes || !conversation || (changes.files.length === 0 && changes.more === 0)) return null;
  const href = `#/c/${encodeURIComponent(conversation)}/changes/${encodeURIComponent(a.id)}`;
  return h('p', { class: 'changes-line' }, h('a', { class: 'changes-summary', href }, changesSummary(changes)));
}
