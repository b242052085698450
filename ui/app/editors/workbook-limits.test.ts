import { describe, expect, it } from "vitest";
import { zip } from "../extraction/zip-fixture";
import { readWorkbook } from "./xlsx-package";
import { WorkbookRefusal } from "./workbook-limits";
import { fuzzCase } from "./workbook-fuzz-cases";
import { errorSentence } from "../errors";

const WORKBOOK = (sheets: number) =>
  `<workbook xmlns:r="r"><sheets>${Array.from({ length: sheets }, (_, i) => `<sheet name="S${i}" sheetId="${i + 1}" r:id="rId1"/>`).join("")}</sheets></workbook>`;
const RELS = '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>';
const book = (sheet: string, sheets = 1): Record<string, string> => ({
  "xl/workbook.xml": WORKBOOK(sheets),
  "xl/_rels/workbook.xml.rels": RELS,
  "xl/worksheets/sheet1.xml": sheet,
});

// The central-directory record of `name`, to make it lie.
function central(bytes: Uint8Array, name: string): DataView {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const enc = new TextEncoder().encode(name);
  for (let at = 0; at + 46 <= bytes.length; at++) {
    if (view.getUint32(at, true) !== 0x02014b50 || view.getUint16(at + 28, true) !== enc.length) continue;
    if (enc.every((b, i) => bytes[at + 46 + i] === b)) return new DataView(bytes.buffer, bytes.byteOffset + at, 46);
  }
  throw new Error(`no record of ${name}`);
}

function replaceAll(bytes: Uint8Array, from: string, to: string): Uint8Array {
  const a = new TextEncoder().encode(from);
  const b = new TextEncoder().encode(to);
  for (let at = 0; at + a.length <= bytes.length; at++) if (a.every((x, i) => bytes[at + i] === x)) bytes.set(b, at);
  return bytes;
}

async function refusal(bytes: Uint8Array): Promise<string> {
  try {
    await readWorkbook(bytes);
  } catch (error) {
    if (!(error instanceof WorkbookRefusal)) throw error;
    // The sentence the editor shows: Chinese, and saying what to do next.
    expect(error.message).toMatch(/[\u3400-\u9fff].*请/);
    expect(errorSentence(error)).toBe(error.message);
    return error.code;
  }
  return "read";
}

const cells = (n: number, first = 0) => Array.from({ length: n }, (_, i) => `<c r="A${first + i + 1}"><v>${first + i}</v></c>`).join("");

