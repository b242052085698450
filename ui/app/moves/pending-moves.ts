// Cross-vault moves that were interrupted (a crash, a full disk) fence the
// vaults they touch until they are finished or cancelled. On opening such a
// vault, and from the vault list, each move is shown with both choices.
import type { NoteAccess } from "../note-access";
import { commands } from "../commands";
import "./moves.css";
import { clear, dialog, h, notify, withProgress } from "../dom";
import { errorSentence } from "../errors";
import { extractionRunner } from "../extraction/extraction-runner";
import { canCancel, describeMove, pendingEntries, phaseText, touches, type MoveReceipt, type PendingEntry } from "./pending-moves-model";
import type { VaultSession } from "../vault-session";

// The vaults a move names, and the notes taken again once a move settles.
export interface PendingMovesHost {
  readonly vaults: Pick<VaultSession, "current" | "list">;
  readonly notes: Pick<NoteAccess, "reloadTree">;
}

interface StepReply {
  receipt: MoveReceipt;
  recoveryError?: string | null;
}

type Listed = { entry: PendingEntry; receipt: MoveReceipt | null; problem: string | null };

function step(action: "status" | "commit" | "cancel" | "workspaceApplied", sourceRecentId: string, operationId: string): Promise<StepReply> {
  return commands.knowledge_cross_vault_move<StepReply>({ command: { action, sourceRecentId, operationId } });
}

async function listMoves(): Promise<Listed[]> {
  const entries = pendingEntries(await commands.knowledge_pending_vault_moves());
  return Promise.all(
    entries.map(async (entry): Promise<Listed> => {
      if (entry.kind !== "move") return { entry, receipt: null, problem: null };
      try {
        return { entry, receipt: (await step("status", entry.sourceRecentId, entry.operationId)).receipt, problem: null };
      } catch (error) {
        return { entry, receipt: null, problem: errorSentence(error) };
      }
    }),
  );
}

// Finishing runs the move's remaining steps: the commit (which also settles
// a move already published) and the workspace's acknowledgement.
async function finish(sourceRecentId: string, operationId: string): Promise<void> {
  const done = await step("commit", sourceRecentId, operationId);
  if (done.recoveryError) throw new Error(done.recoveryError);
  if (done.receipt.phase === "targetPublished") await step("workspaceApplied", sourceRecentId, operationId);
}

// Shown when the opened vault has a move waiting; quiet otherwise.
export async function offerPendingMoves(app: PendingMovesHost, recentId: string): Promise<void> {
  let moves: Listed[];
  try {
    moves = await listMoves();
  } catch {
    return; // the list itself stays reachable from the vault menu
  }
  const here = moves.filter((m) => (m.receipt ? touches(m.receipt, recentId) : m.entry.kind === "move" ? m.entry.sourceRecentId === recentId : m.entry.recentId === recentId));
  // A marker that named no move was cleared: the vault reads again at once.
  const cleared = here.filter((m) => m.entry.kind === "cleared");
  for (const m of cleared) if (m.entry.kind === "cleared") notify(m.entry.message);
  // The tree keeps its last listing and reads again on the next change.
  if (cleared.length > 0 && app.vaults.current?.recentId === recentId) await app.notes.reloadTree().catch(() => null);
  const waiting = here.filter((m) => m.entry.kind !== "cleared");
  if (waiting.length > 0) await showPendingMoves(app, waiting);
}

export async function showPendingMoves(app: PendingMovesHost, preset?: Listed[]): Promise<void> {
  const list = h("div", { class: "pending-moves", id: "pending-moves-list", role: "list" });
  const name = (id: string) => app.vaults.list.find((v) => v.recentId === id)?.displayName ?? "另一个知识库";
  let moves = preset ?? (await withProgress("正在查看未完成的移动…", listMoves).catch((error: unknown) => {
    notify(errorSentence(error), "error", "无法读取未完成的移动");
    return null;
  }));
  if (!moves) return;
  const render = () => {
    clear(list);
    if (moves!.length === 0) {
      list.append(h("p", { class: "muted", id: "pending-moves-empty" }, "没有未完成的移动。所有知识库都可以正常保存。"));
      return;
    }
    for (const m of moves!) list.append(row(m));
  };
  const act = async (m: Listed, action: "finish" | "cancel", status: HTMLElement) => {
    if (m.entry.kind !== "move") return;
    const { sourceRecentId, operationId } = m.entry;
    try {
      await withProgress(action === "finish" ? "正在完成移动…" : "正在取消移动…", () =>
        action === "finish" ? finish(sourceRecentId, operationId) : step("cancel", sourceRecentId, operationId).then(() => undefined),
      );
    } catch (error) {
      status.textContent = errorSentence(error);
      status.hidden = false;
      return;
    }
    moves = moves!.filter((x) => x !== m);
    render();
    notify(action === "finish" ? "移动已完成，相关的知识库可以正常保存了。" : "移动已取消，笔记留在原来的知识库中。");
    // The tree of a vault no longer fenced is read again.
    if (app.vaults.current && moves!.length === 0) {
      // The tree keeps its last listing and reads again on the next change.
      await app.notes.reloadTree().catch(() => null);
      extractionRunner(null).start(app.vaults.current.recentId);
    }
  };
  const row = (m: Listed): HTMLElement => {
    const status = h("p", { class: "field-error", role: "alert", hidden: true });
    if (m.entry.kind === "cleared") {
      return h("div", { class: "pending-move", role: "listitem" },
        h("p", {}, `“${name(m.entry.recentId)}”：${m.entry.message}`));
    }
    if (m.entry.kind === "unreadable") {
      return h("div", { class: "pending-move", role: "listitem" },
        h("p", {}, `“${name(m.entry.recentId)}”的移动记录无法读取。`),
        h("p", { class: "muted" }, "请检查这个知识库的 .ostrel/cross-vault-moves 文件夹是否完整，或从备份恢复它；其他知识库不受影响。"));
    }
    if (!m.receipt) {
      return h("div", { class: "pending-move", role: "listitem" }, h("p", {}, "一次移动的状态无法读取。"), h("p", { class: "muted" }, m.problem ?? ""));
    }
    const receipt = m.receipt;
    return h("div", { class: "pending-move", role: "listitem", "data-operation-id": receipt.operationId },
      h("p", { class: "pending-move-title" }, describeMove(receipt, name)),
      h("p", { class: "muted" }, phaseText(receipt.phase)),
      h("div", { class: "pending-move-actions" },
        h("button", { class: "btn btn-primary move-finish", onclick: () => void act(m, "finish", status) }, "完成移动"),
        canCancel(receipt) ? h("button", { class: "btn btn-plain move-cancel", onclick: () => void act(m, "cancel", status) }, "取消移动") : null),
      status);
  };
  render();
  const d = dialog<string>("未完成的移动", h("div", {},
    h("p", {}, "下面的移动没有完整结束。完成或取消之前，相关的知识库不能保存更改。"), list), [{ label: "关闭", value: "close" }], { id: "pending-moves", wide: true });
  await d.done;
}
