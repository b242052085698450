import { describe, expect, it } from "vitest";
import { managedEditor, openChoices, surfaceOf } from "./choice";

describe("managed editor of a file", () => {
  it.each([
    ["Report.XLSX", "sheet"],
    ["data.CSV", "sheet"],
    ["board.Canvas", "canvas"],
    ["folder/plan.canvas", "canvas"],
    ["CSV", "sheet"],
    ["notes.md", null],
    ["archive.xlsx.bak", null],
    ["ends.with.", null],
  ])("%s → %s", (name, kind) => {
    expect(managedEditor(name)).toBe(kind);
  });
  it("tells a workbook from a table", () => {
    expect(surfaceOf("a/Book.xlsx")).toBe("workbook");
    expect(surfaceOf("a/list.csv")).toBe("table");
    expect(surfaceOf("a/list.txt")).toBeNull();
  });
  it("offers the editor first and a read-only form after it", () => {
    expect(openChoices("x.canvas").map((c) => [c.surface, c.access])).toEqual([["canvas", "readWrite"], ["canvas", "read"]]);
    expect(openChoices("x.md")).toEqual([]);
  });
});
