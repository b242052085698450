// A workbook read from its xlsx package for the grid: each worksheet's
// cells (value, formula, style), column widths and row heights as the
// package has them, and the styles the grid can draw.
import { ZipPackage } from "../extraction/zip";
import { scanXml } from "../extraction/xml-scan";
import { checkPackage, MAX_COLUMNS, MAX_ROWS, ReadBudget, refuse, SHEET_LIMIT, SOURCE_LIMIT } from "./workbook-limits";
import { child, children, local, parseXml, type XmlElement } from "./xml";

export interface CellStyle {
  bold?: boolean;
  italic?: boolean;
  strike?: boolean;
  underline?: boolean;
  fontSize?: number; // points
  color?: string; // #rrggbb
  fill?: string;
  horizontal?: string;
  vertical?: string;
  wrap?: boolean;
  numFmt?: number;
}

export interface SheetCell {
  value: string; // the shown value
  formula: string | null;
  type: "n" | "s" | "b" | "e" | "str" | "d";
  style: number;
}

export interface Worksheet {
  name: string;
  cells: Map<string, SheetCell>;
  colWidths: Map<number, number>; // 0-based column → width in characters
  rowHeights: Map<number, number>; // 0-based row → height in points
  defaultColWidth: number;
  defaultRowHeight: number;
  rows: number;
  cols: number;
}

export interface Workbook {
  sheets: Worksheet[];
  styles: CellStyle[];
}

export const DEFAULT_COL_WIDTH = 8.43;
export const DEFAULT_ROW_HEIGHT = 15;

// Characters (of the default font's digit width) to pixels, as spreadsheet
// programs lay columns out; points to pixels at 96 dpi.
export const colPixels = (chars: number) => Math.max(24, Math.round(chars * 7 + 5));
export const rowPixels = (pt: number) => Math.max(16, Math.round((pt * 96) / 72));

export function columnName(index: number): string {
  let n = index + 1;
  let s = "";
  while (n > 0) {
    const r = (n - 1) % 26;
    s = String.fromCharCode(65 + r) + s;
    n = Math.floor((n - 1) / 26);
  }
  return s;
}

export function cellRef(row: number, col: number): string {
  return `${columnName(col)}${row + 1}`;
}

export function parseRef(ref: string): { row: number; col: number } | null {
  const m = /^\$?([A-Za-z]{1,3})\$?(\d+)$/.exec(ref);
  if (!m) return null;
  let col = 0;
  for (const ch of m[1]!.toUpperCase()) col = col * 26 + (ch.charCodeAt(0) - 64);
  return { row: Number(m[2]) - 1, col: col - 1 };
}

function rgb(el: XmlElement | undefined): string | undefined {
  const v = el?.attrs.rgb;
  if (!v || !/^[0-9A-Fa-f]{6,8}$/.test(v)) return undefined;
  return `#${v.slice(-6).toLowerCase()}`;
}

const flag = (el: XmlElement | undefined) => el !== undefined && el.attrs.val !== "0" && el.attrs.val !== "false";

export function readStyles(xml: string | null, budget?: ReadBudget): CellStyle[] {
  if (!xml) return [{}];
  const doc = child(parseXml(xml, budget), "styleSheet");
  const fonts = children(child(doc, "fonts"), "font").map((f) => ({
    bold: flag(child(f, "b")),
    italic: flag(child(f, "i")),
    strike: flag(child(f, "strike")),
    underline: child(f, "u") !== undefined && child(f, "u")!.attrs.val !== "none",
    fontSize: child(f, "sz") ? Number(child(f, "sz")!.attrs.val) : undefined,
    color: rgb(child(f, "color")),
  }));
  const fills = children(child(doc, "fills"), "fill").map((f) => {
    const p = child(f, "patternFill");
    return p?.attrs.patternType === "solid" ? rgb(child(p, "fgColor")) : undefined;
  });
  const xfs = children(child(doc, "cellXfs"), "xf").map((xf): CellStyle => {
    const font = fonts[Number(xf.attrs.fontId ?? 0)] ?? {};
    const align = child(xf, "alignment");
    const style: CellStyle = { ...font, fill: fills[Number(xf.attrs.fillId ?? 0)], numFmt: Number(xf.attrs.numFmtId ?? 0) };
    if (align?.attrs.horizontal) style.horizontal = align.attrs.horizontal;
    if (align?.attrs.vertical) style.vertical = align.attrs.vertical;
    if (align?.attrs.wrapText === "1" || align?.attrs.wrapText === "true") style.wrap = true;
    return style;
  });
  return xfs.length ? xfs : [{}];
}

