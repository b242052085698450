import { draftOf } from "./draft-keeper";

describe("drafts left by an open note", () => {
  it("leaves a draft only for unsaved text", () => {
    const doc = { stableId: "s", relPath: "a.md", baseHash: "h", state: "dirty" as const };
    expect(draftOf("rv", doc, "t")).toEqual({ recentId: "rv", stableId: "s", relPath: "a.md", text: "t", baseHash: "h" });
    expect(draftOf("rv", { ...doc, state: "clean" }, "t")).toBeNull();
  });
});
