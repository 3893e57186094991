// The start screen: the computers and their state, then the conversations, newest first.
import { h, relativeTime } from '../dom.js';
import { computerFor, computersOf, conversationsOf, projectNameOf } from '../model.js';

const STATUS_TEXT = { idle: 'idle', busy: 'busy', stopped: 'stopped', gone: 'gone', unknown: 'unknown' };

// `running`: a prompt runs on it, which its status says too once its next beat is in.
export function computerBadge(computer, { running = false } = {}) {
  let shown = computer ? computer.shown : 'unknown';
  if (running && shown === 'idle') shown = 'busy';
  return h('span', { class: `badge status-${shown}` }, STATUS_TEXT[shown] || shown);
}

export function homeView(app) {
  const computersBox = h('ul', { class: 'computers', 'aria-label': 'Computers' });
  const conversationsBox = h('ul', { class: 'conversations', 'aria-label': 'Conversations' });
  const root = h('main', { id: 'main', class: 'home' },
    h('h1', { class: 'visually-hidden' }, 'Farwick'),
    h('section', { 'aria-labelledby': 'computers-title' }, h('h2', { id: 'computers-title' }, 'Computers'), computersBox),
    h('section', { 'aria-labelledby': 'conversations-title' }, h('h2', { id: 'conversations-title' }, 'Conversations'), conversationsBox),
    h('div', { class: 'bottom-bar' }, h('a', { class: 'primary button', href: '#/new' }, 'New conversation'),
      h('a', { class: 'button sessions-link', href: '#/sessions' }, 'Sessions on the computer')));

  const update = (tree) => {
    if (tree === undefined) {
      computersBox.replaceChildren(h('li', { class: 'empty' }, 'Loading…'));
      conversationsBox.replaceChildren();
      return;
    }
    const now = Date.now();
    const computers = computersOf(tree, now, app.seen);
    computersBox.replaceChildren(...(computers.length
      ? computers.map((c) => h('li', { class: 'computer', dataset: { computer: c.id || '_heartbeat' } },
        h('span', { class: 'host' }, c.hostname),
        computerBadge(c),
        h('span', { class: 'meta' }, c.lastSeen ? `seen ${relativeTime(c.lastSeen, now)}` : '', c.version ? ` · v${c.version}` : '')))
      : [h('li', { class: 'empty' }, 'No computer has reported yet. Start farwick on a computer signed in to this account.')]));
    const conversations = conversationsOf(tree);
    conversationsBox.replaceChildren(...(conversations.length
      ? conversations.map((c) => {
        const on = computerFor(c, computers);
        const project = projectNameOf(c, on);
        // An answer newer than the newest this device has shown.
        const seen = app.seenAnswers[c.id];
        const unseen = Boolean(c.newestAnswer) && (!seen || seen < c.newestAnswer);
        return h('li', {},
          h('a', { class: `conversation${unseen ? ' unseen' : ''}`, href: `#/c/${encodeURIComponent(c.id)}`, dataset: { conversation: c.id } },
            h('span', { class: 'title' }, unseen ? h('span', { class: 'unseen-mark', role: 'img', 'aria-label': 'New answer' }) : null, c.title),
            h('span', { class: 'meta' },
              c.asking ? h('span', { class: 'badge status-busy asking' }, 'asks you') : c.running ? h('span', { class: 'badge status-busy' }, 'running') : null,
              on ? ` ${on.hostname}` : c.computer ? ` ${c.computer}` : '',
              project ? h('span', { class: 'project' }, ` · ${project}`) : null,
              ` · ${relativeTime(c.lastActivity, now)}`)));
      })
      : [h('li', { class: 'empty' }, 'No conversations yet.')]));
  };
  return { root, update, title: 'Farwick' };
}
