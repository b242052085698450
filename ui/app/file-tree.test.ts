import type { TreeNode } from "./wire/vault";
import { TreeState } from "./file-tree";

// Listings answered in the order the test releases them, or refused.
const pending: { folder: string; done: (nodes: TreeNode[]) => void; fail: (e: unknown) => void }[] = [];
vi.mock("./api", () => ({
  api: { list: (_: string, folder: string) => new Promise((done, fail) => void pending.push({ folder, done, fail })) },
}));
vi.mock("./dom", () => ({ notify: () => {}, h: () => ({}) }));

const node = (relPath: string): TreeNode => ({ relPath, name: relPath.split("/").pop()!, directory: false, symlink: false });

describe("the tree's change event", () => {
  it("tells subscribers of each change to what it lists, not of a listing overtaken", async () => {
    const tree = new TreeState({ current: { recentId: "rv" } } as never);
    const heard: string[] = [];
    const stop = tree.subscribe(() => heard.push([...tree.expanded].join(",") + "|" + (tree.listing("")?.length ?? "-")));
    tree.expand("docs");
    const first = tree.loadFolder("");
    const second = tree.loadFolder("");
    const [older, newer] = pending.splice(0);
    newer!.done([node("a.md"), node("b.md")]);
    await second;
    older!.done([node("a.md")]);
    await first;
    tree.collapse("docs");
    stop();
    tree.expand("later");
    expect(heard).toEqual([",docs|-", ",docs|2", "|2"]);
  });

  it("tells nothing when a folder is opened or closed as it already was", () => {
    const tree = new TreeState({ current: { recentId: "rv" } } as never);
    let told = 0;
    tree.subscribe(() => void told++);
    tree.expand("docs");
    tree.expand("docs");
    tree.collapse("docs");
    tree.collapse("docs");
    tree.collapse("never");
    expect(told).toBe(2);
  });

  it("finds an entry in its folder's listing, listing the folder first when asked to", async () => {
    const tree = new TreeState({ current: { recentId: "rv" } } as never);
    expect(tree.find("docs/a.md")).toBeUndefined();
    const found = tree.nodeAt("docs/a.md");
    const asked = pending.splice(0);
    expect(asked.map((p) => p.folder)).toEqual(["docs"]);
    asked[0]!.done([node("docs/a.md"), node("docs/b.md")]);
    expect((await found)?.relPath).toBe("docs/a.md");
    expect(tree.find("docs/b.md")?.relPath).toBe("docs/b.md");
    expect(await tree.nodeAt("docs/c.md")).toBeUndefined();
    expect(pending).toEqual([]);
  });

  it("drops a folder that cannot be listed, and says so once", async () => {
    const tree = new TreeState({ current: { recentId: "rv" } } as never);
    tree.expand("gone");
    let told = 0;
    tree.subscribe(() => void told++);
    const loading = tree.loadFolder("gone");
    pending.splice(0)[0]!.fail(new Error("missing"));
    await loading;
    expect([tree.loaded("gone"), tree.expanded.has("gone"), told]).toEqual([false, false, 1]);
  });

  it("keeps a folder open under its new path and lists it again", async () => {
    const tree = new TreeState({ current: { recentId: "rv" } } as never);
    tree.expand("a");
    const loading = tree.loadFolder("a");
    pending.splice(0)[0]!.done([node("a/x.md")]);
    await loading;
    tree.folderMoved("a", "b");
    expect([[...tree.expanded], tree.loaded("a"), tree.loaded("b")]).toEqual([["", "b"], false, false]);
  });
});
