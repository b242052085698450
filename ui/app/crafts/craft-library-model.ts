// What the craft library holds, read from its vault: each delivered craft
// is a bundle folder named "{title}-{artifact digest}-r{revision}" holding
// its entry page (HTML) and companions. Folders of any other shape are not
// crafts and are left out.
import type { TreeNode, VaultEntry } from "../wire/vault";

// The library's folder, as the desktop makes it in the Documents folder.
export const LIBRARY_FOLDER = "Craft 作品库";

export interface CraftBundle {
  folder: string;
  title: string;
  revision: number;
  modifiedMs: number;
}

const BUNDLE = /^(.+)-([0-9a-f]{64})-r([1-9][0-9]{0,6})$/;

export function bundleOf(node: TreeNode): CraftBundle | null {
  if (!node.directory || node.symlink) return null;
  const match = BUNDLE.exec(node.name);
  if (!match) return null;
  return { folder: node.name, title: match[1]!, revision: Number(match[3]), modifiedMs: node.modifiedMs ?? 0 };
}

// Newest first; a craft's revisions side by side, the latest first.
export function libraryOf(nodes: TreeNode[]): CraftBundle[] {
  return nodes
    .map(bundleOf)
    .filter((b): b is CraftBundle => b !== null)
    .sort((a, b) => b.modifiedMs - a.modifiedMs || a.title.localeCompare(b.title) || b.revision - a.revision);
}

// The library among the recent vaults: the one in its own folder.
export function libraryVault(vaults: VaultEntry[]): VaultEntry | null {
  return vaults.find((v) => v.availability === "ok" && v.displayLocation.replace(/[/\\]+$/, "").split(/[/\\]/).pop() === LIBRARY_FOLDER) ?? null;
}

// The bundle's entry page: its one HTML member, or "index.html" among several.
export function entryOf(members: TreeNode[]): TreeNode | null {
  const pages = members.filter((m) => !m.directory && !m.symlink && m.name.endsWith(".html") && m.objectRef);
  if (pages.length === 1) return pages[0]!;
  return pages.find((m) => m.name === "index.html") ?? null;
}
