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
const list = vi.fn();
vi.mock("./api", () => ({ api: { read: (...args: unknown[]) => read(...args), list: (...args: unknown[]) => list(...args) } }));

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
        tree: { children: new Map(), files: null },
        tabs: { tabs: [] },
        reloadTree: async () => void steps.push("tree"),
        renderDocument: () => void steps.push("render"),
        followOutsideMove: async () => void steps.push("moved"),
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

describe("a file renamed or moved outside the program", () => {
  const note = (relPath: string, stableId: string) => ({ relPath, name: relPath.split("/").pop()!, directory: false, symlink: false, objectRef: { stableId } });
  const change = (changeKind: string, relPath: string) => ({ recentId: "rv", changeKind, observedHash: null, relPath });

  it.each([
    // mv 历史/笔记0122.md 外部改名0122.md: the identity stayed with the file
    ["renamed", [change("removed", "历史/笔记0122.md"), change("created", "外部改名0122.md")], { "外部改名0122.md": "s122" }, [["历史/笔记0122.md", "外部改名0122.md"]]],
    // moved into another folder, reported as two single-path events
    ["moved", [change("removed", "历史/笔记0122.md"), change("modified", "归档/笔记0122.md")], { "归档/笔记0122.md": "s122" }, [["历史/笔记0122.md", "归档/笔记0122.md"]]],
    // a new file with another identity is no move
    ["replaced", [change("removed", "历史/笔记0122.md"), change("created", "新.md")], { "新.md": "s9" }, []],
    // a file gone and back at its own path is no move either
    ["back", [change("removed", "历史/笔记0122.md"), change("created", "历史/笔记0122.md")], { "历史/笔记0122.md": "s122" }, []],
  ])("%s", async (_name, changes, listed, want) => {
    const { applyChanges } = await import("./watch");
    list.mockReset();
    list.mockImplementation(async (_id: string, folder: string) => Object.entries(listed).filter(([p]) => (p.includes("/") ? p.slice(0, p.lastIndexOf("/")) : "") === folder).map(([p, id]) => note(p, id)));
    const moves: string[][] = [];
    const host = {
      vaults: { current: { recentId: "rv" } },
      session: { doc: null, inRevision: () => null, tookDiskText: () => undefined },
      tree: { children: new Map([["历史", [note("历史/笔记0122.md", "s122"), note("历史/笔记0123.md", "s123")]]]), files: null },
      tabs: { tabs: [] },
      reloadTree: async () => undefined,
      renderDocument: () => undefined,
      followOutsideMove: async (_id: string, from: string, to: string) => void moves.push([from, to]),
    };
    await applyChanges(host as never, changes as never);
    expect(moves).toEqual(want);
  });
});
