import { api } from "./api";
import type { TreeNode } from "./wire/vault";
import { notify } from "./dom";
import { isWithin, parentPath } from "./paths";
import { reorder } from "./tree-order";
import { failureText } from "./app-common";
import type { FileTree } from "./file-tree";
import type { VaultSession } from "./vault-session";

export type DropZone = "before" | "after" | "into";

// A drop reorders the tree's listing or moves the entry, then the tree draws.
export interface DropHost {
  readonly vaults: Pick<VaultSession, "current">;
  readonly tree: Pick<FileTree, "children" | "dragPath" | "loadOrder" | "order" | "setOrder" | "sorted">;
  moveTo(node: TreeNode, dest: string): Promise<void>;
}

// Where a drop lands, from the dragged path, the row under the pointer and
// the pointer's height within that row (0 top, 1 bottom). Siblings reorder;
// a folder takes what is dropped on its middle or comes from elsewhere.
export function zoneAt(dragged: string | null, target: { relPath: string; directory: boolean }, y: number): DropZone | null {
  if (!dragged || dragged === target.relPath || isWithin(target.relPath, dragged)) return null;
  const sameParent = parentPath(dragged) === parentPath(target.relPath);
  if (target.directory && (!sameParent || (y > 0.25 && y < 0.75))) return parentPath(dragged) === target.relPath ? null : "into";
  if (!sameParent) return null;
  return y < 0.5 ? "before" : "after";
}

export function dropZone(app: Pick<DropHost, "tree">, e: DragEvent, el: HTMLElement, target: TreeNode): DropZone | null {
  const r = el.getBoundingClientRect();
  return zoneAt(app.tree.dragPath, target, (e.clientY - r.top) / r.height);
}

export async function dropOn(app: DropHost, dragged: string, target: TreeNode, zone: "before" | "after" | "into"): Promise<void> {
  if (!app.vaults.current) return;
  const folder = parentPath(dragged);
  const node = (app.tree.children.get(folder) ?? []).find((n) => n.relPath === dragged);
  if (!node) return;
  if (zone === "into") {
    await app.moveTo(node, target.relPath);
    return;
  }
  // The store keeps each folder's children as vault-relative paths.
  const paths = app.tree.sorted(folder).map((n) => n.relPath);
  const next = reorder(paths, dragged, target.relPath, zone === "after");
  try {
    app.tree.setOrder(await api.writeOrder(app.vaults.current.recentId, folder, next, app.tree.order.revision));
  } catch (error) {
    notify(failureText(error), "error", "无法调整顺序");
    await app.tree.loadOrder();
  }
}
