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

const read = vi.fn();
vi.mock("./api", () => ({ api: { read: (...args: unknown[]) => read(...args) } }));

describe("a batch of changes on the open note", () => {
  const modified = [{ recentId: "rv", changeKind: "modified", observedHash: "h2", relPath: "a.md" }];
  // The workspace as the watcher sees it: the tree is taken again first, and
  // the open note takes the disk's text only while it holds no edits.
  function host(state: string, revising: boolean) {
    const doc = { stableId: "s1", relPath: "a.md", baseHash: "h1", state };
    const steps: string[] = [];
    return {
      doc,
      steps,
      host: {
        vaults: { current: { recentId: "rv" } },
        session: {
          doc,
          inRevision: () => (revising ? {} : null),
          tookDiskText: (d: unknown, hash: string, text: string) => steps.push(`took ${d === doc} ${hash} ${text}`),
        },
        reloadTree: async () => void steps.push("tree"),
        renderDocument: () => void steps.push("render"),
      },
    };
  }

  it.each([
    ["clean", false, true, ["tree", "took true h2 new text", "render"]],
    ["dirty", false, true, ["tree"]],
    ["clean", true, true, ["tree"]],
    // A read that fails leaves the note as it was; its next save reports it.
    ["clean", false, false, ["tree"]],
  ])("on a %s note (revising %s, read succeeds %s) the workspace does %j", async (state, revising, readable, want) => {
    const { applyChanges } = await import("./watch");
    read.mockReset();
    if (readable) read.mockResolvedValue({ hash: "h2", text: "new text" });
    else read.mockRejectedValue(new Error("gone"));
    const { host: h, steps } = host(state, revising);
    await applyChanges(h as never, modified as never);
    expect(steps).toEqual(want);
  });

  it("keeps the editor's text when the note changed while the disk was read", async () => {
    const { applyChanges } = await import("./watch");
    const { host: h, steps, doc } = host("clean", false);
    read.mockReset();
    read.mockImplementation(async () => {
      doc.state = "dirty";
      return { hash: "h2", text: "new text" };
    });
    await applyChanges(h as never, modified as never);
    expect(steps).toEqual(["tree"]);
  });
});