describe("the sheet editor's bounds on a package", () => {
  it.each<[string, () => Promise<Uint8Array>, string]>([
    ["an empty file", async () => new Uint8Array(0), "workbook_source_limit"],
    ["plain text", async () => new TextEncoder().encode("not a package at all, only some text"), "workbook_zip_invalid"],
    ["no workbook part", async () => zip({ "[Content_Types].xml": "<Types/>" }), "workbook_invalid"],
    ["a workbook of no sheet", async () => zip({ ...book("<worksheet/>"), "xl/workbook.xml": "<workbook><sheets/></workbook>" }), "workbook_sheet_limit"],
    ["257 sheets", async () => zip(book("<worksheet/>", 257), true), "workbook_sheet_limit"],
    ["a name above the root", async () => zip({ ...book("<worksheet/>"), "../x": "x" }, true), "workbook_zip_invalid"],
    ["one name twice", async () => replaceAll(await zip({ ...book("<worksheet/>"), "xl/workbook.xmm": "x" }, true), "xl/workbook.xmm", "xl/workbook.xml"), "workbook_zip_invalid"],
    ["an encrypted entry", async () => {
      const bytes = await zip(book("<worksheet/>"));
      central(bytes, "xl/worksheets/sheet1.xml").setUint16(8, 1, true);
      return bytes;
    }, "workbook_zip_invalid"],
    ["an entry declared at 100 MiB", async () => {
      const bytes = await zip(book("<worksheet/>"));
      central(bytes, "xl/worksheets/sheet1.xml").setUint32(24, 100 * 1024 * 1024, true);
      return bytes;
    }, "workbook_expansion_limit"],
    ["a declared ratio of 1001", async () => {
      const bytes = await zip(book("<worksheet/>"));
      const record = central(bytes, "xl/worksheets/sheet1.xml");
      record.setUint32(24, record.getUint32(20, true) * 1001, true);
      return bytes;
    }, "workbook_expansion_limit"],
    ["4097 entries", async () => zip({ ...book("<worksheet/>"), ...Object.fromEntries(Array.from({ length: 4094 }, (_, i) => [`x/${i}`, ""])) }, true), "workbook_expansion_limit"],
  ])("%s is refused", async (_, make, code) => {
    expect(await refusal(await make())).toBe(code);
  });

  it("stops inflating a part at its declared size", async () => {
    // 32 MiB of one byte behind a declared 1 KiB: a deflate bomb whose
    // ratio, as declared, looks harmless.
    const bomb = `<worksheet><sheetData>${"<row/>".repeat((32 * 1024 * 1024) / 6)}</sheetData></worksheet>`;
    const bytes = await zip(book(bomb));
    const record = central(bytes, "xl/worksheets/sheet1.xml");
    expect(record.getUint32(20, true)).toBeGreaterThan(1024);
    record.setUint32(24, 1024, true);
    expect(await refusal(bytes)).toBe("workbook_zip_invalid");
  });

  it("counts a part once for every sheet that reads it", async () => {
    // 256 sheets over one part of about 600 KiB: 150 MiB of reads.
    const sheet = `<worksheet><sheetData>${Array.from({ length: 2000 }, (_, r) => `<row r="${r + 1}">${cells(10, r * 10)}</row>`).join("")}</sheetData></worksheet>`;
    expect(sheet.length).toBeGreaterThan(530 * 1024);
    expect(await refusal(await zip(book(sheet, 256)))).toBe("workbook_expansion_limit");
    // The same part under a few sheets reads.
    const read = await readWorkbook(await zip(book(sheet, 4)));
    expect(read.sheets.map((s) => s.cells.size)).toEqual([20000, 20000, 20000, 20000]);
  });

  it("refuses nesting past 256 levels, in sheets and in the parts read as trees", async () => {
    const deep = (n: number) => "<x>".repeat(n) + "</x>".repeat(n);
    expect(await refusal(await zip(book(`<worksheet><sheetData>${deep(300)}</sheetData></worksheet>`)))).toBe("workbook_xml_limit");
    expect(await refusal(await zip({ ...book("<worksheet/>"), "xl/styles.xml": `<styleSheet>${deep(300)}</styleSheet>` }))).toBe("workbook_xml_limit");
    expect(await refusal(await zip(book(`<worksheet><sheetData>${deep(200)}</sheetData></worksheet>`)))).toBe("read");
  });

  it("refuses a sheet of more than 200,000 cells and a workbook of more than 1,000,000", async () => {
    // Full rows of cells without a value but with a style, which are kept.
    const row = `<row>${'<c s="1"/>'.repeat(16_384)}</row>`;
    const sheet = (n: number) => `<worksheet><sheetData>${row.repeat(Math.floor(n / 16_384))}<row>${'<c s="1"/>'.repeat(n % 16_384)}</row></sheetData></worksheet>`;
    expect(await refusal(await zip(book(sheet(200_001)), true))).toBe("workbook_cell_limit");
    expect((await readWorkbook(await zip(book(sheet(200_000)), true))).sheets[0]!.cells.size).toBe(200_000);
    // Six sheets of 200,000 cells each, one part read six times.
    expect(await refusal(await zip(book(sheet(200_000), 6), true))).toBe("workbook_cell_limit");
  });

  it("refuses more than 4,000,000 elements", async () => {
    const flat = `<worksheet><sheetData>${"<x/>".repeat(4_000_000)}</sheetData></worksheet>`;
    expect(await refusal(await zip(book(flat), true))).toBe("workbook_xml_limit");
  });
});

// A short seeded run of the fuzzing bench's cases, drawn small: every
// package reads or is refused with one of the editor's own refusals.
describe("seeded hostile packages", () => {
  it.each(Array.from({ length: 40 }, (_, i) => i + 1))("case %i", async (seed) => {
    const made = await fuzzCase(seed, 0.02);
    try {
      await readWorkbook(made.bytes);
    } catch (error) {
      expect(error, made.label).toBeInstanceOf(WorkbookRefusal);
    }
  });
});
