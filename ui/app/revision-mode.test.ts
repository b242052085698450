import { describe, expect, it } from "vitest";
import { draftStart, editedDraft, startedDraft } from "./revision-mode";

const HASH = "sha256:" + "a".repeat(64);
const OTHER = "sha256:" + "b".repeat(64);

describe("revision draft mode", () => {
  it("starts from the note's text and hash, with nothing changed", () => {
    expect(startedDraft("# 笔记\n", HASH)).toEqual({ version: 1, mode: "source", baseline: "# 笔记\n", draft: "# 笔记\n", baseHash: HASH });
  });
  it("keeps the baseline and hash when edited, and drops change regions that no longer fit", () => {
    const reviewed = { ...startedDraft("a", HASH), mode: "suggest", reviewedBaseline: "a", revisionAnchors: [{ id: "x" }] };
    expect(editedDraft(reviewed, "ab")).toEqual({ version: 1, mode: "suggest", baseline: "a", draft: "ab", baseHash: HASH });
  });
  it("resumes a stored draft of the same note text, refuses one the note moved away from", () => {
    const stored = (draft: string, baseHash: string) => ({ state: { ...startedDraft("a", baseHash), draft }, token: "t" });
    const cases: [ReturnType<typeof stored> | null, "new" | "resume" | "stale"][] = [
      [null, "new"],
      [stored("a", HASH), "new"], // already written back: nothing pending
      [stored("a!", HASH), "resume"],
      [stored("a!", OTHER), "stale"],
    ];
    for (const [receipt, how] of cases) expect(draftStart(receipt, "a", HASH)).toBe(how);
  });
});
