import { describe, expect, it } from "vitest";
import { NO_FORMAT, patchFor, SheetModel, sheetNameProblem } from "./sheet-model";
import { cellRef, colPixels, parseRef, readWorkbook, readWorksheet, readStyles, type Workbook } from "./xlsx-package";

// A ZIP package of deflated entries, as spreadsheet programs write them.
async function deflateRaw(raw: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([raw.slice()]).stream().pipeThrough(new CompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

async function zip(entries: Record<string, string>): Promise<Uint8Array> {
  const enc = new TextEncoder();
  const locals: Uint8Array[] = [];
  const centrals: Uint8Array[] = [];
  let offset = 0;
  for (const [name, text] of Object.entries(entries)) {
    const n = enc.encode(name);
    const raw = enc.encode(text);
    const data = await deflateRaw(raw);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(8, 8, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, raw.length, true);
    local.setUint16(26, n.length, true);
    const central = new DataView(new ArrayBuffer(46));
    central.setUint32(0, 0x02014b50, true);
    central.setUint16(10, 8, true);
    central.setUint32(20, data.length, true);
    central.setUint32(24, raw.length, true);
    central.setUint16(28, n.length, true);
    central.setUint32(42, offset, true);
    locals.push(new Uint8Array(local.buffer), n, data);
    centrals.push(new Uint8Array(central.buffer), n);
    offset += 30 + n.length + data.length;
  }
  const size = centrals.reduce((s, c) => s + c.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, centrals.length / 2, true);
  end.setUint16(10, centrals.length / 2, true);
  end.setUint32(12, size, true);
  end.setUint32(16, offset, true);
  const parts = [...locals, ...centrals, new Uint8Array(end.buffer)];
  const out = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const SHEET = `<?xml version="1.0" encoding="UTF-8"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<sheetFormatPr defaultRowHeight="12.8"/>
<cols><col min="1" max="1" width="20.5" customWidth="1"/><col min="3" max="4" width="4"/></cols>
<sheetData>
<row r="1" ht="30" customHeight="1"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>
<row r="2"><c r="A2"><v>3.5</v></c><c r="B2"><f>A2*2</f><v>7</v></c><c r="C2" t="inlineStr"><is><t>a &amp; b</t></is></c><c r="D2" t="b"><v>1</v></c></row>
</sheetData></worksheet>`;

const STYLES = `<styleSheet><fonts count="2"><font><sz val="11"/></font><font><b/><i val="0"/><sz val="14"/><color rgb="FFFF0000"/></font></fonts>
<fills><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid"><fgColor rgb="FFFFFF00"/></patternFill></fill></fills>
<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0"/><xf numFmtId="0" fontId="1" fillId="2" applyAlignment="1"><alignment horizontal="center" wrapText="1"/></xf></cellXfs></styleSheet>`;

describe("reading a workbook package", () => {
  it("takes cells, widths, heights and styles from the parts", async () => {
    const bytes = await zip({
      "[Content_Types].xml": "<Types/>",
      "xl/workbook.xml": '<workbook xmlns:r="r"><sheets><sheet name="第一" sheetId="1" r:id="rId1"/><sheet name="Two" sheetId="2" r:id="rId2"/></sheets></workbook>',
      "xl/_rels/workbook.xml.rels": '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/></Relationships>',
      "xl/sharedStrings.xml": '<sst><si><t>名称</t></si><si><r><t>rich </t></r><r><t>text</t></r></si></sst>',
      "xl/styles.xml": STYLES,
      "xl/worksheets/sheet1.xml": SHEET,
      "xl/worksheets/sheet2.xml": "<worksheet><sheetData/></worksheet>",
    });
    const book = await readWorkbook(bytes);
    expect(book.sheets.map((s) => s.name)).toEqual(["第一", "Two"]);
    const s = book.sheets[0]!;
    expect(s.cells.get("A1")).toEqual({ value: "名称", formula: null, type: "s", style: 1 });
    expect(s.cells.get("B1")!.value).toBe("rich text");
    expect(s.cells.get("B2")).toEqual({ value: "7", formula: "A2*2", type: "n", style: 0 });
    expect(s.cells.get("C2")!.value).toBe("a & b");
    expect(s.cells.get("D2")!.value).toBe("TRUE");
    expect([s.rows, s.cols]).toEqual([2, 4]);
    expect(s.colWidths.get(0)).toBe(20.5);
    expect([s.colWidths.get(2), s.colWidths.get(3), s.colWidths.has(1)]).toEqual([4, 4, false]);
    expect(s.rowHeights.get(0)).toBe(30);
    expect(s.defaultRowHeight).toBe(12.8);
    expect(book.styles[1]).toMatchObject({ bold: true, italic: false, fontSize: 14, color: "#ff0000", fill: "#ffff00", horizontal: "center", wrap: true });
    expect(book.styles[0]!.fill).toBeUndefined();
  });
  it("keeps a column range ending at the last column bounded", () => {
    const s = readWorksheet("x", '<worksheet><cols><col min="2" max="16384" width="9"/></cols><sheetData/></worksheet>', []);
    expect(s.colWidths.size).toBeLessThan(2000);
    expect(readStyles(null)).toEqual([{}]);
    expect(colPixels(8.43)).toBe(64);
  });
  it.each([["A1", 0, 0], ["Z9", 8, 25], ["AA10", 9, 26], ["XFD1", 0, 16383]])("ref %s", (ref, row, col) => {
    expect(parseRef(ref)).toEqual({ row, col });
    expect(cellRef(row, col)).toBe(ref);
  });
});

describe("grid edits as cell patches", () => {
  it.each([
    ["hello", { op: "set_string", sheet: 0, ref: "B2", text: "hello" }],
    ["42", { op: "set_value", sheet: 0, ref: "B2", value: 42 }],
    ["-1.5e3", { op: "set_value", sheet: 0, ref: "B2", value: -1500 }],
    ["'42", { op: "set_string", sheet: 0, ref: "B2", text: "42" }],
    ["=SUM(A1:A3)", { op: "set_formula", sheet: 0, ref: "B2", formula: "SUM(A1:A3)", cache: "" }],
    ["TRUE", { op: "set_value", sheet: 0, ref: "B2", value: true }],
    ["", { op: "clear_contents", sheet: 0, ref: "B2" }],
    ["1,000", { op: "set_string", sheet: 0, ref: "B2", text: "1,000" }],
  ])("%j", (typed, patch) => {
    expect(patchFor(0, "B2", typed)).toEqual(patch);
  });

  const book = () => ({ styles: [{}], sheets: [readWorksheet("S", SHEET, ["名称", "x"])] });

  it("two edits and a copied sheet make three patches in order, an unchanged cell none", () => {
    const m = new SheetModel(book());
    expect(m.setCell(0, 0, 0, "名称")).toBe(false);
    m.setCell(0, 2, 0, "新");
    m.setCell(0, 1, 1, "=A2*3");
    m.insertSheet(1, "副本", 0);
    m.setCell(1, 0, 0, "改");
    expect(m.patches).toEqual([
      { op: "set_string", sheet: 0, ref: "A3", text: "新" },
      { op: "set_formula", sheet: 0, ref: "B2", formula: "A2*3", cache: "" },
      { op: "insert_sheet", sheet: 1, name: "副本", copyFrom: 0 },
      { op: "set_string", sheet: 1, ref: "A1", text: "改" },
    ]);
    expect(m.book.sheets.map((s) => s.name)).toEqual(["S", "副本"]);
    expect(m.book.sheets[1]!.cells.get("B2")!.formula).toBe("A2*3");
    // The copy's edit leaves the first sheet alone; the style stays with the cell.
    expect(m.book.sheets[0]!.cells.get("A1")).toMatchObject({ value: "名称", style: 1 });
    expect(m.book.sheets[1]!.cells.get("A1")).toMatchObject({ value: "改", style: 1 });
  });
  it("undo drops the last patch, redo brings it back, a save keeps later edits pending", () => {
    const m = new SheetModel(book());
    m.setCell(0, 0, 0, "a");
    m.setCell(0, 0, 1, "b");
    m.undo();
    expect(m.patches).toHaveLength(1);
    expect(m.book.sheets[0]!.cells.get("B1")!.value).toBe("x");
    m.redo();
    expect(m.book.sheets[0]!.cells.get("B1")!.value).toBe("b");
    m.saved(1);
    expect(m.patches).toEqual([{ op: "set_string", sheet: 0, ref: "B1", text: "b" }]);
    m.undo();
    expect(m.book.sheets[0]!.cells.get("A1")!.value).toBe("a");
    expect(m.book.sheets[0]!.cells.get("B1")!.value).toBe("x");
  });
  it("checks a new sheet's name", () => {
    expect(sheetNameProblem("S", ["s"])).not.toBeNull();
    expect(sheetNameProblem("a/b", [])).not.toBeNull();
    expect(sheetNameProblem("x".repeat(32), [])).not.toBeNull();
    expect(sheetNameProblem("新表", ["S"])).toBeNull();
  });
});

describe("format and layout edits", () => {
  const book = (): Workbook => ({ sheets: [{ name: "S", cells: new Map([["B2", { value: "7", formula: null, type: "n", style: 0 }]]), colWidths: new Map(), rowHeights: new Map(), defaultColWidth: 8.43, defaultRowHeight: 15, rows: 2, cols: 2 }], styles: [{}] });
  it("show as the cell's new look and are sent as they were made", () => {
    const m = new SheetModel(book());
    m.change({ op: "set_font", sheet: 0, ref: "B2", font: { bold: true, italic: null, strike: null } });
    m.change({ op: "set_cell_format", sheet: 0, ref: "B2", format: { ...NO_FORMAT, fill: { rgb: "FFFFFF00", theme: null, auto: null }, font: { name: "宋体", size: 14, bold: null, italic: null, strike: null, underline: null, color: null } } });
    m.change({ op: "set_horizontal_align", sheet: 0, ref: "C5", horizontal: "center" });
    m.change({ op: "set_row_height", sheet: 0, ref: "A3", heightPt: 30, customHeight: true });
    m.change({ op: "set_column_width", sheet: 0, ref: "D1", width: 20 });
    const sheet = m.book.sheets[0]!;
    expect(m.book.styles[sheet.cells.get("B2")!.style]).toEqual({ bold: true, fill: "#ffff00", fontSize: 14 });
    expect(sheet.cells.get("B2")!.value).toBe("7");
    expect(m.book.styles[sheet.cells.get("C5")!.style]).toEqual({ horizontal: "center" });
    expect([sheet.rows, sheet.cols]).toEqual([5, 3]);
    expect(sheet.rowHeights.get(2)).toBe(30);
    expect(sheet.colWidths.get(3)).toBe(20);
    expect(m.patches.map((p) => p.op)).toEqual(["set_font", "set_cell_format", "set_horizontal_align", "set_row_height", "set_column_width"]);
    m.undo();
    expect(m.book.sheets[0]!.colWidths.has(3)).toBe(false);
  });
  it("paste tab-separated text from the selected cell, one patch a changed cell", () => {
    const m = new SheetModel(book());
    // B2 holds 7 already and C3 is empty: neither is an edit.
    expect(m.paste(0, 1, 1, "7\tx\r\n=A1\t\n")).toBe(2);
    expect(m.patches).toEqual([
      { op: "set_string", sheet: 0, ref: "C2", text: "x" },
      { op: "set_formula", sheet: 0, ref: "B3", formula: "A1", cache: "" },
    ]);
  });
});
