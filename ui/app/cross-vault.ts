// A note moved to another vault: prepared with the text it had and the
// attachments of its own folder, committed, and the workspace's part
// acknowledged. A person sees first what goes along and which notes of this
// vault link to it: no link form reaches into another vault, so those links
// stop leading to it, and the notes are left as their authors wrote them.
import { api } from "./api";
import type { TreeNode } from "./wire/vault";
import { failureText } from "./app-common";
import { commands } from "./commands";
import { confirmDialog, notify, withProgress } from "./dom";
import { attachmentPath } from "../knowledge/media";
import { baseName, isMarkdown, isWithin, stem } from "./paths";
import { resolveLink, wikiTargets } from "./panels/links";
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

// The attachment files in the note's own folder ("attachments/{name}-{id}/")
// that its text links to, each once, in the order the text names them.
export function ownAttachments(text: string, stableId: string): string[] {
  const out = new Set<string>();
  for (const m of text.matchAll(/\]\(\s*<?(attachments\/[^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) {
    const path = attachmentPath(m[1]!);
    if (path && path.split("/")[1]!.endsWith(`-${stableId}`)) out.add(path);
  }
  return [...out];
}

const LINK_SEARCH_LIMIT = 100;

// The notes of the vault whose text links to the note, found as the
// backlinks panel finds them.
async function linkingNotes(recentId: string, node: TreeNode): Promise<string[]> {
  const name = isMarkdown(node.name) ? stem(baseName(node.relPath)) : baseName(node.relPath);
  const found = await api.search(recentId, name, LINK_SEARCH_LIMIT, "links");
  return (found?.documents ?? [])
    .filter((d) => d.objectRef.stableId !== node.objectRef?.stableId && d.matches.some((m) => m.matchKind === "content" && wikiTargets(m.snippet).some((t) => resolveLink(t, [node.relPath]) !== null)))
    .map((d) => d.relPath);
}

export function moveSummary(name: string, target: string, attachments: readonly string[], linking: readonly string[]): string {
  const parts = [`“${name}”会连同它的属性、版本和草稿一起移到“${target}”。`];
  if (attachments.length > 0) parts.push(`它用到的 ${attachments.length} 个附件也会一起移过去。`);
  if (linking.length > 0) parts.push(`本知识库有 ${linking.length} 篇笔记链接到它（${linking.slice(0, 3).map((p) => stem(baseName(p))).join("、")}${linking.length > 3 ? " 等" : ""}）；移动后这些链接不再指向它，笔记本身不会被改动。`);
  return parts.join("");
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
  const targetName = app.vaults.list.find((v) => v.recentId === targetRecentId)?.displayName ?? "其他知识库";
  try {
    const content = await api.read(source, stableId);
    const attachments = ownAttachments(content.text, stableId);
    // A search that fails only leaves the links out of the summary; the move itself does not depend on it.
    const linking = await linkingNotes(source, node).catch(() => [] as string[]);
    if (!(await confirmDialog("移到其他知识库", moveSummary(isMarkdown(node.name) ? stem(node.name) : node.name, targetName, attachments, linking), "移动"))) return;
    await withProgress("正在移动到其他知识库…", async () => {
      await commands.knowledge_cross_vault_move<MoveReply>({
        command: {
          action: "prepare",
          request: { operationId, stableId, sourceRecentId: source, targetRecentId, destinationPath: folder, newName: null, expectedSourceHash: content.hash },
          plan: { sourceText: content.text, referenceEdits: [], managedAttachments: attachments, checkedVaultIds: [source, targetRecentId], unavailableVaultIds: [] },
        },
      });
      const done = await commands.knowledge_cross_vault_move<MoveReply>({ command: { action: "commit", sourceRecentId: source, operationId } });
      if (done.recoveryError) throw new Error(done.recoveryError);
      // best effort: the move is committed; one left unacknowledged is listed among the pending moves to finish.
      await commands.knowledge_cross_vault_move<MoveReply>({ command: { action: "workspaceApplied", sourceRecentId: source, operationId } }).catch(() => null);
    });
    if (app.tabs.has(stableId)) await app.closeTab(stableId);
    await app.reloadTree();
    notify(`已将“${node.name}”移到“${targetName}”`);
  } catch (error) {
    notify(failureText(error), "error", "无法移到其他知识库");
  }
}
