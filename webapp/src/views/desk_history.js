// A session's turns from the desk, as the computer reads them from its transcript: the prompts a
// person typed, the assistant's texts and one line per tool step, marked as history from the
// computer. Asked for when shown, never kept in the branch; "Earlier" asks for the page before.
import { ANSWER_EARLIER, ANSWER_TURNS, TURN_AT, TURN_KIND, TURN_PROMPT, TURN_TEXT, TURN_TOOL } from '../../../schema/branch_schema.cjs';
import { h } from '../dom.js';
import { answerText, sessionHistory } from '../sessions.js';

// One page of turns, oldest first, and what to ask for the page before it (undefined: none).
// `since` (ms) leaves out the turns from then on: a conversation's own prompts and answers, which it
// shows already (its first prompt was written before the computer's CLI recorded it).
async function historyPage(app, computer, project, session, before, since) {
  const { key, answer } = await sessionHistory(app, computer, project, session, before);
  const turns = Array.isArray(answer[ANSWER_TURNS]) ? answer[ANSWER_TURNS] : [];
  const items = await Promise.all(turns.map(async (t, n) => {
    if (!t || typeof t !== 'object') return null;
    const at = typeof t[TURN_AT] === 'string' ? Date.parse(t[TURN_AT]) : NaN;
    if (since && Number.isFinite(at) && at >= since) return null;
    const text = await answerText(app, key, `${ANSWER_TURNS}/${n}/${TURN_TEXT}`, t[TURN_TEXT]);
    const kind = t[TURN_KIND] === TURN_PROMPT ? 'prompt' : t[TURN_KIND] === TURN_TOOL ? 'tool' : 'answer';
    return h('li', { class: `turn ${kind} from-computer` }, text);
  }));
  return { items: items.filter(Boolean), before: Number.isInteger(answer[ANSWER_EARLIER]) ? answer[ANSWER_EARLIER] : undefined };
}

// The history with its "Earlier" button. `load()` asks for the newest page first, then each
// earlier one; `onError` gets what went wrong.
export function deskHistory(app, { computer, project, session, since }, onError) {
  const turns = h('ol', { class: 'history', 'aria-label': 'History from the computer' });
  const earlier = h('button', { type: 'button', class: 'earlier', hidden: true }, 'Earlier');
  let before;
  let loading = false;
  const load = async () => {
    if (loading) return;
    loading = true;
    try {
      const page = await historyPage(app, computer, project, session, before, since);
      turns.prepend(...page.items);
      before = page.before;
      earlier.hidden = before === undefined;
    } finally {
      loading = false;
    }
  };
  earlier.addEventListener('click', () => load().catch(onError));
  return { earlier, turns, load };
}
