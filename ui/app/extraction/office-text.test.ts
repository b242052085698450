import { describe, expect, it } from "vitest";
import { ZipError, ZipPackage } from "./zip";
import { cellAddress, csvRows, csvText, docxText, pptxText, xlsxText } from "./office-text";
import { extractText, progressText } from "./extraction-runner";

async function deflate(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([bytes as Uint8Array<ArrayBuffer>]).stream().pipeThrough(new CompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// A package as office writers make it: local headers, data, central directory.
async function zip(files: Record<string, string>, stored = false): Promise<Uint8Array> {
  const enc = new TextEncoder();
  const locals: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const nameBytes = enc.encode(name);
    const raw = enc.encode(text);
    const data = stored ? raw : await deflate(raw);
    const local = new Uint8Array(30 + nameBytes.length + data.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(8, stored ? 0 : 8, true);
    lv.setUint32(18, data.length, true);
    lv.setUint32(22, raw.length, true);
    lv.setUint16(26, nameBytes.length, true);
    local.set(nameBytes, 30);
    local.set(data, 30 + nameBytes.length);
    const entry = new Uint8Array(46 + nameBytes.length);
    const cv = new DataView(entry.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(10, stored ? 0 : 8, true);
    cv.setUint32(20, data.length, true);
    cv.setUint32(24, raw.length, true);
    cv.setUint16(28, nameBytes.length, true);
    cv.setUint32(42, offset, true);
    entry.set(nameBytes, 46);
    locals.push(local);
    central.push(entry);
    offset += local.length;
  }
  const dirSize = central.reduce((n, c) => n + c.length, 0);
  const end = new Uint8Array(22);
  const ev = new DataView(end.buffer);
  ev.setUint32(0, 0x06054b50, true);
  ev.setUint16(8, central.length, true);
  ev.setUint16(10, central.length, true);
  ev.setUint32(12, dirSize, true);
  ev.setUint32(16, offset, true);
  const out = new Uint8Array(offset + dirSize + 22);
  let at = 0;
  for (const part of [...locals, ...central, end]) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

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
