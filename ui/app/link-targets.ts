// What `[[` offers while it is typed: the text after an unclosed `[[` on the
// cursor's line, the vault's notes that match it, and the link each becomes;
// after `[[note#`, the headings of that note.
import { rankPaths } from "./fuzzy";
import { baseName, isMarkdown, stem } from "./paths";
import { resolveLink } from "./panels/links";
import type { MenuOption, MenuTrigger } from "./inline-menu";

export const LINK_OPTIONS = 8;

// The `[[` being typed before the cursor: where it starts in the line and
// what follows it (a name, then at most one `#` and a heading); none once it
// is closed or holds what a link cannot.
export function openLinkQuery(before: string): { at: number; query: string } | null {
  const at = before.lastIndexOf("[[");
  if (at < 0) return null;
  const query = before.slice(at + 2);
  if (/[\[\]|]/.test(query) || query.split("#").length > 2) return null;
  return { at, query };
}

// The headings of the note a `note#heading` query names that hold the typed
// heading text, those starting with it first, in the note's order; each
// with the link it becomes.
export function headingOptions(query: string, paths: readonly string[], headings: readonly string[], limit = LINK_OPTIONS): LinkOption[] {
  const hash = query.indexOf("#");
  const note = query.slice(0, hash).trim();
  const relPath = note ? resolveLink(note, paths.filter((p) => isMarkdown(p))) : null;
  if (!relPath) return [];
  const q = query.slice(hash + 1).trim().toLowerCase();
  const starts = headings.filter((t) => t.toLowerCase().startsWith(q));
  const holds = headings.filter((t) => !t.toLowerCase().startsWith(q) && t.toLowerCase().includes(q));
  return [...new Set([...starts, ...holds])].slice(0, limit).map((text) => ({ relPath, label: text, target: `${note}#${text}` }));
}

// The link text that leads to a note: its name, or its path when another
// note of that name would be found first.
export function linkTargetFor(relPath: string, paths: readonly string[]): string {
  const name = stem(baseName(relPath));
  return resolveLink(name, [...paths]) === relPath ? name : stem(relPath);
}

export interface LinkOption {
  relPath: string;
  label: string;
  target: string;
}

// A link names a note, so names that hold the typed text come first (those
// that start with it before the rest), then paths that do, then the loose
// matches of the quick switcher.
export function linkOptions(query: string, paths: readonly string[], limit = LINK_OPTIONS): LinkOption[] {
  const notes = paths.filter((p) => isMarkdown(p));
  const q = query.trim().toLowerCase();
  const tiers: string[][] = [[], [], []];
  for (const p of notes) {
    const name = stem(baseName(p)).toLowerCase();
    if (name.startsWith(q)) tiers[0]!.push(p);
    else if (name.includes(q)) tiers[1]!.push(p);
    else if (p.toLowerCase().includes(q)) tiers[2]!.push(p);
  }
  const byName = (a: string, b: string) => baseName(a).length - baseName(b).length || a.split("/").length - b.split("/").length || a.localeCompare(b);
  const picked = tiers.flatMap((t) => t.sort(byName)).slice(0, limit);
  if (picked.length < limit) {
    const taken = new Set(picked);
    picked.push(...rankPaths(q, notes, limit).filter((p) => !taken.has(p)).slice(0, limit - picked.length));
  }
  return picked.map((relPath) => ({ relPath, label: stem(baseName(relPath)), target: linkTargetFor(relPath, notes) }));
}

// `[[` in the editor: the notes come from the vault's document list, a
// note's headings from `headings` (its text read when asked).
export function linkTrigger(paths: () => Promise<readonly string[]>, headings: (relPath: string) => Promise<readonly string[]> = async () => []): MenuTrigger<LinkOption & MenuOption> {
  return {
    id: "link",
    match: (before) => openLinkQuery(before),
    options: async (query) => {
      const all = await paths();
      if (!query.includes("#")) return linkOptions(query, all).map((o) => ({ ...o, key: o.relPath, detail: o.relPath }));
      const note = resolveLink(query.slice(0, query.indexOf("#")).trim(), all.filter((p) => isMarkdown(p)));
      const found = note ? await headings(note).catch(() => []) : [];
      return headingOptions(query, all, found).map((o) => ({ ...o, key: `${o.relPath}#${o.label}`, detail: `${stem(baseName(o.relPath))} 中的标题` }));
    },
    apply: (view, option, from, to) => {
      const insert = `[[${option.target}]]`;
      // A closing `]]` already after the cursor is taken over, not doubled.
      const end = view.state.sliceDoc(to, to + 2) === "]]" ? to + 2 : to;
      view.dispatch({ changes: { from, to: end, insert }, selection: { anchor: from + insert.length }, userEvent: "input.complete" });
    },
  };
}
