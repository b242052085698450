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

export type FrontMatterScalar = string | number | boolean | null;
export type FrontMatterValue = FrontMatterScalar | FrontMatterScalar[];

function scalar(raw: string): FrontMatterScalar {
  const t = raw.trim();
  if (t === "") return null;
  if (/^(true|false)$/i.test(t)) return t.toLowerCase() === "true";
  if (/^-?\d+(\.\d+)?$/.test(t)) return Number(t);
  if ((t.startsWith('"') && t.endsWith('"')) || (t.startsWith("'") && t.endsWith("'"))) return t.slice(1, -1);
  return t;
}

// The simple YAML a note's front matter holds: key: value, inline [a, b]
// lists and "- item" lists. What it cannot read is left to the core.
export function parseFrontMatter(text: string): Record<string, FrontMatterValue> {
  const lines = text.split("\n");
  if (lines[0]?.trim() !== "---") return {};
  const out: Record<string, FrontMatterValue> = {};
  let listKey: string | null = null;
  for (let i = 1; i < lines.length; i++) {
    const l = lines[i]!;
    if (l.trim() === "---" || l.trim() === "...") return out;
    const item = /^\s+-\s+(.*)$/.exec(l);
    if (item && listKey) {
      (out[listKey] as FrontMatterScalar[]).push(scalar(item[1]!));
      continue;
    }
    const kv = /^([A-Za-z_][\w-]*):\s*(.*)$/.exec(l);
    if (!kv) continue;
    const [, key, rest] = kv;
    listKey = null;
    if (rest === "") {
      out[key!] = [];
      listKey = key!;
    } else if (rest!.startsWith("[") && rest!.endsWith("]")) {
      out[key!] = rest!.slice(1, -1).split(",").map((s) => scalar(s)).filter((s) => s !== null);
    } else {
      out[key!] = scalar(rest!);
    }
  }
  return {};
}

