import { describe, expect, it } from "vitest";
import { canCancel, describeMove, pendingEntries, touches, type MoveReceipt } from "./pending-moves-model";

const receipt = (phase: MoveReceipt["phase"], affected: string[] = []): MoveReceipt => ({
  operationId: "op",
  stableId: "s",
  phase,
  source: { recentId: "a", relPath: "inbox/trip.md" },
  target: { recentId: "b", relPath: "inbox/trip.md" },
  affectedVaultIds: affected,
});

describe("pending moves", () => {
  it("reads moves and unreadable markers, skipping what is not a pair", () => {
    const raw = [["a", "op-1"], ["c", null, { code: "config-corrupt", message: "MOVE_RECOVERY_REQUIRED: invalid pending marker" }], "junk", [1, 2],
      ["d", "op-2", { code: "marker-cleared", message: "已经清除" }]];
    expect(pendingEntries(raw)).toEqual([
      { kind: "move", sourceRecentId: "a", operationId: "op-1" },
      { kind: "unreadable", recentId: "c", message: "MOVE_RECOVERY_REQUIRED: invalid pending marker" },
      { kind: "cleared", recentId: "d", message: "已经清除" },
    ]);
    expect(pendingEntries(null)).toEqual([]);
  });

  it.each([
    ["a", [], true],
    ["b", [], true],
    ["c", ["c"], true],
    ["d", ["c"], false],
  ])("a move from a to b touches %s (references in %j): %s", (vault, affected, expected) => {
    expect(touches(receipt("prepared", affected), vault)).toBe(expected);
  });

  it.each([
    ["prepared", true],
    ["committing", true],
    ["sourceIsolated", true],
    ["targetPublished", false],
  ] as const)("a move %s can be cancelled: %s", (phase, expected) => {
    expect(canCancel(receipt(phase))).toBe(expected);
  });

  it("names the note and both vaults", () => {
    const names: Record<string, string> = { a: "工作", b: "生活" };
    expect(describeMove(receipt("prepared"), (id) => names[id]!)).toBe("“trip”从“工作”移到“生活”");
  });
});