// The strings of the shared-string part, read as a stream of events: an
// item's own <t>, else the <t> of its runs (phonetic hints left aside).
export function readSharedStrings(xml: string | null, budget = new ReadBudget()): string[] {
  if (!xml) return [];
  const out: string[] = [];
  const path: string[] = [];
  let direct: string | null = null;
  let runs = "";
  for (const e of scanXml(xml)) {
    if (e.type === "open") {
      budget.element(path.length + 1);
      path.push(local(e.name));
      if (path.length === 2 && path[0] === "sst" && path[1] === "si") {
        direct = null;
        runs = "";
      } else if (path.length === 3 && path[1] === "si" && path[2] === "t") direct ??= "";
    } else if (e.type === "close") {
      if (path.length === 2 && path[0] === "sst" && path[1] === "si") out.push(direct ?? runs);
      path.pop();
    } else if (path[0] === "sst" && path[1] === "si") {
      if (path.length === 3 && path[2] === "t") direct += e.text;
      else if (path.length === 4 && path[2] === "r" && path[3] === "t") runs += e.text;
    }
  }
  return out;
}

const emptySheet = (name: string): Worksheet => ({ name, cells: new Map(), colWidths: new Map(), rowHeights: new Map(), defaultColWidth: DEFAULT_COL_WIDTH, defaultRowHeight: DEFAULT_ROW_HEIGHT, rows: 0, cols: 0 });

// A cell being read: what its elements held so far.
interface OpenCell {
  attrs: Record<string, string>;
  depth: number;
  v: string;
  f: string | null;
  inline: string;
  inlineRuns: string;
}

// The cells and layout of a worksheet part, read as a stream of events so
// no tree of the part is ever built; every element and cell is admitted by
// the budget first.
export function readWorksheet(name: string, xml: string, strings: string[], budget = new ReadBudget()): Worksheet {
  const sheet = emptySheet(name);
  const path: string[] = [];
  let nextRow = 0;
  let nextCol = 0;
  let row = 0;
  let cells = 0;
  let cell: OpenCell | null = null;
  // The element just opened is path[depth - 1]; its parents are checked from the nearest.
  const inData = (depth: number) => path[1] === "sheetData" && path[0] === "worksheet" && path.length === depth;
  const finish = (c: OpenCell) => {
    const at = c.attrs.r ? parseRef(c.attrs.r) : { row, col: nextCol };
    if (!at) return;
    if (at.row >= MAX_ROWS || at.col >= MAX_COLUMNS) refuse("workbook_invalid");
    nextCol = at.col + 1;
    const t = (c.attrs.t ?? "n") as SheetCell["type"] | "inlineStr";
    let value = c.v;
    if (t === "s") value = strings[Number(c.v)] ?? "";
    else if (t === "inlineStr") value = c.inline || c.inlineRuns;
    else if (t === "b") value = c.v === "1" ? "TRUE" : "FALSE";
    const formula = c.f !== null && c.f !== "" ? c.f : null;
    if (value === "" && formula === null && !c.attrs.s) return;
    sheet.cells.set(cellRef(at.row, at.col), { value, formula, type: t === "inlineStr" ? "s" : t, style: Number(c.attrs.s ?? 0) });
    sheet.rows = Math.max(sheet.rows, at.row + 1);
    sheet.cols = Math.max(sheet.cols, at.col + 1);
  };
  for (const e of scanXml(xml)) {
    if (e.type === "close") {
      if (cell && path.length === cell.depth) {
        finish(cell);
        cell = null;
      }
      path.pop();
      continue;
    }
    if (e.type === "text") {
      if (!cell) continue;
      const inside = path.slice(cell.depth);
      if (inside.length === 1 && inside[0] === "v") cell.v += e.text;
      else if (inside.length === 1 && inside[0] === "f") cell.f += e.text;
      else if (inside.length === 2 && inside[0] === "is" && inside[1] === "t") cell.inline += e.text;
      else if (inside.length === 3 && inside[0] === "is" && inside[1] === "r" && inside[2] === "t") cell.inlineRuns += e.text;
      continue;
    }
    budget.element(path.length + 1);
    const tag = local(e.name);
    path.push(tag);
    const attrs = e.attrs;
    if (cell) {
      if (path.length === cell.depth + 1 && tag === "f") cell.f ??= "";
    } else if (tag === "c" && path[2] === "row" && inData(4)) {
      budget.cell(++cells);
      cell = { attrs, depth: path.length, v: "", f: null, inline: "", inlineRuns: "" };
    } else if (tag === "row" && inData(3)) {
      const r = attrs.r ? Number(attrs.r) - 1 : nextRow;
      row = Number.isInteger(r) && r >= 0 ? r : nextRow;
      if (row >= MAX_ROWS) refuse("workbook_invalid");
      nextRow = row + 1;
      nextCol = 0;
      if (attrs.ht) sheet.rowHeights.set(row, Number(attrs.ht));
    } else if (path.length === 2 && tag === "sheetFormatPr" && path[0] === "worksheet") {
      if (attrs.defaultColWidth) sheet.defaultColWidth = Number(attrs.defaultColWidth);
      else if (attrs.baseColWidth) sheet.defaultColWidth = Number(attrs.baseColWidth) + 0.71;
      if (attrs.defaultRowHeight) sheet.defaultRowHeight = Number(attrs.defaultRowHeight);
    } else if (path.length === 3 && tag === "col" && path[1] === "cols" && path[0] === "worksheet") {
      const width = Number(attrs.width);
      if (!Number.isFinite(width)) continue;
      const min = Math.max(1, Number(attrs.min));
      // A range up to the last column stands for "every column after": only
      // the columns a grid can reach are kept.
      const max = Math.min(Number(attrs.max), min + 1024, MAX_COLUMNS);
      for (let c = min; c <= max; c++) sheet.colWidths.set(c - 1, attrs.hidden === "1" ? 0 : width);
    }
  }
  return sheet;
}

