import type { TreeNode } from "./wire/vault";
import { assignSlots, visibleRows } from "./tree-view";
import { TreeState } from "./file-tree";

// Listings answered in the order the test releases them.
const pending: { folder: string; done: (nodes: TreeNode[]) => void }[] = [];
vi.mock("./api", () => ({
  api: { list: (_: string, folder: string) => new Promise((done) => void pending.push({ folder, done })) },
}));

const node = (relPath: string, directory = false): TreeNode => ({ relPath, name: relPath.split("/").pop()!, directory, symlink: false });

describe("tree rows", () => {
  const children = new Map<string, TreeNode[]>([
    ["", [node("b.md"), node("docs", true), node("a.md")]],
    ["docs", [node("docs/z.md"), node("docs/inner", true)]],
    ["docs/inner", [node("docs/inner/x.md")]],
  ]);
  it("lists expanded folders' children below them, folders first", () => {
    const rows = visibleRows(children, new Set(["", "docs"]), {});
    expect(rows.map((r) => `${r.depth}:${r.node.relPath}`)).toEqual(["0:docs", "1:docs/inner", "1:docs/z.md", "0:a.md", "0:b.md"]);
  });
  it("hides a collapsed folder's children even when they are loaded, and follows the stored order", () => {
    const rows = visibleRows(children, new Set([""]), { "": ["b.md", "a.md"] });
    expect(rows.map((r) => r.node.relPath)).toEqual(["b.md", "a.md", "docs"]);
  });
  it("gives each row its level's place and count, for assistive tools reading rows out of page order", () => {
    const rows = visibleRows(children, new Set(["", "docs", "docs/inner"]), {});
    expect(rows.map((r) => `${r.node.relPath} ${r.position}/${r.siblings}`)).toEqual(["docs 1/3", "docs/inner 1/2", "docs/inner/x.md 1/1", "docs/z.md 2/2", "a.md 2/3", "b.md 3/3"]);
  });
});

describe("row elements reused in place", () => {
  const cases: [string, (string | null)[], string[], number[]][] = [
    ["a scroll down by two: the rows that stay keep theirs, the two entering take the two freed", ["a", "b", "c", "d"], ["c", "d", "e", "f"], [2, 3, 0, 1]],
    ["a scroll up by one", ["c", "d", "e", "f"], ["b", "c", "d", "e"], [3, 0, 1, 2]],
    ["a taller view: new elements past the pool's end", ["a", "b"], ["a", "b", "c", "d"], [0, 1, 2, 3]],
    ["a shorter view: the rows that stay keep theirs", ["a", "b", "c", "d"], ["b", "c"], [1, 2]],
    ["spare elements taken before new ones, in pool order", [null, "b", null], ["a", "b", "c", "d"], [0, 1, 2, 3]],
    ["an entry shown twice: the second takes another element", ["a", "b"], ["a", "a", "b"], [0, 2, 1]],
    ["a jump far down: every element refilled where it stands", ["a", "b", "c"], ["x", "y", "z"], [0, 1, 2]],
  ];
  it.each(cases)("%s", (_what, held, wanted, slots) => {
    const got = assignSlots(held, wanted);
    expect(got).toEqual(slots);
    expect(new Set(got).size).toBe(got.length);
  });
});

describe("a folder listed twice", () => {
  it("keeps the later listing when the earlier one answers last", async () => {
    const app = { tree: new TreeState({ current: { recentId: "rv" } } as never) };
    const first = app.tree.loadFolder("");
    const second = app.tree.loadFolder("");
    const [older, newer] = pending.splice(0);
    newer!.done([node("a.md"), node("b.md")]);
    await second;
    older!.done([node("a.md")]);
    await first;
    expect(app.tree.children.get("")!.map((n) => n.name)).toEqual(["a.md", "b.md"]);
  });
});
