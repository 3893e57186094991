// The prompt box's "Attach": camera, photos or files (several at once), the chosen ones as chips
// with Remove, and the upload's progress. The files stay until the prompt went, so a failed
// upload can be sent again as it was.
import { paths } from '../../../schema/branch_schema.cjs';
import { append, h, uniqueId } from '../dom.js';
import { limitProblem, prepareFile, removeAttachments, shownName, sizeText, writeAttachments } from '../attachments.js';

// `canAttach()`: '' when the computer the prompt goes to takes attachments, else why not.
// `onProblem(text)`: shows a message by the prompt box ('' clears it).
export function attachPicker({ branch, canAttach, onProblem }) {
  let items = [];
  let preparing = 0;
  // Opened by the buttons below (so out of the tab order), named for screen readers all the same.
  const input = (name, label, props) => h('input', { type: 'file', name, class: 'visually-hidden', tabIndex: -1, 'aria-label': label, ...props });
  const camera = input('attach-camera', 'Take a photo', { accept: 'image/*', capture: 'environment' });
  const photos = input('attach-photos', 'Choose photos', { accept: 'image/*', multiple: true });
  const files = input('attach-files', 'Choose files', { multiple: true });
  const menuId = uniqueId('attach-menu');
  const choice = (label, which) => h('button', { type: 'button', class: 'secondary attach-choice', onclick: () => {
    menu.hidden = true;
    toggle.setAttribute('aria-expanded', 'false');
    which.click();
  } }, label);
  const menu = h('div', { id: menuId, class: 'attach-menu', hidden: true },
    choice('Camera', camera), choice('Photos', photos), choice('Files', files));
  const toggle = h('button', { type: 'button', class: 'secondary attach', 'aria-expanded': 'false', 'aria-controls': menuId }, 'Attach');
  toggle.addEventListener('click', () => {
    const why = canAttach();
    if (why) {
      onProblem(why);
      return;
    }
    menu.hidden = !menu.hidden;
    toggle.setAttribute('aria-expanded', String(!menu.hidden));
  });
  const chips = h('ul', { class: 'attach-chips', 'aria-label': 'Attached files', hidden: true });
  const progress = h('progress', { class: 'attach-progress', max: 1, value: 0, hidden: true });
  const progressText = h('span', { class: 'attach-progress-text', role: 'status' });
  let kept = null; // {conversation, id}: the prompt key of an upload that failed, used again
  // The files changed after a failed try: what it left under its key goes, the next try has its own.
  const dropKept = () => {
    const was = kept;
    kept = null;
    if (!was) return;
    // Not when the prompt went all the same (its answer was lost, not its write).
    branch.get(paths.message(was.conversation, was.id))
      .then((prompt) => (prompt ? null : removeAttachments(branch, was.conversation, was.id))).catch(() => {});
  };

  const draw = () => {
    chips.hidden = items.length === 0 && preparing === 0;
    chips.replaceChildren();
    append(chips, [items.map((item) => h('li', { class: 'attach-chip' },
      item.thumb ? h('img', { src: item.thumb, alt: '', class: 'attach-thumb' }) : null,
      h('span', { class: 'attach-name' }, shownName(item.name)), h('span', { class: 'attach-size' }, sizeText(item.size)),
      h('button', { type: 'button', class: 'link attach-remove', 'aria-label': `Remove ${shownName(item.name)}`, onclick: () => {
        items = items.filter((x) => x !== item);
        dropKept();
        onProblem(limitProblem(items));
        draw();
      } }, 'Remove'))),
    preparing ? h('li', { class: 'attach-chip preparing' }, `Preparing ${preparing}…`) : null]);
  };

  let queue = Promise.resolve(); // files chosen one after another are listed (and sent) in that order
  const take = (list) => {
    const why = canAttach();
    if (why) {
      onProblem(why);
      return;
    }
    preparing += list.length;
    draw();
    queue = queue.then(() => prepare(list));
  };
  const prepare = async (list) => {
    let unread = '';
    try {
      for (const file of list) {
        try {
          items.push(await prepareFile(file));
        } catch (err) {
          unread = `${shownName(file.name)} could not be read (${err.message}), so it is not attached.`;
        } finally {
          preparing -= 1;
          draw();
        }
      }
    } finally {
      dropKept();
      onProblem(limitProblem(items) || unread);
    }
  };
  for (const el of [camera, photos, files]) {
    el.addEventListener('change', () => {
      const list = [...el.files];
      el.value = ''; // the same file can be chosen again after Remove
      if (list.length) take(list);
    });
  }

  return {
    row: h('div', { class: 'attach-row' }, toggle, menu, camera, photos, files, chips, h('div', { class: 'attach-upload' }, progress, progressText)),
    // Files from elsewhere than the inputs (pasted into the prompt box).
    take: (list) => take([...list]),
    has: () => items.length > 0,
    busy: () => preparing > 0,
    // Why the chosen files cannot go now, or ''.
    problem: () => (items.length ? canAttach() || limitProblem(items) : ''),
    // Writes the files under a prompt key of `conversation` (made here, or the one of a failed try
    // of the same files) and gives sendPrompt's `prompt` {id, attachments}; {} without files.
    async upload(conversation, pushId) {
      if (!items.length) return {};
      const id = kept && kept.conversation === conversation ? kept.id : pushId();
      kept = { conversation, id };
      progress.hidden = false;
      // What goes is what was chosen at Send: nothing is removed or added while it uploads.
      chips.inert = true;
      toggle.disabled = true;
      const show = (done, total) => {
        progress.value = total ? done / total : 1;
        progressText.textContent = `Sending files… ${total ? Math.floor((100 * done) / total) : 100}%`;
      };
      try {
        const attachments = await writeAttachments(branch, conversation, id, items, show);
        return { id, attachments };
      } catch (err) {
        progressText.textContent = '';
        throw new Error(`The files did not go (${err.message}); the prompt was not sent. They are still here: send again.`);
      } finally {
        progress.hidden = true;
        chips.inert = false;
        toggle.disabled = false;
      }
    },
    // The prompt went (or its upload is given up with its conversation).
    sent() {
      items = [];
      kept = null;
      progressText.textContent = '';
      draw();
    },
    // The key of a failed try whose prompt may have been written all the same.
    retrying: (conversation) => Boolean(kept && kept.conversation === conversation),
  };
}