const text = (bytes: Uint8Array | null) => (bytes ? new TextDecoder().decode(bytes) : null);

function resolveTarget(target: string): string {
  if (target.startsWith("/")) return target.slice(1);
  const parts = `xl/${target}`.split("/");
  const out: string[] = [];
  for (const p of parts) {
    if (p === "..") out.pop();
    else if (p !== ".") out.push(p);
  }
  return out.join("/");
}

const STRINGS = "xl/sharedStrings.xml";
const STYLES = "xl/styles.xml";

// The whole workbook, or a `WorkbookRefusal` when the package is past a
// bound of workbook-limits.ts or is not a workbook.
export async function readWorkbook(bytes: Uint8Array): Promise<Workbook> {
  if (bytes.length === 0 || bytes.length > SOURCE_LIMIT) refuse("workbook_source_limit");
  let pkg: ZipPackage;
  try {
    pkg = new ZipPackage(bytes);
  } catch {
    refuse("workbook_zip_invalid");
  }
  checkPackage(pkg);
  const budget = new ReadBudget();
  const has = (name: string) => pkg.entries.has(name);
  const part = async (name: string) => (has(name) ? text(await budget.read(pkg, name)) : null);
  if (!has("xl/workbook.xml")) refuse("workbook_invalid");
  const workbookXml = (await part("xl/workbook.xml"))!;
  const relsXml = (await part("xl/_rels/workbook.xml.rels")) ?? "";
  const targets = new Map(children(child(parseXml(relsXml, budget), "Relationships"), "Relationship").map((r) => [r.attrs.Id ?? "", r.attrs.Target ?? ""]));
  const listed = children(child(child(parseXml(workbookXml, budget), "workbook"), "sheets"), "sheet");
  if (listed.length === 0 || listed.length > SHEET_LIMIT) refuse("workbook_sheet_limit");
  const sheetParts = listed.map((s) => {
    const target = targets.get(s.attrs.id ?? "");
    const name = target ? resolveTarget(target) : null;
    return name && has(name) ? name : null;
  });
  // A part named by several sheets is inflated once per sheet: every read
  // together is admitted before the first.
  budget.settle(pkg, [STRINGS, STYLES, ...sheetParts.filter((n): n is string => n !== null)].filter(has));
  const strings = readSharedStrings(await part(STRINGS), budget);
  const styles = readStyles(await part(STYLES), budget);
  const sheets: Worksheet[] = [];
  for (const [i, s] of listed.entries()) {
    const name = sheetParts[i];
    const sheetName = s.attrs.name ?? "";
    sheets.push(name ? readWorksheet(sheetName, (await part(name))!, strings, budget) : emptySheet(sheetName));
  }
  return { sheets, styles };
}
