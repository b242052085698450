// The changes an edit task proposes, as the person reviews them: the
// note's text and the task's result compared line by line (the versions
// panel's line diff), cut into hunks (a run of removed lines and the lines
// put in their place), and the text that results from taking only the
// hunks the person accepted. Lines are split at "\n" and joined the same
// way, so line endings and a final newline come through as they were.
import { lineDiff } from "../app/panels/diff";

export interface Hunk {
  // Where the hunk starts in the original, counted in lines.
  start: number;
  removed: string[];
  added: string[];
}

export function diffHunks(before: string, after: string): Hunk[] {
  if (before === after) return [];
  const lines = lineDiff(before, after);
  // Too large to compare line by line: the whole text is one change.
  if (!lines) return [{ start: 0, removed: before.split("\n"), added: after.split("\n") }];
  const hunks: Hunk[] = [];
  let open: Hunk | null = null;
  let at = 0;
  for (const line of lines) {
    if (line.kind === "same") {
      if (open) hunks.push(open);
      open = null;
      at++;
      continue;
    }
    open ??= { start: at, removed: [], added: [] };
    if (line.kind === "removed") {
      open.removed.push(line.text);
      at++;
    } else open.added.push(line.text);
  }
  if (open) hunks.push(open);
  return hunks;
}

// The original with the accepted hunks put in; the others leave their lines as they were.
export function applyHunks(before: string, hunks: Hunk[], accepted: ReadonlySet<number>): string {
  const lines = before.split("\n");
  const out: string[] = [];
  let at = 0;
  hunks.forEach((hunk, index) => {
    while (at < hunk.start) out.push(lines[at++]!);
    out.push(...(accepted.has(index) ? hunk.added : hunk.removed));
    at += hunk.removed.length;
  });
  while (at < lines.length) out.push(lines[at++]!);
  return out.join("\n");
}
