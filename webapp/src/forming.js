// The text of an answer still being written, as Markdown can show it now.

// A growing text as far as it reads: a table row still being written waits for its end (and a
// table for its dashes, so its head does not show as a line of pipes first), and bold, italics
// or code opened on the last line are closed there, so no marker shows for a frame as text.
const TABLE_LINE = /^\s*\|/;
const TABLE_RULE = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|\s*$/;
export function formingText(text) {
  const lines = text.split('\n');
  let end = lines.length;
  if (TABLE_LINE.test(lines[end - 1])) end -= 1; // the row being written
  let start = end;
  while (start > 0 && TABLE_LINE.test(lines[start - 1])) start -= 1;
  if (start < end && !(end - start >= 2 && TABLE_RULE.test(lines[start + 1]))) end = start;
  if (end < lines.length) return lines.slice(0, end).join('\n');
  let shown = text;
  if ((shown.match(/^\s*(```|~~~)/gm) || []).length % 2 === 1) return shown; // inside code the markers are text
  const tail = shown.slice(shown.lastIndexOf('\n') + 1);
  if ((tail.match(/`/g) || []).length % 2 === 1) return `${shown}\``;
  if ((tail.match(/\*\*/g) || []).length % 2 === 1) shown = shown.endsWith('**') ? shown.slice(0, -2) : `${shown}**`;
  const single = (tail.replace(/\*\*/g, '').replace(/^\s*\*\s/, '').match(/\*/g) || []).length;
  if (single % 2 === 1) shown = shown.endsWith('*') && !shown.endsWith('**') ? shown.slice(0, -1) : `${shown}*`;
  return shown;
}
