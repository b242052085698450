// Saves of task results that may not have ended as the person saw them: one
// record per operation, written before the save is sent and kept until the
// person has acted on how it ended (opened the copy, or dismissed it), so
// that a save whose answer was lost (the window reloaded, the program
// stopped) or whose end the agent host may not have heard is found again
// and settled with the save queries, which also tell the host again. The
// operation id is part of the key: a retry of a record is the same save on
// the native side.
import type { KeyValueStore } from "../app/drafts";
import type { RevisionPersistence, SaveReceipt } from "../app/wire/tasks";

export const PENDING_PREFIX = "ostrel.task-save.";

export type SaveMode = "copy" | "revision";

export interface PendingSave {
  operationId: string;
  jobId: string;
  reviewRevision: number;
  // The job's kind: "revision" saves are settled by the revision query.
  kind: string;
  mode: SaveMode;
  // Which document the save belongs to (see documentKey).
  document: string;
  title: string;
  startedAt: number;
  // How it ended, once known (what the person was told), or null while open.
  settled: string | null;
  // The output's name, once saved.
  output: string | null;
  // The reader's identity of the output (a copy of a file outside any
  // vault is opened by it), once saved.
  outputId: string | null;
  // Whether a save query has checked the end since the save answered.
  confirmed: boolean;
}

export function vaultDocumentKey(recentId: string, stableId: string): string {
  return `vault:${recentId}:${stableId}`;
}

export function readerDocumentKey(stableId: string): string {
  return `reader:${stableId}`;
}

function parse(raw: string | null): PendingSave | null {
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as Partial<PendingSave>;
    if (typeof v.operationId !== "string" || typeof v.jobId !== "string" || typeof v.document !== "string") return null;
    if (typeof v.reviewRevision !== "number" || !Number.isSafeInteger(v.reviewRevision) || v.reviewRevision < 1) return null;
    if (v.mode !== "copy" && v.mode !== "revision") return null;
    return {
      operationId: v.operationId,
      jobId: v.jobId,
      reviewRevision: v.reviewRevision,
      kind: typeof v.kind === "string" ? v.kind : "",
      mode: v.mode,
      document: v.document,
      title: typeof v.title === "string" ? v.title : "",
      startedAt: typeof v.startedAt === "number" ? v.startedAt : 0,
      settled: typeof v.settled === "string" ? v.settled : null,
      output: typeof v.output === "string" ? v.output : null,
      outputId: typeof v.outputId === "string" ? v.outputId : null,
      confirmed: v.confirmed === true,
    };
  } catch {
    return null;
  }
}

// The records live in the page's storage; a store that cannot be written
// (private mode, full) keeps them for this page only.
export class PendingSaves {
  private readonly memory = new Map<string, PendingSave>();

  constructor(
    private readonly storage: KeyValueStore | null,
    private readonly keys: () => string[] = () => [],
  ) {}

  put(save: PendingSave): void {
    this.memory.set(save.operationId, save);
    try {
      this.storage?.setItem(PENDING_PREFIX + save.operationId, JSON.stringify(save));
    } catch {
      // kept in memory
    }
  }

  get(operationId: string): PendingSave | null {
    return this.memory.get(operationId) ?? parse(this.storage?.getItem(PENDING_PREFIX + operationId) ?? null);
  }

  settle(operationId: string, outcome: string, output: string | null, confirmed: boolean, outputId: string | null = null): PendingSave | null {
    const save = this.get(operationId);
    if (!save) return null;
    const next = { ...save, settled: outcome, output: output ?? save.output, outputId: outputId ?? save.outputId, confirmed: save.confirmed || confirmed };
    this.put(next);
    return next;
  }

  remove(operationId: string): void {
    this.memory.delete(operationId);
    try {
      this.storage?.removeItem(PENDING_PREFIX + operationId);
    } catch {
      // gone from memory at least
    }
  }

  // Every record of one document, oldest first.
  forDocument(document: string): PendingSave[] {
    const found = new Map<string, PendingSave>();
    for (const key of this.keys()) {
      if (!key.startsWith(PENDING_PREFIX)) continue;
      const save = parse(this.storage?.getItem(key) ?? null);
      if (save) found.set(save.operationId, save);
    }
    for (const save of this.memory.values()) found.set(save.operationId, save);
    return [...found.values()].filter((s) => s.document === document).sort((a, b) => a.startedAt - b.startedAt);
  }
}

