// What the views show, derived from the branch copy. Everything in it is untrusted data: only
// strings and numbers of the expected kinds are taken.
export const GONE_AFTER_MS = 90_000;

const str = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const obj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null);

// Push keys sort by creation time in plain code-unit order (not the locale's).
const byKey = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// `seen` remembers, per computer, when this page last saw its heartbeat change, so a phone
// whose clock is off still notices a computer that stopped beating.
export function computersOf(tree, now = Date.now(), seen = new Map()) {
  const root = obj(tree) || {};
  const list = [];
  const computers = obj(root._computers);
  if (computers) {
    for (const [id, raw] of Object.entries(computers)) {
      const c = obj(raw);
      if (c) list.push({ id, hostname: str(c.hostname) || id, status: str(c.status), version: str(c.version), lastSeen: num(c.lastSeen) });
    }
  }
  const beat = obj(root._heartbeat);
  if (list.length === 0 && beat) {
    list.push({ id: '', hostname: str(beat.hostname) || 'Computer', status: str(beat.status), version: '', lastSeen: num(beat.lastHeartbeat) });
  }
  for (const c of list) {
    const key = c.id || '_heartbeat';
    const prior = seen.get(key);
    if (!prior || prior.lastSeen !== c.lastSeen) seen.set(key, { lastSeen: c.lastSeen, at: now });
    const seenAt = seen.get(key).at;
    const byClock = c.lastSeen === null ? Infinity : now - c.lastSeen;
    const byWatch = prior ? now - seenAt : Infinity;
    c.gone = Math.min(byClock, byWatch) > GONE_AFTER_MS;
    if (!['idle', 'busy', 'stopped'].includes(c.status)) c.status = 'unknown';
    c.shown = c.gone ? 'gone' : c.status;
  }
  list.sort((a, b) => byKey(a.hostname.toLowerCase(), b.hostname.toLowerCase()));
  return list;
}

// A prompt runs while it is pending or processing. Any other status ("done", "error") means its
// run has ended, whatever other fields the record still carries (a cancel mark, a progress the
// relay left behind).
export const isRunning = (m) => m.status === 'pending' || m.status === 'processing';

export function messagesOf(conversation) {
  const messages = obj(obj(conversation) && conversation.messages);
  if (!messages) return [];
  return Object.keys(messages)
    .sort(byKey)
    .map((id) => ({ id, raw: obj(messages[id]) }))
    .filter((m) => m.raw)
    .map(({ id, raw }) => {
      const progress = obj(raw.progress);
      const claimed = obj(raw.claimedBy);
      return {
        id,
        role: raw.role === 'assistant' ? 'assistant' : raw.role === 'user' ? 'user' : 'other',
        text: str(raw.text),
        status: str(raw.status),
        timestamp: num(raw.timestamp),
        cancel: raw.cancel === true,
        claimedBy: claimed ? { computer: str(claimed.computer), host: str(claimed.host) } : null,
        progress: progress ? { text: str(progress.text), step: str(progress.step), updated: num(progress.updated) } : null,
      };
    });
}

export function conversationsOf(tree) {
  const root = obj(tree) || {};
  const list = [];
  for (const [id, raw] of Object.entries(root)) {
    const c = obj(raw);
    if (!c || !obj(c.messages)) continue;
    const messages = messagesOf(c);
    if (messages.length === 0) continue;
    const first = messages.find((m) => m.role === 'user') || messages[0];
    let last = num(c.createdAt) || 0;
    for (const m of messages) if (m.timestamp !== null && m.timestamp > last) last = m.timestamp;
    list.push({
      id,
      title: titleOf(first.text),
      computer: str(c.computer),
      lastActivity: last,
      count: messages.length,
      running: messages.some((m) => m.role === 'user' && isRunning(m)),
    });
  }
  list.sort((a, b) => b.lastActivity - a.lastActivity || byKey(b.id, a.id));
  return list;
}

export function titleOf(text) {
  const line = text.trim().split('\n', 1)[0].trim();
  if (!line) return 'Untitled';
  return line.length > 90 ? `${line.slice(0, 88)}…` : line;
}

// The computer a conversation lives on, by id; else (one heartbeat only) the only one there is.
export function computerFor(conversation, computers) {
  if (conversation && conversation.computer) return computers.find((c) => c.id === conversation.computer) || null;
  return computers.length === 1 ? computers[0] : null;
}
