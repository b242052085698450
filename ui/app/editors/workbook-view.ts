// A workbook in the grid: one tab per worksheet, cells drawn with the
// package's fonts, fills and alignment, columns and rows at the package's
// sizes. Edits become cell patches; a sheet can be added or copied.
import { h, promptDialog } from "../dom";
import { Grid, type CellLook, type GridSource } from "./grid";
import { SheetModel, editText, sheetNameProblem, type CellPatch } from "./sheet-model";
import type { Candidate, Surface, SurfaceHost } from "./surface";
import { cellRef, colPixels, columnName, readWorkbook, rowPixels, type CellStyle, type Workbook } from "./xlsx-package";

const MIN_ROWS = 60;
const MIN_COLS = 16;

export function styleText(s: CellStyle | undefined): string {
  if (!s) return "";
  const out: string[] = [];
  if (s.bold) out.push("font-weight:600");
  if (s.italic) out.push("font-style:italic");
  const lines = [s.underline ? "underline" : "", s.strike ? "line-through" : ""].filter(Boolean);
  if (lines.length) out.push(`text-decoration:${lines.join(" ")}`);
  if (s.fontSize && Number.isFinite(s.fontSize)) out.push(`font-size:${Math.round((s.fontSize * 96) / 72)}px`);
  if (s.color) out.push(`color:${s.color}`);
  if (s.fill) out.push(`background:${s.fill}`);
  const justify: Record<string, string> = { left: "flex-start", center: "center", centerContinuous: "center", right: "flex-end" };
  if (s.horizontal && justify[s.horizontal]) out.push(`justify-content:${justify[s.horizontal]}`);
  const align: Record<string, string> = { top: "flex-start", center: "center", bottom: "flex-end" };
  if (s.vertical && align[s.vertical]) out.push(`align-items:${align[s.vertical]}`);
  if (s.wrap) out.push("white-space:normal");
  return out.join(";");
}

const NUMBER = /^-?\d+(\.\d+)?([eE][-+]?\d+)?$/;

export class WorkbookView implements Surface {
  readonly element: HTMLElement;
  private model: SheetModel;
  private current = 0;
  private readOnly = false;
  private readonly grid: Grid;
  private readonly tabs: HTMLElement;
  private readonly host: SurfaceHost;

  static async create(bytes: Uint8Array, host: SurfaceHost): Promise<WorkbookView> {
    return new WorkbookView(await readWorkbook(bytes), host);
  }

  constructor(book: Workbook, host: SurfaceHost) {
    this.host = host;
    this.model = new SheetModel(book);
    this.tabs = h("div", { class: "sheet-tabs", id: "sheet-tabs", role: "tablist" });
    this.grid = new Grid(this.source());
    this.element = h("div", { class: "workbook-editor" }, this.grid.element, this.tabs);
    // Undo and redo walk the edits not yet saved; typing in a field keeps its own.
    this.element.addEventListener("keydown", (e) => {
      if (!(e.ctrlKey || e.metaKey) || (e.target as HTMLElement).matches("input")) return;
      const key = e.key.toLowerCase();
      if (key === "z" || key === "y") {
        e.preventDefault();
        if (key === "y" || e.shiftKey) this.redo();
        else this.undo();
      }
    });
    this.drawTabs();
  }

  private source(): GridSource {
    const sheetAt = () => this.model.book.sheets[this.current];
    const book = () => this.model.book;
    return {
      rowCount: () => Math.max(MIN_ROWS, sheetAt()?.rows ?? 0),
      colCount: () => Math.max(MIN_COLS, sheetAt()?.cols ?? 0),
      colWidth: (c) => {
        const s = sheetAt();
        return colPixels(s?.colWidths.get(c) ?? s?.defaultColWidth ?? 8.43) || 0;
      },
      rowHeight: (r) => {
        const s = sheetAt();
        return rowPixels(s?.rowHeights.get(r) ?? s?.defaultRowHeight ?? 15);
      },
      colLabel: columnName,
      rowLabel: (r) => String(r + 1),
      cellRef,
      look: (r, c): CellLook | null => {
        const cell = sheetAt()?.cells.get(cellRef(r, c));
        if (!cell) return null;
        const style = book().styles[cell.style];
        const numeric = cell.type === "n" && NUMBER.test(cell.value);
        return { text: cell.value, style: styleText(style), cls: `${numeric && !style?.horizontal ? "cell-number" : ""}${cell.formula !== null ? " cell-formula" : ""}` };
      },
      editText: (r, c) => editText(sheetAt()?.cells.get(cellRef(r, c))),
      edit: (r, c, text) => {
        if (this.model.setCell(this.current, r, c, text)) this.host.changed();
      },
    };
  }