export function storageKeys(storage: Storage | null): () => string[] {
  return () => {
    if (!storage) return [];
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null) keys.push(key);
    }
    return keys;
  };
}

// ---- what a save's answer says ----

export type SaveAnswer =
  // Ended: what the person is told, and which file holds the result (if
  // any): its name and the reader's identity of it.
  | { kind: "ended"; text: string; saved: boolean; output?: string; outputId?: string | null; inPlace?: boolean }
  // Not known yet: asked again later.
  | { kind: "open"; text: string };

export function receiptAnswer(receipt: SaveReceipt | null, title: string): SaveAnswer {
  if (!receipt) return { kind: "open", text: "还没有这次保存的记录。请稍后再点“查看保存结果”。" };
  switch (receipt.status) {
    case "committed":
      return { kind: "ended", text: `已另存为“${receipt.displayName}”，放在“${title}”旁边；原文档没有改变。`, saved: true, output: receipt.displayName, outputId: receipt.outputStableId || null };
    case "pending":
      return { kind: "open", text: `正在保存为“${receipt.displayName}”。请稍后再点“查看保存结果”。` };
    case "conflict":
      return { kind: "ended", text: `“${receipt.displayName}”已被其他内容占用，没有保存。请移走那个文件后重新保存。`, saved: false };
    default:
      return { kind: "ended", text: "这次保存没有完成，没有写入任何文件。请重新保存一次。", saved: false };
  }
}

export function persistenceAnswer(record: RevisionPersistence | null, title: string): SaveAnswer {
  if (!record) return { kind: "open", text: "还没有这次保存的记录。请稍后再点“查看保存结果”。" };
  const answer = receiptAnswer(record.receipt, title);
  if (answer.kind === "ended" && answer.saved && record.disposition !== "copy")
    return { kind: "ended", text: `已把结果作为新修订写入“${record.receipt.displayName}”。`, saved: true, output: record.receipt.displayName, outputId: record.receipt.outputStableId || null, inPlace: true };
  return answer;
}

// The status command's record, for the kinds it serves.
export function statusAnswer(reply: { receipt: SaveReceipt | null; status: string }, title: string): SaveAnswer {
  if (reply.status === "active") return { kind: "open", text: "这次保存还在进行。请稍等片刻，再点“查看保存结果”。" };
  if (reply.status === "not_started") return { kind: "ended", text: "这次保存没有开始，没有写入任何文件。可以重新保存。", saved: false };
  return receiptAnswer(reply.receipt, title);
}

// The queries that tell how a save ended.
export interface SettleQueries {
  revision(): Promise<RevisionPersistence | null>;
  receipt(): Promise<SaveReceipt | null>;
  status(): Promise<{ receipt: SaveReceipt | null; status: string }>;
}

// A save's end, asked by how it was saved rather than by the job's kind. A
// copy (of any job, a rewrite's too) is asked for its receipt, which stays
// true when the copy is later revised in place; the revision query would
// compare the copy as it is now with the receipt and call it changed. A
// revision in place is asked with the revision query, and when that knows
// nothing of it, for a receipt (a document no task generated takes its
// revision as a copy). The status serves only the kinds it knows, and only
// before a receipt exists.
export async function settleSave(record: PendingSave, queries: SettleQueries): Promise<SaveAnswer> {
  if (record.mode === "revision") {
    const persisted = await queries.revision();
    if (persisted) return persistenceAnswer(persisted, record.title);
  }
  const receipt = await queries.receipt();
  if (receipt || record.kind === "revision") return receiptAnswer(receipt, record.title);
  return statusAnswer(await queries.status(), record.title);
}

// Failures after which the save may still have happened: asked again.
const OPEN_CODES = new Set(["derived_result_unknown", "outcome_unknown", "host_unavailable", "tabra_save_in_progress", "derived_host_unavailable", "derived_target_reserved"]);

export function outcomeOpen(code: string): boolean {
  return OPEN_CODES.has(code);
}
