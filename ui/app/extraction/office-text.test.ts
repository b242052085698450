import { describe, expect, it } from "vitest";
import { INFLATE_STEP, ZipError, ZipPackage } from "./zip";
import { cellAddress, csvRows, csvText, docxText, officeText, pptxText, xlsxText } from "./office-text";
import { XML_STEP } from "./xml-scan";
import { extractText, progressText } from "./extraction-runner";
import { zip } from "./zip-fixture";

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';

describe("zip package", () => {
  it.each([false, true])("reads entries (stored: %s)", async (stored) => {
    const pkg = new ZipPackage(await zip({ "a.txt": "héllo 北京", "b/c.xml": "<x/>".repeat(500) }, stored));
    expect(pkg.names()).toEqual(["a.txt", "b/c.xml"]);
    expect(await pkg.text("a.txt")).toBe("héllo 北京");
    expect(await pkg.text("b/c.xml")).toBe("<x/>".repeat(500));
  });

  it("refuses what is not a package, a missing entry and an entry past its limit", async () => {
    expect(() => new ZipPackage(new TextEncoder().encode("plain text, no directory"))).toThrow(ZipError);
    const pkg = new ZipPackage(await zip({ "big.xml": "a".repeat(100_000) }));
    await expect(pkg.read("nope.xml")).rejects.toThrow(ZipError);
    await expect(pkg.read("big.xml", 10_000)).rejects.toThrow(/too large/);
  });

  it("refuses a truncated package without throwing anything else", async () => {
    const bytes = await zip({ "word/document.xml": "<w:document/>" });
    const cut = bytes.slice(0, 20);
    const result = await extractText("x.docx", cut);
    expect(result.error).toMatch(/无法读取/);
    expect(result.segments).toEqual([]);
  });
});

