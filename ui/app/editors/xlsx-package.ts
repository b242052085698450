// A workbook read from its xlsx package for the grid: each worksheet's
// cells (value, formula, style), column widths and row heights as the
// package has them, and the styles the grid can draw.
import { zipEntry } from "../../conversion/docx-text";
import { child, children, parseXml, type XmlElement } from "./xml";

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

export function readStyles(xml: string | null): CellStyle[] {
  if (!xml) return [{}];
  const doc = child(parseXml(xml), "styleSheet");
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

export function readSharedStrings(xml: string | null): string[] {
  if (!xml) return [];
  const sst = child(parseXml(xml), "sst");
  return children(sst, "si").map((si) => {
    const direct = child(si, "t");
    if (direct) return direct.text;
    return children(si, "r").map((r) => child(r, "t")?.text ?? "").join("");
  });
}

export function readWorksheet(name: string, xml: string, strings: string[]): Worksheet {
  const ws = child(parseXml(xml), "worksheet");
  const sheet: Worksheet = { name, cells: new Map(), colWidths: new Map(), rowHeights: new Map(), defaultColWidth: DEFAULT_COL_WIDTH, defaultRowHeight: DEFAULT_ROW_HEIGHT, rows: 0, cols: 0 };
  const format = child(ws, "sheetFormatPr");
  if (format?.attrs.defaultColWidth) sheet.defaultColWidth = Number(format.attrs.defaultColWidth);
  else if (format?.attrs.baseColWidth) sheet.defaultColWidth = Number(format.attrs.baseColWidth) + 0.71;
  if (format?.attrs.defaultRowHeight) sheet.defaultRowHeight = Number(format.attrs.defaultRowHeight);
  for (const col of children(child(ws, "cols"), "col")) {
    const width = Number(col.attrs.width);
    if (!Number.isFinite(width)) continue;
    const min = Number(col.attrs.min);
    // A range up to the last column stands for "every column after": only
    // the columns a grid can reach are kept.
    const max = Math.min(Number(col.attrs.max), min + 1024);
    for (let c = min; c <= max; c++) sheet.colWidths.set(c - 1, col.attrs.hidden === "1" ? 0 : width);
  }
  let nextRow = 0;
  for (const row of children(child(ws, "sheetData"), "row")) {
    const r = row.attrs.r ? Number(row.attrs.r) - 1 : nextRow;
    nextRow = r + 1;
    if (row.attrs.ht) sheet.rowHeights.set(r, Number(row.attrs.ht));
    let nextCol = 0;
    for (const c of children(row, "c")) {
      const at = c.attrs.r ? parseRef(c.attrs.r) : { row: r, col: nextCol };
      if (!at) continue;
      nextCol = at.col + 1;
      const t = (c.attrs.t ?? "n") as SheetCell["type"] | "inlineStr";
      const v = child(c, "v")?.text ?? "";
      const f = child(c, "f");
      let value = v;
      if (t === "s") value = strings[Number(v)] ?? "";
      else if (t === "inlineStr") value = children(child(c, "is"), "t").map((x) => x.text).join("") || children(child(c, "is"), "r").map((x) => child(x, "t")?.text ?? "").join("");
      else if (t === "b") value = v === "1" ? "TRUE" : "FALSE";
      const formula = f && f.text !== "" ? f.text : null;
      if (value === "" && formula === null && !c.attrs.s) continue;
      sheet.cells.set(cellRef(at.row, at.col), { value, formula, type: t === "inlineStr" ? "s" : t, style: Number(c.attrs.s ?? 0) });
      sheet.rows = Math.max(sheet.rows, at.row + 1);
      sheet.cols = Math.max(sheet.cols, at.col + 1);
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

export async function readWorkbook(bytes: Uint8Array): Promise<Workbook> {
  const entry = async (name: string) => text(await zipEntry(bytes, name));
  const workbookXml = await entry("xl/workbook.xml");
  if (!workbookXml) throw new Error("workbook_missing");
  const relsXml = (await entry("xl/_rels/workbook.xml.rels")) ?? "";
  const targets = new Map(children(child(parseXml(relsXml), "Relationships"), "Relationship").map((r) => [r.attrs.Id ?? "", r.attrs.Target ?? ""]));
  const strings = readSharedStrings(await entry("xl/sharedStrings.xml"));
  const styles = readStyles(await entry("xl/styles.xml"));
  const sheets: Worksheet[] = [];
  for (const s of children(child(child(parseXml(workbookXml), "workbook"), "sheets"), "sheet")) {
    const target = targets.get(s.attrs.id ?? "");
    const xml = target ? await entry(resolveTarget(target)) : null;
    sheets.push(xml ? readWorksheet(s.attrs.name ?? "", xml, strings) : { name: s.attrs.name ?? "", cells: new Map(), colWidths: new Map(), rowHeights: new Map(), defaultColWidth: DEFAULT_COL_WIDTH, defaultRowHeight: DEFAULT_ROW_HEIGHT, rows: 0, cols: 0 });
  }
  return { sheets, styles };
}