  private drawTabs(): void {
    this.tabs.replaceChildren(
      ...this.model.book.sheets.map((s, i) =>
        h("button", { class: `sheet-tab${i === this.current ? " active" : ""}`, role: "tab", "aria-selected": String(i === this.current), "data-index": i, onclick: () => this.show(i) }, s.name)),
      h("button", { class: "sheet-tab-add btn btn-ghost", id: "sheet-add", title: "插入工作表", disabled: this.readOnly, onclick: () => void this.addSheet(null) }, "+ 工作表"),
      h("button", { class: "btn btn-ghost", id: "sheet-copy", title: "复制当前工作表", disabled: this.readOnly, onclick: () => void this.addSheet(this.current) }, "复制工作表"));
  }

  show(index: number): void {
    if (index === this.current || !this.model.book.sheets[index]) return;
    this.current = index;
    this.grid.setSource(this.source());
    this.drawTabs();
  }

  // A new sheet after the current one, empty or a copy of it.
  async addSheet(copyFrom: number | null): Promise<void> {
    if (this.readOnly) return;
    const taken = this.model.book.sheets.map((s) => s.name);
    const base = copyFrom === null ? "工作表" : `${taken[copyFrom]} 副本`;
    let n = copyFrom === null ? taken.length + 1 : 1;
    const fresh = () => (copyFrom === null ? `${base}${n}` : n === 1 ? base : `${base} ${n}`);
    while (taken.some((t) => t.toLowerCase() === fresh().toLowerCase())) n++;
    const name = await promptDialog(copyFrom === null ? "插入工作表" : "复制工作表", "名称", fresh(), "确定", {
      act: async (typed) => sheetNameProblem(typed.trim(), taken),
    });
    if (name === null) return;
    const at = this.current + 1;
    this.model.insertSheet(at, name.trim(), copyFrom);
    this.current = at;
    this.grid.setSource(this.source());
    this.drawTabs();
    this.host.changed();
  }

  dirty(): boolean {
    return this.model.dirty;
  }

  candidate(): Candidate {
    return { patches: [...this.model.patches] };
  }

  saved(candidate: Candidate): void {
    if ("patches" in candidate) this.model.saved(candidate.patches.length);
  }

  snapshot(): string {
    return JSON.stringify({ patches: this.model.patches, sheet: this.current });
  }

  restore(snapshot: string): void {
    const value = JSON.parse(snapshot) as { patches?: CellPatch[]; sheet?: number };
    if (!Array.isArray(value.patches)) throw new Error("snapshot_malformed");
    this.model.restore(value.patches);
    this.current = Math.min(value.sheet ?? 0, this.model.book.sheets.length - 1);
    this.grid.setSource(this.source());
    this.drawTabs();
  }

  async reload(bytes: Uint8Array): Promise<void> {
    this.model = new SheetModel(await readWorkbook(bytes));
    this.current = Math.min(this.current, this.model.book.sheets.length - 1);
    this.grid.setSource(this.source());
    this.drawTabs();
  }

  setReadOnly(readOnly: boolean): void {
    this.readOnly = readOnly;
    this.grid.readOnly = readOnly;
    this.drawTabs();
    this.grid.relayout();
  }

  undo(): void {
    if (!this.readOnly && this.model.undo()) {
      this.afterHistory();
    }
  }

  redo(): void {
    if (!this.readOnly && this.model.redo()) this.afterHistory();
  }

  private afterHistory(): void {
    this.current = Math.min(this.current, this.model.book.sheets.length - 1);
    this.grid.setSource(this.source());
    this.drawTabs();
    this.host.changed();
  }

  focus(): void {
    this.grid.focus();
  }

  destroy(): void {
    this.element.remove();
  }
}
