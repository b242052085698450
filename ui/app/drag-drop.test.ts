import { zoneAt } from "./drag-drop";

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
