// A note's front matter: the block between a first line "---" and the next
// line "---" (or "..."). Its plain "key: value" lines are properties, never
// a setext heading or a rule.

export interface FrontMatter {
  // Characters the block takes, closing line and its line end included.
  length: number;
  // The lines between the fences, as written.
  lines: string[];
}

export function frontMatterOf(text: string): FrontMatter | null {
  const first = /^---[ \t]*\r?\n/.exec(text);
  if (!first) return null;
  const lines: string[] = [];
  let at = first[0].length;
  while (at <= text.length) {
    const end = text.indexOf("\n", at);
    const stop = end < 0 ? text.length : end + 1;
    const line = text.slice(at, end < 0 ? text.length : end).replace(/\r$/, "");
    if (/^(---|\.\.\.)[ \t]*$/.test(line)) return { length: stop, lines };
    lines.push(line);
    if (end < 0) break;
    at = stop;
  }
  return null;
}

// The block as rows of key and value for display; a list under a key joins
// its items, and lines that are not "key: value" stay with the key above.
export function frontMatterRows(lines: readonly string[]): { key: string; value: string }[] {
  const rows: { key: string; value: string }[] = [];
  for (const line of lines) {
    const pair = /^([^\s:#-][^:]*):(?:\s+(.*))?$/.exec(line);
    if (pair) rows.push({ key: pair[1]!.trim(), value: unquote((pair[2] ?? "").trim()) });
    else if (rows.length > 0 && line.trim() !== "") {
      const last = rows[rows.length - 1]!;
      const item = line.trim().replace(/^-\s*/, "");
      last.value = last.value === "" ? unquote(item) : `${last.value}, ${unquote(item)}`;
    }
  }
  return rows;
}

function unquote(v: string): string {
  return /^(["']).*\1$/.test(v) && v.length >= 2 ? v.slice(1, -1) : v;
}
