import { describe, expect, it } from "vitest";
import { layoutAfterInsert, layoutFrom, layoutSnapshot, moveColumn, parseCsv, serializeCsv, setCell, setHidden, setWidth, insertRow } from "./csv-model";

describe("csv text", () => {
  it.each([
    ["a,b\n1,2\n"],
    ["a,b\r\n1,2\r\n"],
    ["a,b\n1,2"],
    ['name,note\n"Smith, J","said ""hi"""\n'],
    ['x\n"two\nlines"\n'],
    ["a;b\n1;2\n"],
    ["a\tb\n1\t2\n"],
    [""],
  ])("round trips %j", (text) => {
    expect(serializeCsv(parseCsv(text))).toBe(text);
  });
  it("reads quoted fields, delimiters and line breaks inside them", () => {
    expect(parseCsv('a,"b,c","d\r\ne"\r\n1,,3\r\n').rows).toEqual([["a", "b,c", "d\r\ne"], ["1", "", "3"]]);
  });
  it("grows short rows to reach an edited cell and quotes what needs it", () => {
    const t = setCell(parseCsv("a,b\n1\n"), 1, 2, 'x,"y"');
    expect(serializeCsv(t)).toBe('a,b\n1,,"x,""y"""\n');
    expect(serializeCsv(insertRow(t, 1))).toBe('a,b\n,,\n1,,"x,""y"""\n');
  });
});

describe("csv layout", () => {
  it("keeps widths, order, hidden columns and row heights through the stored form", () => {
    let layout = layoutFrom(null, 4);
    expect(layout.order).toEqual([0, 1, 2, 3]);
    layout = setWidth(layout, 2, 300);
    layout = moveColumn(layout, 3, 0);
    layout = setHidden(layout, 1, true);
    layout.rowHeights[0] = 40;
    const stored = JSON.parse(JSON.stringify(layoutSnapshot(layout)));
    const back = layoutFrom(stored, 4);
    expect(back).toEqual({ widths: { 2: 300 }, order: [3, 0, 1, 2], hidden: [1], rowHeights: { 0: 40 } });
  });
  it("writes only what the layout store accepts", () => {
    let layout = setWidth(layoutFrom(null, 12), 0, 5000);
    layout = setHidden(setWidth(layout, 11, 10), 11, true);
    const snap = layoutSnapshot(layout);
    const safe = /^[A-Za-z0-9#:_-]{1,160}$/;
    for (const t of snap.tables) {
      expect(t.tableKey).toMatch(safe);
      for (const [k, v] of Object.entries(t.columnWidths)) {
        expect(k).toMatch(safe);
        expect(v).toBeGreaterThanOrEqual(64);
        expect(v).toBeLessThanOrEqual(720);
      }
    }
    expect(snap.tables.find((t) => t.tableKey === "csv")!.columnWidths).toEqual({ c0: 720, c11: 64 });
    // Positions past 9 still read back in order.
    expect(layoutFrom(snap, 12).order).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
  });
  it("leaves tables of others in the snapshot alone", () => {
    const other = { tableKey: "note-table-1", columnWidths: { a: 100 } };
    expect(layoutSnapshot(layoutFrom(null, 1), [other, { tableKey: "csv", columnWidths: {} }]).tables.map((t) => t.tableKey)).toEqual(["note-table-1", "csv", "csv:order", "csv:hidden"]);
  });
  it("follows the file: lost columns leave, new ones come last, an inserted one shifts names", () => {
    const stored = layoutSnapshot(setHidden(moveColumn(layoutFrom(null, 3), 2, 0), 2, true));
    expect(layoutFrom(stored, 2)).toEqual({ widths: {}, order: [0, 1], hidden: [], rowHeights: {} });
    expect(layoutFrom(stored, 4).order).toEqual([2, 0, 1, 3]);
    const shifted = layoutAfterInsert({ widths: { 1: 200 }, order: [1, 0], hidden: [1], rowHeights: {} }, 1);
    expect(shifted).toEqual({ widths: { 2: 200 }, order: [1, 2, 0], hidden: [2], rowHeights: {} });
  });
});
