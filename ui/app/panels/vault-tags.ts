// The tags a vault's notes use, from the editor catalog (front matter and
// inline #tags), the most used first: offered beside a note's own tags.
import { editorApi } from "../editors/api";
import type { CatalogRow } from "../wire/file-editors";
import { parseFrontMatter } from "../front-matter";

const FRESH_MS = 30000;
// Module-local: a short-lived cache of one vault's tags, emptied by forgetVaultTags after a save.
let kept: { recentId: string; tags: string[]; at: number } | null = null;

export function tagsOf(rows: readonly CatalogRow[]): string[] {
  const counts = new Map<string, number>();
  const add = (tag: unknown) => {
    if (typeof tag !== "string") return;
    const t = tag.trim().replace(/^#/, "");
    if (t !== "") counts.set(t, (counts.get(t) ?? 0) + 1);
  };
  for (const row of rows) {
    const own = new Set<string>(row.inlineTags);
    if (row.frontmatter !== null) {
      const tags = parseFrontMatter(`---\n${row.frontmatter}\n---\n`).tags;
      for (const t of Array.isArray(tags) ? tags : [tags]) if (typeof t === "string") own.add(t);
    }
    for (const t of own) add(t);
  }
  return [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)).map(([t]) => t);
}

export async function vaultTags(recentId: string): Promise<string[]> {
  if (kept && kept.recentId === recentId && performance.now() - kept.at < FRESH_MS) return kept.tags;
  const catalog = await editorApi.catalog(recentId, false);
  kept = { recentId, tags: tagsOf(catalog.documents), at: performance.now() };
  return kept.tags;
}

export function forgetVaultTags(): void {
  kept = null;
}
