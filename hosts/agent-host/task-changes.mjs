// The changes a task made, line by line, for the person to review: the
// longest common run of lines kept, the rest shown as removed or added.
// Bounded: past LINE_LIMIT lines on either side the rest is one replaced block.
const LINE_LIMIT = 2_000;

export function lineChanges(before, after) {
  const a = String(before).split('\n');
  const b = String(after).split('\n');
  const headA = a.slice(0, LINE_LIMIT);
  const headB = b.slice(0, LINE_LIMIT);
  const n = headA.length;
  const m = headB.length;
  // lengths[i][j]: the common lines of headA[i..] and headB[j..].
  const lengths = Array.from({ length: n + 1 }, () => new Uint16Array(m + 1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lengths[i][j] = headA[i] === headB[j] ? lengths[i + 1][j + 1] + 1 : Math.max(lengths[i + 1][j], lengths[i][j + 1]);
    }
  }
  const out = [];
  const push = (type, text) => {
    const last = out[out.length - 1];
    if (last && last.type === type) last.lines.push(text);
    else out.push({ type, lines: [text] });
  };
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (headA[i] === headB[j]) { push('same', headA[i]); i++; j++; }
    else if (lengths[i + 1][j] >= lengths[i][j + 1]) push('removed', headA[i++]);
    else push('added', headB[j++]);
  }
  for (; i < a.length; i++) push('removed', a[i]);
  for (; j < b.length; j++) push('added', b[j]);
  return out;
}

// How much changed: counts of removed and added lines.
export function changeCounts(changes) {
  let removed = 0;
  let added = 0;
  for (const block of changes) {
    if (block.type === 'removed') removed += block.lines.length;
    else if (block.type === 'added') added += block.lines.length;
  }
  return { removed, added };
}
