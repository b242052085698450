// 随手记: each idea is a Markdown note in the vault's "随手记" folder, named by
// the moment it was written, so the folder's names sort by time. Tags and
// "已处理" are front-matter keys of the note itself.
import { frontMatterOf, frontMatterRows } from "../front-matter";
import { pageLink, quoted, sourceHref, type ExportSource } from "../source-links";

export const CAPTURE_FOLDER = "随手记";

export interface Capture {
  relPath: string;
  stableId: string;
  text: string; // the idea, without front matter
  tags: string[];
  done: boolean;
  // When it was written, from its name (ms since the epoch; 0 if not ours).
  at: number;
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

// "2026-12-17 114502"; a second capture within the same second takes "-2".
export function captureName(now: Date, taken: ReadonlySet<string>): string {
  const base = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
  for (let n = 1; ; n++) {
    const name = `${n === 1 ? base : `${base}-${n}`}.md`;
    if (!taken.has(name)) return name;
  }
}

export function captureTime(name: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2})(\d{2})(\d{2})(?:-\d+)?\.md$/.exec(name);
  if (!m) return 0;
  const [y, mo, d, hh, mm, ss] = m.slice(1).map(Number) as [number, number, number, number, number, number];
  return new Date(y, mo - 1, d, hh, mm, ss).getTime();
}

export function parseCapture(relPath: string, stableId: string, raw: string): Capture {
  const fm = frontMatterOf(raw);
  const rows = fm ? frontMatterRows(fm.lines) : [];
  const value = (key: string) => rows.find((r) => r.key === key)?.value ?? "";
  const tags = value("tags")
    .replace(/^\[|\]$/g, "")
    .split(",")
    .map((t) => t.trim().replace(/^["']|["']$/g, ""))
    .filter((t) => t !== "");
  const name = relPath.slice(relPath.lastIndexOf("/") + 1);
  return { relPath, stableId, text: (fm ? raw.slice(fm.length) : raw).replace(/^\n+/, "").trimEnd(), tags, done: value("status") === "done", at: captureTime(name) };
}

// The note's text for a capture, with only the keys it has.
export function captureText(c: Pick<Capture, "text" | "tags" | "done">): string {
  const keys: string[] = [];
  if (c.tags.length > 0) keys.push("tags:", ...c.tags.map((t) => `  - ${JSON.stringify(t)}`));
  if (c.done) keys.push('status: "done"');
  const body = `${c.text.trimEnd()}\n`;
  return keys.length === 0 ? body : `---\n${keys.join("\n")}\n---\n${body}`;
}

// Newest first; a query keeps the captures holding every one of its words,
// in the text or the tags.
export function shownCaptures(all: readonly Capture[], query: string, withDone: boolean): Capture[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  return all
    .filter((c) => withDone || !c.done)
    .filter((c) => {
      const hay = `${c.text}\n${c.tags.join(" ")}`.toLowerCase();
      return words.every((w) => hay.includes(w));
    })
    .sort((a, b) => b.at - a.at || b.relPath.localeCompare(a.relPath));
}

// What "移到笔记" appends to a note: each capture as its own paragraph.
export function appendedText(note: string, captures: readonly Capture[]): string {
  const added = captures.map((c) => c.text.trim()).filter((t) => t !== "").join("\n\n");
  if (added === "") return note;
  const base = note.trimEnd();
  return base === "" ? `${added}\n` : `${base}\n\n${added}\n`;
}

// A capture's text as it is shown: plain runs, and its Markdown links
// ([label](target)) as links with their label; the rest of Markdown is
// shown as written.
export type CapturePart = { text: string } | { label: string; href: string };

const LINK = /\[([^\]\n]*)\]\(\s*(<[^>\n]*>|[^()\s]+)\s*\)/g;

export function captureParts(text: string): CapturePart[] {
  const parts: CapturePart[] = [];
  let last = 0;
  for (const m of text.matchAll(LINK)) {
    if (m.index! > 0 && text[m.index! - 1] === "!") continue;
    if (m.index! > last) parts.push({ text: text.slice(last, m.index) });
    const raw = m[2]!;
    parts.push({ label: m[1] || raw, href: raw.startsWith("<") ? raw.slice(1, -1) : raw });
    last = m.index! + m[0].length;
  }
  if (last < text.length) parts.push({ text: text.slice(last) });
  return parts;
}

// A passage sent from the reader: the quote, then where it came from, with a
// link back to its page (a one-page document links to the file itself).
export function readerCaptureText(text: string, source: ExportSource, page: number, pageCount: number): string {
  const link = pageCount > 1 ? pageLink(source, page) : `[原文](${sourceHref(source)})`;
  return `${quoted(text)}\n\n——摘自《${source.title}》，${link}`;
}

// A feed article sent to 随手记: its title, a few lines of its summary as
// plain text, then where it came from with a link to the original.
export function feedCaptureText(article: { title: string; summary?: string; url?: string; sourceName?: string }): string {
  const plain = (article.summary ?? "").replace(/<[^>]*>/g, " ").replace(/&nbsp;/g, " ").replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/\s+/g, " ").trim();
  const excerpt = Array.from(plain).length > 200 ? `${Array.from(plain).slice(0, 200).join("")}…` : plain;
  const from = article.sourceName ? `来自订阅“${article.sourceName}”` : "来自订阅";
  const link = article.url ? `，[原文](${article.url.replace(/[()\s]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`)})` : "";
  return [article.title.replace(/\s+/g, " ").trim(), excerpt, `——${from}${link}`].filter((l) => l !== "").join("\n\n");
}
