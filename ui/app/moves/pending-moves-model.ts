// The interrupted cross-vault moves as a person reads them: which note,
// from which vault to which, how far it got, and whether it can still be
// cancelled (once the note is published in the target, only finishing is
// left).
export interface MoveLocation {
  recentId: string;
  relPath: string;
}

export interface MoveReceipt {
  operationId: string;
  stableId: string;
  phase: "prepared" | "committing" | "sourceIsolated" | "targetPublished" | "completed" | "cancelled";
  source: MoveLocation;
  target: MoveLocation;
  affectedVaultIds: string[];
}

export type PendingEntry =
  | { kind: "move"; sourceRecentId: string; operationId: string }
  | { kind: "unreadable"; recentId: string; message: string }
  | { kind: "cleared"; recentId: string; message: string };

// The command's pairs, a vault whose marker cannot be read as its own entry,
// and a vault whose marker named no move and was cleared (its third member
// has the code "marker-cleared").
export function pendingEntries(raw: unknown): PendingEntry[] {
  if (!Array.isArray(raw)) return [];
  const out: PendingEntry[] = [];
  for (const item of raw) {
    if (!Array.isArray(item) || typeof item[0] !== "string") continue;
    const note = item[2] as { code?: unknown; message?: unknown } | undefined;
    const message = typeof note?.message === "string" ? note.message : "";
    if (note?.code === "marker-cleared") out.push({ kind: "cleared", recentId: item[0], message });
    else if (typeof item[1] === "string") out.push({ kind: "move", sourceRecentId: item[0], operationId: item[1] });
    else out.push({ kind: "unreadable", recentId: item[0], message });
  }
  return out;
}

export function touches(receipt: MoveReceipt, recentId: string): boolean {
  return receipt.source.recentId === recentId || receipt.target.recentId === recentId || receipt.affectedVaultIds.includes(recentId);
}

export function canCancel(receipt: MoveReceipt): boolean {
  return receipt.phase !== "targetPublished" && receipt.phase !== "completed" && receipt.phase !== "cancelled";
}

const PHASE: Record<MoveReceipt["phase"], string> = {
  prepared: "已准备好，还没有开始移动",
  committing: "移动进行到一半时中断了",
  sourceIsolated: "笔记已从原知识库取出，还没有放进目标知识库",
  targetPublished: "笔记已放进目标知识库，还差最后的整理",
  completed: "已完成",
  cancelled: "已取消",
};

export function phaseText(phase: MoveReceipt["phase"]): string {
  return PHASE[phase] ?? phase;
}

function base(relPath: string): string {
  return relPath.slice(relPath.lastIndexOf("/") + 1).replace(/\.md$/i, "");
}

export function describeMove(receipt: MoveReceipt, vaultName: (recentId: string) => string): string {
  return `“${base(receipt.source.relPath)}”从“${vaultName(receipt.source.recentId)}”移到“${vaultName(receipt.target.recentId)}”`;
}
