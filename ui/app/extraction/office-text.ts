// The body text of DOCX, XLSX and PPTX packages, CSV and plain text, as
// search segments placed where a person finds them again (paragraph or
// table cell, sheet and address, slide and text block, row and column).
import { pacedXml, scanXml, type XmlEvent } from "./xml-scan";
import { ZipPackage, type Pause } from "./zip";
import type { ExtractionResult, SearchLocation, Segment } from "../wire/extraction";

// What the index accepts of one file; past these the rest is left out and
// the file carries a warning.
const TEXT_BUDGET = 1_048_576;
export const PAGE_LIMIT = 512;
const CSV_ROWS = 10_000;

export class SegmentBudget {
  readonly segments: Segment[] = [];
  readonly warnings: string[] = [];
  private bytes = 0;
  full = false;
  private readonly encoder = new TextEncoder();

  constructor(private readonly maxSegments: number) {}

  add(text: string, location: SearchLocation): boolean {
    if (this.full) return false;
    if (!text) return true;
    const size = this.encoder.encode(text).length;
    if (this.segments.length >= this.maxSegments || this.bytes + size > TEXT_BUDGET) {
      this.stop();
      return false;
    }
    this.bytes += size;
    this.segments.push({ text, location });
    return true;
  }

  stop(): void {
    if (this.full) return;
    this.full = true;
    this.warnings.push("文件太大，只为前面的部分建立了索引");
  }

  result(): ExtractionResult {
    return { segments: this.segments, warnings: this.warnings, error: null };
  }
}

// A part's events, read in steps between which the package's reader pauses.
async function* partEvents(pkg: ZipPackage, name: string): AsyncGenerator<XmlEvent> {
  yield* pacedXml(await pkg.text(name), pkg.pause);
}

export async function docxText(pkg: ZipPackage): Promise<ExtractionResult> {
  const budget = new SegmentBudget(16_384);
  const stack: string[] = [];
  let paragraph = 0;
  let table = 0;
  let row = 0;
  let cell = 0;
  let text = "";
  let inText = false;
  // The body's direct children are counted: a paragraph, or a table whose
  // own rows and cells place each cell's text.
  const bodyDepth = () => stack.lastIndexOf("w:body");
  for await (const e of partEvents(pkg, "word/document.xml")) {
    if (budget.full) break;
    if (e.type === "open") {
      stack.push(e.name);
      const depth = stack.length - 1 - bodyDepth();
      if (bodyDepth() < 0) continue;
      if (depth === 1 && e.name === "w:p") {
        paragraph++;
        text = "";
      } else if (depth === 1 && e.name === "w:tbl") {
        table++;
        row = 0;
      } else if (depth === 2 && e.name === "w:tr" && stack[stack.length - 2] === "w:tbl") {
        row++;
        cell = 0;
      } else if (depth === 3 && e.name === "w:tc" && stack[stack.length - 2] === "w:tr") {
        cell++;
        text = "";
      } else if (e.name === "w:t") {
        inText = true;
      }
    } else if (e.type === "close") {
      const depth = stack.length - 1 - bodyDepth();
      const name = stack.pop();
      if (name === "w:t") inText = false;
      if (bodyDepth() < 0 && name !== "w:body") continue;
      if (depth === 1 && name === "w:p") {
        budget.add(text, { kind: "docx", paragraph, table: null, row: null, cell: null, quote: "", occurrence: 0 });
      } else if (depth === 3 && name === "w:tc") {
        budget.add(text, { kind: "docx", paragraph: null, table, row, cell, quote: "", occurrence: 0 });
      }
    } else if (inText) {
      text += e.text;
    }
  }
  return budget.result();
}

// "A1" from zero-based column and one-based row.
export function cellAddress(column: number, row: number): string {
  let letters = "";
  for (let c = column + 1; c > 0; c = Math.floor((c - 1) / 26)) letters = String.fromCharCode(65 + ((c - 1) % 26)) + letters;
  return `${letters}${row}`;
}

async function textRuns(pkg: ZipPackage, name: string, container: string, run: string): Promise<string[]> {
  const out: string[] = [];
  let current: string | null = null;
  let inRun = 0;
  let skip = 0;
  for await (const e of partEvents(pkg, name)) {
    if (e.type === "open") {
      if (e.name === container) current = "";
      else if (e.name === "rPh") skip++; // phonetic guides are not the cell's text
      else if (e.name === run) inRun++;
    } else if (e.type === "close") {
      if (e.name === container && current !== null) {
        out.push(current);
        current = null;
      } else if (e.name === "rPh") skip--;
      else if (e.name === run) inRun--;
    } else if (current !== null && inRun > 0 && skip === 0) {
      current += e.text;
    }
  }
  return out;
}

function relTargets(xml: string, base: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const e of scanXml(xml)) {
    if (e.type !== "open" || !e.name.endsWith("Relationship")) continue;
    const target = e.attrs.Target ?? "";
    out.set(e.attrs.Id ?? "", target.startsWith("/") ? target.slice(1) : base + target);
  }
  return out;
}

export interface SheetCell {
  sheet: string;
  address: string;
  column: number; // zero-based
  row: number; // one-based
  text: string;
}

