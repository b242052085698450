import { zoneAt } from "./drag-drop";
import { orderSiblings } from "./tree-order";

describe("drop zones", () => {
  it.each([
    ["a.md", { relPath: "b.md", directory: false }, 0.2, "before"],
    ["a.md", { relPath: "b.md", directory: false }, 0.8, "after"],
    ["a.md", { relPath: "docs", directory: true }, 0.5, "into"],
    ["a.md", { relPath: "docs", directory: true }, 0.1, "before"],
    ["x/a.md", { relPath: "docs", directory: true }, 0.1, "into"],
    ["x/a.md", { relPath: "b.md", directory: false }, 0.5, null],
    ["docs", { relPath: "docs/inner", directory: true }, 0.5, null],
    ["docs/a.md", { relPath: "docs", directory: true }, 0.5, null],
    [null, { relPath: "b.md", directory: false }, 0.5, null],
  ])("%s onto %j at %f -> %s", (dragged, target, y, want) => {
    expect(zoneAt(dragged as string | null, target, y as number)).toBe(want);
  });
});

const writeOrder = vi.fn();
vi.mock("./api", () => ({ api: { writeOrder: (...args: unknown[]) => writeOrder(...args) } }));
vi.mock("./dom", () => ({ notify: vi.fn() }));

describe("reordering by drag", () => {
  it.each([
    ["", ["a.md", "b.md", "c.md"]],
    ["资料/子", ["资料/子/a.md", "资料/子/b.md", "资料/子/c.md"]],
  ])("sends the children of %j as vault-relative paths", async (folder, paths) => {
    const { dropOn } = await import("./drag-drop");
    const node = (p: string) => ({ relPath: p, name: p.slice(p.lastIndexOf("/") + 1), directory: false, symlink: false });
    const app = {
      vaults: { current: { recentId: "v1" } },
      tree: {
        children: new Map([[folder, paths.map(node)]]),
        order: { version: 1, revision: "r1", folders: {} as Record<string, string[]> },
        sorted(f: string) {
          return orderSiblings(this.children.get(f) ?? [], this.order.folders[f]);
        },
        setOrder(order: { version: number; revision: string; folders: Record<string, string[]> }) {
          this.order = order;
        },
        loadOrder: vi.fn(),
      },
      moveTo: vi.fn(),
      renderTree: vi.fn(),
    };
    writeOrder.mockReset();
    writeOrder.mockResolvedValue({ version: 1, revision: "r2", folders: {} });
    await dropOn(app as never, paths[2]!, node(paths[0]!) as never, "before");
    expect(writeOrder).toHaveBeenCalledWith("v1", folder, [paths[2], paths[0], paths[1]], "r1");
  });
});
