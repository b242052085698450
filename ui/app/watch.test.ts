import { needsReload } from "./watch";

describe("live changes", () => {
  const doc = { relPath: "a.md", baseHash: "h1", state: "clean" };
  it.each([
    [[{ changeKind: "modified", observedHash: "h2", relPath: "a.md" }], doc, true],
    [[{ changeKind: "modified", observedHash: "h1", relPath: "a.md" }], doc, false],
    [[{ changeKind: "modified", observedHash: "h2", relPath: "b.md" }], doc, false],
    [[{ changeKind: "modified", observedHash: "h2", relPath: "a.md" }, { changeKind: "removed", observedHash: null, relPath: "a.md" }], doc, false],
    [[{ changeKind: "modified", observedHash: "h2", relPath: "a.md" }], { ...doc, state: "dirty" }, false],
  ])("%j on %j -> %s", (changes, d, want) => {
    expect(needsReload(changes.map((c) => ({ ...c, recentId: "rv" })) as never, d)).toBe(want);
  });
});