// Every non-empty cell of every sheet, in workbook and sheet order.
export async function* xlsxCells(pkg: ZipPackage): AsyncGenerator<SheetCell> {
  const shared = pkg.entries.has("xl/sharedStrings.xml") ? await textRuns(pkg, "xl/sharedStrings.xml", "si", "t") : [];
  const rels = relTargets(await pkg.text("xl/_rels/workbook.xml.rels"), "xl/");
  const sheets: { name: string; path: string }[] = [];
  for (const e of scanXml(await pkg.text("xl/workbook.xml"))) {
    if (e.type === "open" && e.name === "sheet") {
      const path = rels.get(e.attrs["r:id"] ?? "");
      if (path && pkg.entries.has(path)) sheets.push({ name: e.attrs.name ?? "", path });
    }
  }
  for (const sheet of sheets) {
    let address = "";
    let type = "";
    let value = "";
    let inValue = false;
    let nextColumn = 0;
    let rowNumber = 0;
    for await (const e of partEvents(pkg, sheet.path)) {
      if (e.type === "open") {
        if (e.name === "row") {
          rowNumber = Number(e.attrs.r ?? rowNumber + 1);
          nextColumn = 0;
        } else if (e.name === "c") {
          address = e.attrs.r ?? cellAddress(nextColumn, rowNumber);
          nextColumn = columnOf(address) + 1;
          type = e.attrs.t ?? "n";
          value = "";
        } else if (e.name === "v" || e.name === "t") inValue = true;
      } else if (e.type === "close") {
        if (e.name === "v" || e.name === "t") inValue = false;
        else if (e.name === "c") {
          const text = type === "s" ? shared[Number(value)] ?? "" : type === "b" ? (value === "1" ? "TRUE" : "FALSE") : value;
          if (text !== "") yield { sheet: sheet.name, address, column: nextColumn - 1, row: rowNumber, text };
        }
      } else if (inValue) {
        value += e.text;
      }
    }
  }
}

export async function xlsxText(pkg: ZipPackage): Promise<ExtractionResult> {
  const budget = new SegmentBudget(4_096);
  for await (const cell of xlsxCells(pkg)) {
    if (!budget.add(cell.text, { kind: "xlsx", sheet: cell.sheet, address: cell.address, quote: "", occurrence: 0 })) break;
  }
  return budget.result();
}

function columnOf(address: string): number {
  let column = 0;
  for (const ch of address) {
    if (ch < "A" || ch > "Z") break;
    column = column * 26 + (ch.charCodeAt(0) - 64);
  }
  return column - 1;
}

export async function pptxText(pkg: ZipPackage): Promise<ExtractionResult> {
  const budget = new SegmentBudget(4_096);
  const slides = pkg
    .names()
    .filter((n) => /^ppt\/slides\/slide\d+\.xml$/.test(n))
    .sort((a, b) => Number(/(\d+)\.xml$/.exec(a)![1]) - Number(/(\d+)\.xml$/.exec(b)![1]));
  for (const [index, name] of slides.slice(0, PAGE_LIMIT).entries()) {
    if (budget.full) break;
    let block = 0;
    let depth = 0;
    let text = "";
    let inText = false;
    for await (const e of partEvents(pkg, name)) {
      if (e.type === "open") {
        if (e.name === "p:sp") {
          if (depth === 0) {
            block++;
            text = "";
          }
          depth++;
        } else if (e.name === "a:t" && depth > 0) inText = true;
      } else if (e.type === "close") {
        if (e.name === "a:t") inText = false;
        else if (e.name === "p:sp" && depth > 0 && --depth === 0 && block <= 4_096) {
          budget.add(text, { kind: "pptx", slide: index + 1, block, quote: "", occurrence: 0 });
        }
      } else if (inText) text += e.text;
    }
  }
  if (slides.length > PAGE_LIMIT) budget.stop();
  return budget.result();
}

// RFC 4180 rows; a byte-order mark is dropped.
export function csvRows(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  for (; i < text.length; i++) {
    const ch = text[i]!;
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") {
      row.push(field);
      field = "";
    } else if (ch === "\n" || ch === "\r") {
      if (ch === "\r" && text[i + 1] === "\n") i++;
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else field += ch;
  }
  if (field !== "" || row.length > 0) {
    row.push(field);
    rows.push(row);
  }
  return rows;
}

export function csvText(text: string): ExtractionResult {
  const budget = new SegmentBudget(4_096);
  const rows = csvRows(text);
  for (const [r, row] of rows.slice(0, CSV_ROWS).entries()) {
    for (const [c, value] of row.entries()) {
      if (!budget.add(value, { kind: "csv", row: r + 1, column: c + 1, quote: "", occurrence: 0 })) return budget.result();
    }
  }
  if (rows.length > CSV_ROWS) budget.stop();
  return budget.result();
}

export function plainText(text: string): ExtractionResult {
  const budget = new SegmentBudget(4_096);
  for (const [n, line] of text.split(/\r?\n/).entries()) {
    if (!budget.add(line, { kind: "text", line: n + 1, column: 1 })) break;
  }
  return budget.result();
}

export async function officeText(kind: "docx" | "xlsx" | "pptx", bytes: Uint8Array, pause: Pause = async () => {}): Promise<ExtractionResult> {
  const pkg = new ZipPackage(bytes, pause);
  if (kind === "docx") return docxText(pkg);
  if (kind === "xlsx") return xlsxText(pkg);
  return pptxText(pkg);
}
