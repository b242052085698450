import type { TreeNode } from "./api";
import { visibleRows } from "./tree-view";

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
});
