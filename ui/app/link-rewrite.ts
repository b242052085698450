// After a rename, the [[links]] that led to the note (or into the folder)
// are rewritten so they lead there still: a link is text in another note, so
// following the note means changing that text.
import { api } from "./api";
import type { TreeNode } from "./wire/vault";
import type { EditorSession } from "./editor-session";
import type { VaultSession } from "./vault-session";
import { baseName, isMarkdown, rebase, stem } from "./paths";
import { linkTargetFor } from "./link-targets";
import { resolveLink } from "./panels/links";

const WIKI = /\[\[([^\[\]\n|#]+)(#[^\[\]\n|]*)?(\|[^\[\]\n]*)?\]\]/g;
const SEARCH_LIMIT = 100;

// Code (fenced blocks and inline spans) shows links as text; they stay.
function codeRanges(text: string): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  const fence = /^( {0,3})(`{3,}|~{3,})[^\n]*\n[\s\S]*?(?:^\1\2[`~]*[ \t]*$|(?![\s\S]))/gm;
  for (const m of text.matchAll(fence)) ranges.push([m.index!, m.index! + m[0].length]);
  for (const m of text.matchAll(/`[^`\n]+`/g)) ranges.push([m.index!, m.index! + m[0].length]);
  return ranges;
}

// The text with every link that resolved, among `before`, to `from` or a
// path below it now naming where that path went under `to` (resolved among
// `after`). Headings and shown texts of the links are kept.
export function rewriteLinks(text: string, from: string, to: string, before: readonly string[], after: readonly string[]): string {
  if (!text.includes("[[")) return text;
  const code = codeRanges(text);
  const inCode = (at: number) => code.some(([s, e]) => at >= s && at < e);
  const oldPaths = [...before];
  return text.replace(WIKI, (whole, target: string, heading: string | undefined, shown: string | undefined, at: number) => {
    if (inCode(at)) return whole;
    const trimmed = target.trim();
    const hit = resolveLink(trimmed, oldPaths);
    if (hit === null || (hit !== from && !hit.startsWith(`${from}/`))) return whole;
    const moved = rebase(hit, from, to);
    let next = trimmed.includes("/") ? stem(moved) : linkTargetFor(moved, after);
    if (isMarkdown(trimmed)) next = moved;
    if (next === trimmed) return whole;
    return `[[${next}${heading ?? ""}${shown ?? ""}]]`;
  });
}

// The notes whose text may hold such a link: the index is searched for the
// old name (a link holds it), and further for "[[name" and "/name" when the
// first answer was cut at its limit.
async function candidates(recentId: string, name: string): Promise<Map<string, string>> {
  const found = new Map<string, string>();
  const queries = [name];
  for (let i = 0; i < queries.length; i++) {
    const response = await api.search(recentId, queries[i]!, SEARCH_LIMIT, "links");
    for (const d of response?.documents ?? []) if (isMarkdown(d.relPath)) found.set(d.objectRef.stableId, d.relPath);
    if (i === 0 && response && response.matchedDocuments > (response.documents?.length ?? 0)) queries.push(`[[${name}`, `/${name}`);
  }
  return found;
}

// The open note takes a rewritten link in its editor, or its new text shown.
export interface LinkRewriteHost {
  readonly vaults: Pick<VaultSession, "current">;
  readonly session: Pick<EditorSession, "doc" | "editor" | "tookDiskText">;
  renderDocument(): void;
}

export interface LinkFollowResult {
  rewritten: string[];
  failed: string[];
}

// Rewrites the links to `from` (a note or folder renamed to `to`) in the
// notes of the vault; `after` lists its notes once renamed, so the names
// they had before are those with the rename undone.
export async function followRenamedLinks(app: LinkRewriteHost, recentId: string, from: string, to: string, after: readonly TreeNode[]): Promise<LinkFollowResult> {
  const afterPaths = after.map((n) => n.relPath);
  const beforePaths = afterPaths.map((p) => rebase(p, to, from));
  const name = isMarkdown(baseName(from)) ? stem(baseName(from)) : baseName(from);
  const result: LinkFollowResult = { rewritten: [], failed: [] };
  let found: Map<string, string>;
  try {
    found = await candidates(recentId, name);
  } catch {
    return result;
  }
  for (const [stableId, relPath] of found) {
    if (app.vaults.current?.recentId !== recentId) break;
    try {
      const content = await api.read(recentId, stableId);
      const next = rewriteLinks(content.text, from, to, beforePaths, afterPaths);
      if (next === content.text) continue;
      const open = app.session.doc?.stableId === stableId ? app.session.doc : null;
      // An open note being edited takes the change in its editor instead,
      // saved with the person's own text.
      if (open && open.state !== "clean") {
        const view = app.session.editor.view;
        const mine = rewriteLinks(view.state.doc.toString(), from, to, beforePaths, afterPaths);
        if (mine !== view.state.doc.toString()) view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: mine }, userEvent: "input.complete" });
        result.rewritten.push(relPath);
        continue;
      }
      const outcome = await api.write(recentId, stableId, next, content.hash);
      if (outcome.outcome !== "written") {
        result.failed.push(relPath);
        continue;
      }
      result.rewritten.push(outcome.relPath);
      if (open && app.session.doc === open && open.state === "clean" && app.vaults.current?.recentId === recentId) {
        app.session.tookDiskText(open, outcome.afterHash, next);
        app.renderDocument();
      }
    } catch {
      result.failed.push(relPath);
    }
  }
  return result;
}
