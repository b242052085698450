import { describe, expect, it } from "vitest";

import {
  outcomeOpen, PENDING_PREFIX, PendingSaves, persistenceAnswer, receiptAnswer, settleSave, statusAnswer, vaultDocumentKey, type PendingSave,
} from "./pending-saves";

// A page storage as the browser keeps it, with the key listing the store uses.
function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
    keys: () => [...items.keys()],
  };
}

const note = vaultDocumentKey("vault-1", "stable-1");
const record = (operationId: string, startedAt: number, document = note): PendingSave => ({
  operationId, jobId: "job-1", reviewRevision: 2, kind: "revision", mode: "copy", document, title: "简报.md", startedAt, settled: null, output: null, outputId: null, confirmed: false,
});

describe("pending task saves", () => {
  it("are found again by a later page, per document and in order", () => {
    const storage = memoryStorage();
    const first = new PendingSaves(storage, storage.keys);
    first.put(record("op-b", 20));
    first.put(record("op-a", 10));
    first.put(record("op-other", 5, vaultDocumentKey("vault-1", "stable-2")));
    // The operation id is in the key, so each save is a record of its own.
    expect(storage.items.has(`${PENDING_PREFIX}op-a`)).toBe(true);
    const later = new PendingSaves(storage, storage.keys);
    expect(later.forDocument(note).map((s) => s.operationId)).toEqual(["op-a", "op-b"]);
    later.settle("op-a", "已另存为", "简报（修订副本）.md", false, "copy-id");
    expect(new PendingSaves(storage, storage.keys).forDocument(note)[0]).toMatchObject({ settled: "已另存为", output: "简报（修订副本）.md", outputId: "copy-id", confirmed: false });
    // A later query's check sticks; a settle without one does not undo it,
    // nor does one that names no output forget the output.
    later.settle("op-a", "已另存为", null, true);
    later.settle("op-a", "已另存为", null, false);
    expect(new PendingSaves(storage, storage.keys).forDocument(note)[0]).toMatchObject({ output: "简报（修订副本）.md", outputId: "copy-id", confirmed: true });
    later.remove("op-b");
    expect(new PendingSaves(storage, storage.keys).forDocument(note).map((s) => s.operationId)).toEqual(["op-a"]);
  });

  it("skip records a save could not be retried from", () => {
    const storage = memoryStorage();
    const good = record("op-good", 1);
    storage.setItem(`${PENDING_PREFIX}op-good`, JSON.stringify(good));
    for (const [key, value] of [
      ["broken", "{not json"],
      ["revision-0", JSON.stringify({ ...good, operationId: "r0", reviewRevision: 0 })],
      ["no-job", JSON.stringify({ ...good, operationId: "nj", jobId: 3 })],
      ["odd-mode", JSON.stringify({ ...good, operationId: "om", mode: "overwrite" })],
    ] as const)
      storage.setItem(`${PENDING_PREFIX}${key}`, value);
    storage.setItem("ostrel.draft.x", JSON.stringify(good));
    expect(new PendingSaves(storage, storage.keys).forDocument(note).map((s) => s.operationId)).toEqual(["op-good"]);
  });

  it("keeps working in memory when the page storage refuses writes", () => {
    const refusing = { getItem: () => null, setItem: () => { throw new Error("full"); }, removeItem: () => { throw new Error("full"); } };
    const saves = new PendingSaves(refusing);
    saves.put(record("op-1", 1));
    expect(saves.forDocument(note)).toHaveLength(1);
    saves.remove("op-1");
    expect(saves.forDocument(note)).toHaveLength(0);
  });
});

