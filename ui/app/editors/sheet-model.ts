// The workbook as the grid edits it: what the person typed becomes the cell
// patches a save sends, in the order they were made, and the grid shows the
// workbook with those patches applied.
import { cellRef, parseRef, type CellStyle, type SheetCell, type Workbook, type Worksheet } from "./xlsx-package";
import type { CellFormatPatch, CellPatch, FormatColor } from "../wire/file-editors";

export const NO_FORMAT: CellFormatPatch = { font: null, fill: null, borders: null, alignment: null, numberFormat: null };

const hexOf = (c: FormatColor | null | undefined) => (c?.rgb ? `#${c.rgb.slice(-6).toLowerCase()}` : undefined);

// How a format edit looks in the grid, laid over the cell's style.
function styled(base: CellStyle, patch: CellPatch): CellStyle {
  const next: CellStyle = { ...base };
  if (patch.op === "set_font") {
    if (patch.font.bold !== null) next.bold = patch.font.bold;
    if (patch.font.italic !== null) next.italic = patch.font.italic;
    if (patch.font.strike !== null) next.strike = patch.font.strike;
  } else if (patch.op === "set_horizontal_align") next.horizontal = patch.horizontal;
  else if (patch.op === "set_cell_format") {
    const { font, fill, alignment } = patch.format;
    if (font?.size) next.fontSize = font.size;
    if (font?.color) next.color = hexOf(font.color);
    if (font?.bold !== null && font?.bold !== undefined) next.bold = font.bold;
    if (font?.italic !== null && font?.italic !== undefined) next.italic = font.italic;
    if (font?.underline) next.underline = font.underline !== "none";
    if (fill) next.fill = hexOf(fill);
    if (alignment?.horizontal) next.horizontal = alignment.horizontal;
    if (alignment?.vertical) next.vertical = alignment.vertical;
    if (alignment?.wrapText !== null && alignment?.wrapText !== undefined) next.wrap = alignment.wrapText;
  }
  return next;
}

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

// What typed text means: "=…" a formula, a number, TRUE/FALSE, nothing (a
// cleared cell) or text. A leading apostrophe keeps the rest as text.
export function patchFor(sheet: number, ref: string, typed: string): CellPatch {
  if (typed === "") return { op: "clear_contents", sheet, ref };
  if (typed.startsWith("'")) return { op: "set_string", sheet, ref, text: typed.slice(1) };
  if (typed.startsWith("=") && typed.length > 1) return { op: "set_formula", sheet, ref, formula: typed.slice(1), cache: "" };
  if (NUMBER.test(typed.trim())) return { op: "set_value", sheet, ref, value: Number(typed.trim()) };
  if (/^(true|false)$/i.test(typed)) return { op: "set_value", sheet, ref, value: typed.toLowerCase() === "true" };
  return { op: "set_string", sheet, ref, text: typed };
}

// The text a cell is edited as.
export function editText(cell: SheetCell | undefined): string {
  if (!cell) return "";
  if (cell.formula !== null) return `=${cell.formula}`;
  return cell.value;
}

const XML_FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/;

export function sheetNameProblem(name: string, taken: string[]): string | null {
  if (name.trim() === "") return "工作表名称不能为空。";
  if (name.length > 31) return "工作表名称最多 31 个字符。";
  if (/[\\/?*[\]:]/.test(name) || XML_FORBIDDEN.test(name)) return "工作表名称不能包含 \\ / ? * [ ] : 这些字符。";
  if (name.startsWith("'") || name.endsWith("'")) return "工作表名称不能以单引号开头或结尾。";
  if (taken.some((t) => t.toLowerCase() === name.toLowerCase())) return "已经有同名的工作表，请换一个名称。";
  return null;
}

function copySheet(sheet: Worksheet, name: string): Worksheet {
  return { ...sheet, name, cells: new Map(sheet.cells), colWidths: new Map(sheet.colWidths), rowHeights: new Map(sheet.rowHeights) };
}

function emptySheet(name: string): Worksheet {
  return { name, cells: new Map(), colWidths: new Map(), rowHeights: new Map(), defaultColWidth: 8.43, defaultRowHeight: 15, rows: 0, cols: 0 };
}

