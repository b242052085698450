// The changes an edit task proposes, as the person reviews them: the
// note's text and the task's result compared line by line, cut into hunks
// (a run of removed lines and the lines put in their place), and the text
// that results from taking only the hunks the person accepted.

export interface Hunk {
  // Where the hunk starts in the original, counted in lines.
  start: number;
  removed: string[];
  added: string[];
}

// Lines with their end kept, so applying never changes line endings or the
// presence of a final newline.
export function splitLines(text: string): string[] {
  const lines = text.match(/[^\n]*\n|[^\n]+$/g);
  return lines ?? [];
}

// Beyond this many line pairs the table would be too large to hold: the
// whole text is then one hunk.
const TABLE_LIMIT = 4_000_000;

export function diffHunks(before: string, after: string): Hunk[] {
  const a = splitLines(before);
  const b = splitLines(after);
  // The common head and tail are cut first; most edits touch a little.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const x = a.slice(head, a.length - tail);
  const y = b.slice(head, b.length - tail);
  if (x.length === 0 && y.length === 0) return [];
  if ((x.length + 1) * (y.length + 1) > TABLE_LIMIT) return [{ start: head, removed: x, added: y }];

  // Longest common subsequence, walked from the front.
  const width = y.length + 1;
  const table = new Uint32Array((x.length + 1) * width);
  for (let i = x.length - 1; i >= 0; i--) {
    for (let j = y.length - 1; j >= 0; j--) {
      table[i * width + j] = x[i] === y[j] ? table[(i + 1) * width + j + 1]! + 1 : Math.max(table[(i + 1) * width + j]!, table[i * width + j + 1]!);
    }
  }
  const hunks: Hunk[] = [];
  let open: Hunk | null = null;
  let i = 0;
  let j = 0;
  const hunkAt = (line: number) => (open ??= { start: head + line, removed: [], added: [] });
  const close = () => {
    if (open) hunks.push(open);
    open = null;
  };
  while (i < x.length || j < y.length) {
    if (i < x.length && j < y.length && x[i] === y[j]) {
      close();
      i++;
      j++;
    } else if (j < y.length && (i === x.length || table[i * width + j + 1]! >= table[(i + 1) * width + j]!)) {
      hunkAt(i).added.push(y[j++]!);
    } else {
      hunkAt(i).removed.push(x[i++]!);
    }
  }
  close();
  return hunks;
}

// The original with the accepted hunks put in; the others leave their lines as they were.
export function applyHunks(before: string, hunks: Hunk[], accepted: ReadonlySet<number>): string {
  const lines = splitLines(before);
  const out: string[] = [];
  let at = 0;
  hunks.forEach((hunk, index) => {
    while (at < hunk.start) out.push(lines[at++]!);
    if (accepted.has(index)) out.push(...hunk.added);
    else out.push(...hunk.removed);
    at += hunk.removed.length;
  });
  while (at < lines.length) out.push(lines[at++]!);
  return out.join("");
}
