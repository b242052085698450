// Every file of a vault that has an identity, listed folder by folder.
import { api } from "./api";
import type { TreeNode } from "./wire/vault";
import { QUICK_SWITCH_LIMIT } from "./app-common";

// The vault's files with an identity, folder by folder (the folders already
// listed in `known` are not asked again).
export async function walkVaultFiles(recentId: string, known: ReadonlyMap<string, TreeNode[]> = new Map(), limit = QUICK_SWITCH_LIMIT): Promise<TreeNode[]> {
  const out: TreeNode[] = [];
  let queue = [""];
  while (queue.length > 0 && out.length < limit) {
    const lists = await Promise.all(queue.map((f) => (known.get(f) ? Promise.resolve(known.get(f)!) : api.list(recentId, f).catch(() => [] as TreeNode[]))));
    queue = [];
    for (const nodes of lists) {
      for (const n of nodes) {
        if (n.directory && !n.symlink) queue.push(n.relPath);
        else if (!n.directory && n.objectRef) out.push(n);
      }
    }
  }
  return out;
}
