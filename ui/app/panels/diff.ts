// A line diff for the versions preview: what a version has that the
// current text does not, and the other way round.
export interface DiffLine {
  kind: "same" | "added" | "removed";
  text: string;
}

// Past this many lines on both sides the table would not fit in memory
// comfortably; the preview then shows the version's text as it is.
export const DIFF_LINE_LIMIT = 4000;

export function lineDiff(before: string, after: string): DiffLine[] | null {
  const a = before.split("\n");
  const b = after.split("\n");
  // The common head and tail need no table.
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const midA = a.slice(start, endA);
  const midB = b.slice(start, endB);
  if (midA.length > DIFF_LINE_LIMIT || midB.length > DIFF_LINE_LIMIT || midA.length * midB.length > 4_000_000) return null;
  const n = midA.length;
  const m = midB.length;
  const lcs = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) for (let j = m - 1; j >= 0; j--) lcs[i]![j] = midA[i] === midB[j] ? lcs[i + 1]![j + 1]! + 1 : Math.max(lcs[i + 1]![j]!, lcs[i]![j + 1]!);
  const out: DiffLine[] = a.slice(0, start).map((text) => ({ kind: "same", text }));
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && midA[i] === midB[j]) {
      out.push({ kind: "same", text: midA[i]! });
      i++;
      j++;
    } else if (j < m && (i >= n || lcs[i]![j + 1]! >= lcs[i + 1]![j]!)) {
      out.push({ kind: "added", text: midB[j++]! });
    } else {
      out.push({ kind: "removed", text: midA[i++]! });
    }
  }
  for (const text of a.slice(endA)) out.push({ kind: "same", text });
  return out;
}
