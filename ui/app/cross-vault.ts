// A note moved to another vault: prepared with the text it had, committed,
// and the workspace's part acknowledged; links follow as the store keeps them.
import { api, type TreeNode } from "./api";
import { failureText } from "./app-common";
import { commands } from "./commands";
import { notify, withProgress } from "./dom";
import { isWithin } from "./paths";
import type { EditorSession } from "./editor-session";
import type { TabStrip } from "./tabs";
import type { VaultSession } from "./vault-session";

export function newOperationId(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const b = random(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

interface MoveReply {
  receipt: { phase?: string; target?: { relPath?: string } } & Record<string, unknown>;
  recoveryError?: string | null;
}

// The note's unsaved text written first; its tab closed and the tree taken
// again once it has left.
export interface CrossVaultHost {
  readonly vaults: Pick<VaultSession, "current" | "list">;
  readonly session: Pick<EditorSession, "doc" | "flush">;
  readonly tabs: Pick<TabStrip, "has">;
  closeTab(stableId: string): Promise<void>;
  reloadTree(): Promise<void>;
}

export async function moveToVault(app: CrossVaultHost, node: TreeNode, targetRecentId: string, folder: string): Promise<void> {
  if (!app.vaults.current || !node.objectRef) return;
  const source = app.vaults.current.recentId;
  const stableId = node.objectRef.stableId;
  if (app.session.doc && isWithin(app.session.doc.relPath, node.relPath)) await app.session.flush();
  const operationId = newOperationId();
  try {
    await withProgress("正在移动到其他知识库…", async () => {
      const content = await api.read(source, stableId);
      await commands.knowledge_cross_vault_move<MoveReply>({
        command: {
          action: "prepare",
          request: { operationId, stableId, sourceRecentId: source, targetRecentId, destinationPath: folder, newName: null, expectedSourceHash: content.hash },
          plan: { sourceText: content.text, referenceEdits: [], managedAttachments: [], checkedVaultIds: [source, targetRecentId], unavailableVaultIds: [] },
        },
      });
      const done = await commands.knowledge_cross_vault_move<MoveReply>({ command: { action: "commit", sourceRecentId: source, operationId } });
      if (done.recoveryError) throw new Error(done.recoveryError);
      await commands.knowledge_cross_vault_move<MoveReply>({ command: { action: "workspaceApplied", sourceRecentId: source, operationId } }).catch(() => null);
    });
    if (app.tabs.has(stableId)) await app.closeTab(stableId);
    await app.reloadTree();
    const name = app.vaults.list.find((v) => v.recentId === targetRecentId)?.displayName ?? "其他知识库";
    notify(`已将“${node.name}”移到“${name}”`);
  } catch (error) {
    notify(failureText(error), "error", "无法移到其他知识库");
  }
}