export function applyPatch(book: Workbook, patch: CellPatch): Workbook {
  if (patch.op === "insert_sheet") {
    const sheets = [...book.sheets];
    const from = patch.copyFrom === null ? null : sheets[patch.copyFrom];
    sheets.splice(patch.sheet, 0, from ? copySheet(from, patch.name) : emptySheet(patch.name));
    return { ...book, sheets };
  }
  const sheets = [...book.sheets];
  const target = sheets[patch.sheet];
  if (!target) return book;
  const at = parseRef(patch.ref);
  if (patch.op === "set_row_height" || patch.op === "set_column_width") {
    if (!at) return book;
    const sized = { ...target, rowHeights: new Map(target.rowHeights), colWidths: new Map(target.colWidths) };
    if (patch.op === "set_row_height") sized.rowHeights.set(at.row, patch.heightPt);
    else sized.colWidths.set(at.col, patch.width);
    sheets[patch.sheet] = sized;
    return { ...book, sheets };
  }
  const sheet = { ...target, cells: new Map(target.cells) };
  if (at) {
    sheet.rows = Math.max(sheet.rows, at.row + 1);
    sheet.cols = Math.max(sheet.cols, at.col + 1);
  }
  const before = sheet.cells.get(patch.ref);
  const style = before?.style ?? 0;
  const cell: SheetCell = before ?? { value: "", formula: null, type: "n", style: 0 };
  if (patch.op === "set_font" || patch.op === "set_horizontal_align" || patch.op === "set_cell_format") {
    const styles = [...book.styles, styled(book.styles[style] ?? {}, patch)];
    sheet.cells.set(patch.ref, { ...cell, style: styles.length - 1 });
    sheets[patch.sheet] = sheet;
    return { ...book, sheets, styles };
  }
  if (patch.op === "set_style") sheet.cells.set(patch.ref, { ...cell, style: patch.styleIndex });
  else if (patch.op === "set_type") sheet.cells.set(patch.ref, { ...cell, type: patch.type === "inlineStr" ? "s" : patch.type });
  else if (patch.op === "clear_contents") {
    if (style) sheet.cells.set(patch.ref, { value: "", formula: null, type: "n", style });
    else sheet.cells.delete(patch.ref);
  } else if (patch.op === "set_string") sheet.cells.set(patch.ref, { value: patch.text, formula: null, type: "s", style });
  else if (patch.op === "set_formula") sheet.cells.set(patch.ref, { value: patch.cache, formula: patch.formula, type: "n", style });
  else {
    const v = patch.value;
    sheet.cells.set(patch.ref, typeof v === "boolean" ? { value: v ? "TRUE" : "FALSE", formula: null, type: "b", style } : { value: String(v), formula: null, type: typeof v === "number" ? "n" : "s", style });
  }
  sheets[patch.sheet] = sheet;
  return { ...book, sheets };
}

export class SheetModel {
  // The workbook as last read from disk and the edits since.
  base: Workbook;
  patches: CellPatch[] = [];
  book: Workbook;
  private undone: CellPatch[][] = [];

  constructor(base: Workbook) {
    this.base = base;
    this.book = base;
  }

  get dirty(): boolean {
    return this.patches.length > 0;
  }

  private push(patch: CellPatch): void {
    this.patches.push(patch);
    this.undone = [];
    this.book = applyPatch(this.book, patch);
  }

  // An edit that changes nothing sends nothing.
  setCell(sheet: number, row: number, col: number, typed: string): boolean {
    const ref = cellRef(row, col);
    if (editText(this.book.sheets[sheet]?.cells.get(ref)) === typed) return false;
    this.push(patchFor(sheet, ref, typed));
    return true;
  }

  // A change of look or size: one patch each, undone like any other edit.
  change(patch: CellPatch): void {
    this.push(patch);
  }

  // Tab-separated text laid out from the cell at (row, col), one patch a
  // cell that changes; how many cells changed.
  paste(sheet: number, row: number, col: number, text: string): number {
    const lines = text.replace(/\r\n?/g, "\n").replace(/\n$/, "").split("\n");
    let changed = 0;
    lines.forEach((line, r) => line.split("\t").forEach((typed, c) => {
      if (this.setCell(sheet, row + r, col + c, typed)) changed++;
    }));
    return changed;
  }

  insertSheet(at: number, name: string, copyFrom: number | null = null): void {
    this.push({ op: "insert_sheet", sheet: at, name, copyFrom });
  }

  undo(): boolean {
    const last = this.patches.pop();
    if (!last) return false;
    this.undone.push([last]);
    this.book = this.patches.reduce(applyPatch, this.base);
    return true;
  }

  redo(): boolean {
    const again = this.undone.pop();
    if (!again) return false;
    for (const p of again) {
      this.patches.push(p);
      this.book = applyPatch(this.book, p);
    }
    return true;
  }

  // After a save the package on disk holds the first `count` edits: they
  // join the base; edits made while the save ran stay pending.
  saved(count: number): void {
    this.base = this.patches.slice(0, count).reduce(applyPatch, this.base);
    this.patches = this.patches.slice(count);
    this.undone = [];
  }

  // Edits kept from a snapshot, laid over the workbook as read.
  restore(patches: CellPatch[]): void {
    this.patches = [...patches];
    this.book = this.patches.reduce(applyPatch, this.base);
  }
}