describe("office text", () => {
  it("places DOCX paragraphs and table cells as the body orders them", async () => {
    const body = `<w:document ${W}><w:body>
      <w:p><w:r><w:t>Quarterly</w:t></w:r><w:r><w:t xml:space="preserve"> revenue &amp; 北京</w:t></w:r></w:p>
      <w:p/>
      <w:tbl><w:tr><w:tc><w:p><w:r><w:t>alpha</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>budget</w:t></w:r></w:p><w:p><w:r><w:t>line</w:t></w:r></w:p></w:tc></w:tr>
      <w:tr><w:tc><w:p/></w:tc><w:tc><w:p><w:r><w:t>zeta</w:t></w:r></w:p></w:tc></w:tr></w:tbl>
      <w:p><w:r><w:t>after</w:t></w:r></w:p></w:body></w:document>`;
    const result = await docxText(new ZipPackage(await zip({ "word/document.xml": body })));
    const docx = (paragraph: number | null, table: number | null, row: number | null, cell: number | null) => ({ kind: "docx", paragraph, table, row, cell, quote: "", occurrence: 0 });
    expect(result.segments).toEqual([
      { text: "Quarterly revenue & 北京", location: docx(1, null, null, null) },
      { text: "alpha", location: docx(null, 1, 1, 1) },
      { text: "budgetline", location: docx(null, 1, 1, 2) },
      { text: "zeta", location: docx(null, 1, 2, 2) },
      { text: "after", location: docx(3, null, null, null) },
    ]);
  });

  it("reads XLSX cells from shared strings, inline strings and numbers, by sheet name", async () => {
    const files = {
      "xl/workbook.xml": `<workbook xmlns:r="r"><sheets><sheet name="budget" sheetId="1" r:id="rId1"/><sheet name="第二页" sheetId="2" r:id="rId2"/></sheets></workbook>`,
      "xl/_rels/workbook.xml.rels": `<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/></Relationships>`,
      "xl/sharedStrings.xml": `<sst><si><t>name</t></si><si><r><t>gizmo </t></r><r><t>sprocket</t></r><rPh><t>ふりがな</t></rPh></si></sst>`,
      "xl/worksheets/sheet1.xml": `<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>12</v></c></row><row r="3"><c r="A3" t="s"><v>1</v></c><c t="b"><v>1</v></c></row></sheetData></worksheet>`,
      "xl/worksheets/sheet2.xml": `<worksheet><sheetData><row r="2"><c r="C2" t="inlineStr"><is><t>内联</t></is></c></row></sheetData></worksheet>`,
    };
    const result = await xlsxText(new ZipPackage(await zip(files)));
    const at = (sheet: string, address: string) => ({ kind: "xlsx", sheet, address, quote: "", occurrence: 0 });
    expect(result.segments).toEqual([
      { text: "name", location: at("budget", "A1") },
      { text: "12", location: at("budget", "B1") },
      { text: "gizmo sprocket", location: at("budget", "A3") },
      { text: "TRUE", location: at("budget", "B3") },
      { text: "内联", location: at("第二页", "C2") },
    ]);
  });

  it("numbers PPTX slides by file number and blocks by shape order", async () => {
    const slide = (texts: string[]) => `<p:sld><p:cSld><p:spTree>${texts.map((t) => `<p:sp><p:txBody><a:p><a:r><a:t>${t}</a:t></a:r></a:p></p:txBody></p:sp>`).join("")}</p:spTree></p:cSld></p:sld>`;
    const files = { "ppt/slides/slide10.xml": slide(["late"]), "ppt/slides/slide2.xml": slide(["Title", "", "Roadmap hydroponics"]), "ppt/slides/slide1.xml": slide(["Opening"]) };
    const result = await pptxText(new ZipPackage(await zip(files)));
    expect(result.segments.map((s) => [s.text, s.location])).toEqual([
      ["Opening", { kind: "pptx", slide: 1, block: 1, quote: "", occurrence: 0 }],
      ["Title", { kind: "pptx", slide: 2, block: 1, quote: "", occurrence: 0 }],
      ["Roadmap hydroponics", { kind: "pptx", slide: 2, block: 3, quote: "", occurrence: 0 }],
      ["late", { kind: "pptx", slide: 3, block: 1, quote: "", occurrence: 0 }],
    ]);
  });

  it.each([
    ["docx", { "word/document.xml": `<w:document ${W}><w:body>${"<w:p><w:r><w:t>long paragraph text</w:t></w:r></w:p>".repeat(8000)}</w:body></w:document>` }, 1],
    ["pptx", { "ppt/slides/slide1.xml": "<p:sld/>", "ppt/slides/slide2.xml": "<p:sld/>", "ppt/slides/slide3.xml": "<p:sld/>" }, 3],
    ["xlsx", {
      "xl/workbook.xml": `<workbook xmlns:r="r"><sheets><sheet name="a" r:id="rId1"/><sheet name="b" r:id="rId2"/></sheets></workbook>`,
      "xl/_rels/workbook.xml.rels": `<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="worksheets/sheet2.xml"/></Relationships>`,
      "xl/worksheets/sheet1.xml": "<worksheet/>",
      "xl/worksheets/sheet2.xml": "<worksheet/>",
    }, 4],
  ] as const)("pauses %s reading before each part and through long parts, reading the same text", async (kind, files, parts) => {
    const bytes = await zip(files);
    let pauses = 0;
    const paused = await officeText(kind, bytes, async () => void pauses++);
    expect(paused).toEqual(await officeText(kind, bytes));
    const scanned = Object.values(files).reduce((n, text) => n + Math.floor(text.length / XML_STEP), 0);
    const inflated = Object.values(files).reduce((n, text) => n + Math.floor(text.length / INFLATE_STEP), 0);
    // The inflater's own chunks decide how many of its steps fall due.
    expect(pauses).toBeGreaterThanOrEqual(parts + scanned);
    expect(pauses).toBeLessThanOrEqual(parts + scanned + inflated);
  });

  it.each([
    ["a,b\n1,2\n", [["a", "b"], ["1", "2"]]],
    ['\ufeff"x, y","say ""hi"""\r\nz,\n', [["x, y", 'say "hi"'], ["z", ""]]],
    ['"multi\nline",end', [["multi\nline", "end"]]],
  ])("splits CSV %j", (text, rows) => {
    expect(csvRows(text)).toEqual(rows);
  });

  it("gives CSV cells their row and column and leaves empty cells out", () => {
    expect(csvText("name,amount\n,7\n").segments.map((s) => [s.text, s.location])).toEqual([
      ["name", { kind: "csv", row: 1, column: 1, quote: "", occurrence: 0 }],
      ["amount", { kind: "csv", row: 1, column: 2, quote: "", occurrence: 0 }],
      ["7", { kind: "csv", row: 2, column: 2, quote: "", occurrence: 0 }],
    ]);
  });

  it("stops at the index's limits with a warning", () => {
    const big = Array.from({ length: 5000 }, (_, i) => `v${i}`).join(",");
    const result = csvText(big);
    expect(result.segments).toHaveLength(4096);
    expect(result.warnings).toHaveLength(1);
  });

  it.each([
    [0, 1, "A1"],
    [25, 3, "Z3"],
    [26, 1, "AA1"],
    [16383, 9, "XFD9"],
  ])("addresses column %i row %i as %s", (column, row, address) => {
    expect(cellAddress(column, row)).toBe(address);
  });

  it("never counts past the total it shows", () => {
    expect(progressText(12, 340)).toBe("正在建立索引 12/340");
    expect(progressText(5, 3)).toBe("正在建立索引 5/5");
  });
});