describe("what a save's answer tells the person", () => {
  const receipt = { operationId: "o", status: "committed", displayName: "简报（修订副本）.md", outputStableId: "s" };
  it.each([
    [receipt, "ended", true, "简报（修订副本）.md"],
    [{ ...receipt, status: "pending" }, "open", undefined, "正在保存"],
    [{ ...receipt, status: "conflict" }, "ended", false, "已被其他内容占用"],
    [{ ...receipt, status: "failed" }, "ended", false, "没有完成"],
    [null, "open", undefined, "还没有"],
  ])("receipt %#", (r, kind, saved, text) => {
    const answer = receiptAnswer(r, "简报.md");
    expect(answer.kind).toBe(kind);
    if (answer.kind === "ended") expect(answer.saved).toBe(saved);
    expect(answer.text).toContain(text);
    expect(answer.text).toMatch(/[。]$/);
  });

  it("names the saved output by the reader's identity, which opens a copy outside any vault", () => {
    expect(receiptAnswer(receipt, "x")).toMatchObject({ output: "简报（修订副本）.md", outputId: "s" });
    expect(receiptAnswer({ ...receipt, outputStableId: null }, "x")).toMatchObject({ outputId: null });
    expect(persistenceAnswer({ disposition: "in-place", documentId: "d", receipt }, "x")).toMatchObject({ outputId: "s" });
  });

  it("tells an in-place revision from a copy", () => {
    expect(persistenceAnswer({ disposition: "in-place", documentId: "d", receipt }, "x")).toMatchObject({ kind: "ended", saved: true, inPlace: true });
    expect(persistenceAnswer({ disposition: "in-place", documentId: "d", receipt }, "x").text).toContain("新修订");
    expect(persistenceAnswer({ disposition: "copy", documentId: "d", receipt }, "x")).not.toHaveProperty("inPlace");
    expect(persistenceAnswer({ disposition: "copy", documentId: "d", receipt }, "简报.md").text).toContain("另存为");
    expect(persistenceAnswer(null, "x").kind).toBe("open");
  });

  it("reads the status record and knows which failures leave the outcome open", () => {
    expect(statusAnswer({ receipt: null, status: "active" }, "x").kind).toBe("open");
    expect(statusAnswer({ receipt: null, status: "not_started" }, "x")).toMatchObject({ kind: "ended", saved: false });
    expect(statusAnswer({ receipt, status: "committed" }, "x")).toMatchObject({ kind: "ended", saved: true });
    expect(outcomeOpen("derived_result_unknown")).toBe(true);
    expect(outcomeOpen("outcome_unknown")).toBe(true);
    expect(outcomeOpen("derived_target_exists")).toBe(false);
    expect(outcomeOpen("tabra_verification_failed")).toBe(false);
  });
});

describe("how a save's end is asked", () => {
  const receipt = { operationId: "o", status: "committed", displayName: "简报（修订副本）.md", outputStableId: "s" };
  const inPlace = { disposition: "in-place", documentId: "d", receipt };
  const base: PendingSave = {
    operationId: "o", jobId: "j", reviewRevision: 1, kind: "revision", mode: "copy", document: "vault:r:s", title: "简报.md",
    startedAt: 1, settled: null, output: null, outputId: null, confirmed: false,
  };
  it.each([
    // A rewrite's copy is asked for its receipt, never by the revision query,
    // which refuses a copy revised since as changed.
    ["rewrite copy", { kind: "revision", mode: "copy" }, { revision: "reader_file_changed", receipt, status: null }, ["receipt"], "已另存为"],
    ["rewrite copy, no receipt yet", { kind: "revision", mode: "copy" }, { revision: null, receipt: null, status: null }, ["receipt"], "还没有"],
    ["revision in place", { kind: "revision", mode: "revision" }, { revision: inPlace, receipt: null, status: null }, ["revision"], "新修订"],
    ["revision taken as a copy", { kind: "revision", mode: "revision" }, { revision: null, receipt, status: null }, ["revision", "receipt"], "已另存为"],
    ["format copy, no receipt", { kind: "format", mode: "copy" }, { revision: null, receipt: null, status: { receipt: null, status: "not_started" } }, ["receipt", "status"], "没有开始"],
  ] as const)("%s", async (_, shape, replies, asked, text) => {
    const calls: string[] = [];
    const answer = await settleSave({ ...base, ...shape }, {
      revision: async () => {
        calls.push("revision");
        if (typeof replies.revision === "string") throw new Error(replies.revision);
        return replies.revision;
      },
      receipt: async () => (calls.push("receipt"), replies.receipt),
      status: async () => (calls.push("status"), replies.status ?? { receipt: null, status: "active" }),
    });
    expect(calls).toEqual(asked);
    expect(answer.text).toContain(text);
  });
});
