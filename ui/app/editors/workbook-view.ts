// A workbook in the grid: one tab per worksheet, cells drawn with the
// package's fonts, fills and alignment, columns and rows at the package's
// sizes. Edits become cell patches; a sheet can be added or copied.
import { h, notify, promptDialog } from "../dom";
import { Grid, type CellLook, type GridSource } from "./grid";
import { NO_FORMAT, SheetModel, editText, sheetNameProblem } from "./sheet-model";
import { CELL_TYPES, type CellFormatPatch, type CellPatch, type CellType } from "../wire/file-editors";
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

const FONT_NAMES = ["等线", "宋体", "黑体", "微软雅黑", "Calibri", "Arial", "Times New Roman"];
const FONT_SIZES = [9, 10, 11, 12, 14, 16, 18, 20, 24, 28, 36];
const NUMBER_FORMATS: [string, string][] = [["General", "常规"], ["0", "整数"], ["0.00", "两位小数"], ["#,##0", "千位分隔"], ["0%", "百分比"], ["0.00%", "百分比（两位）"], ["yyyy-mm-dd", "日期"], ["yyyy-mm-dd hh:mm", "日期时间"], ["@", "文本"]];
const BORDERS: [string, string][] = [["thin", "细框线"], ["medium", "中框线"], ["thick", "粗框线"], ["dashed", "虚线框"], ["double", "双线框"], ["none", "无框线"]];
const TYPES: Record<CellType, string> = { n: "数字", s: "文本", b: "逻辑值", d: "日期", inlineStr: "内嵌文本" };
const MIN_WIDTH = 1;
const MAX_WIDTH = 255;
const MIN_HEIGHT = 1;
const MAX_HEIGHT = 409;

const rgbOf = (hex: string) => `FF${hex.replace("#", "").toUpperCase()}`;
const side = (style: string) => ({ style, color: null });

export class WorkbookView implements Surface {
  readonly element: HTMLElement;
  private model: SheetModel;
  private current = 0;
  private readOnly = false;
  private readonly grid: Grid;
  private readonly tabs: HTMLElement;
  private readonly host: SurfaceHost;
  private readonly toolbar: HTMLElement;
  // The style index "复制格式" took, for "粘贴格式".
  private copiedStyle: number | null = null;

  static async create(bytes: Uint8Array, host: SurfaceHost): Promise<WorkbookView> {
    return new WorkbookView(await readWorkbook(bytes), host);
  }

  constructor(book: Workbook, host: SurfaceHost) {
    this.host = host;
    this.model = new SheetModel(book);
    this.tabs = h("div", { class: "sheet-tabs", id: "sheet-tabs", role: "tablist" });
    this.grid = new Grid(this.source());
    this.toolbar = this.makeToolbar();
    this.element = h("div", { class: "workbook-editor" }, this.toolbar, this.grid.element, this.tabs);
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
        if (this.dragged?.col === c) return colPixels(this.dragged.width);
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
      paste: (r, c, text) => {
        if (this.model.paste(this.current, r, c, text) > 0) this.host.changed();
      },
      // A drag shows the width as it goes; its end is one edit.
      resizeCol: (c, px) => {
        if (this.readOnly) return;
        this.dragged = { col: c, width: Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(((px - 5) / 7) * 100) / 100)) };
      },
      resizedCol: (c) => {
        const drag = this.dragged;
        this.dragged = null;
        if (drag && drag.col === c) this.apply({ op: "set_column_width", sheet: this.current, ref: cellRef(0, c), width: drag.width });
      },
      selected: () => this.showSelection(),
    };
  }

  private dragged: { col: number; width: number } | null = null;

  private selectedRef(): string {
    const { row, col } = this.grid.selection();
    return cellRef(row, col);
  }

  private selectedStyle(): CellStyle | undefined {
    const cell = this.model.book.sheets[this.current]?.cells.get(this.selectedRef());
    return cell ? this.model.book.styles[cell.style] : undefined;
  }

  private apply(patch: CellPatch): void {
    if (this.readOnly) return;
    this.model.change(patch);
    this.grid.relayout();
    this.host.changed();
  }

  private format(delta: Partial<CellFormatPatch>): void {
    this.apply({ op: "set_cell_format", sheet: this.current, ref: this.selectedRef(), format: { ...NO_FORMAT, ...delta } });
  }

  private fontFormat(font: Partial<NonNullable<CellFormatPatch["font"]>>): void {
    this.format({ font: { name: null, size: null, bold: null, italic: null, strike: null, underline: null, color: null, ...font } });
  }

  // The buttons show the selected cell's look.
  private showSelection(): void {
    if (!this.toolbar) return;
    const look = this.selectedStyle();
    for (const [id, on] of [["sheet-bold", look?.bold], ["sheet-italic", look?.italic], ["sheet-strike", look?.strike]] as const) {
      const b = this.toolbar.querySelector(`#${id}`);
      b?.classList.toggle("active", on === true);
      b?.setAttribute("aria-pressed", String(on === true));
    }
    const cell = this.model.book.sheets[this.current]?.cells.get(this.selectedRef());
    const type = this.toolbar.querySelector("#sheet-cell-type") as HTMLSelectElement | null;
    if (type) type.value = cell && (CELL_TYPES as readonly string[]).includes(cell.type) ? cell.type : "";
  }

  private makeToolbar(): HTMLElement {
    const button = (id: string, label: string, title: string, run: () => void) =>
      h("button", { class: "btn btn-ghost sheet-tool", id, title, "aria-label": title, onmousedown: (e: Event) => e.preventDefault(), onclick: run }, label);
    const choose = (id: string, title: string, options: [string, string][], run: (value: string) => void) => {
      const sel = h("select", { class: "sheet-tool-select", id, title, "aria-label": title }, h("option", { value: "" }, title), ...options.map(([v, l]) => h("option", { value: v }, l))) as HTMLSelectElement;
      sel.addEventListener("change", () => {
        const v = sel.value;
        sel.value = "";
        if (v) run(v);
        this.grid.focus();
      });
      return sel;
    };
    const colour = (id: string, title: string, run: (hex: string) => void) => {
      const input = h("input", { type: "color", class: "sheet-tool-color", id, title, "aria-label": title, value: "#ffff00" }) as HTMLInputElement;
      input.addEventListener("change", () => run(input.value));
      return h("label", { class: "sheet-tool-color-wrap", title }, title, input);
    };
    const flags = (key: "bold" | "italic" | "strike") => () => {
      const on = this.selectedStyle()?.[key] === true;
      this.apply({ op: "set_font", sheet: this.current, ref: this.selectedRef(), font: { bold: null, italic: null, strike: null, [key]: !on } });
    };
    const size = async (what: "row" | "col") => {
      const { row, col } = this.grid.selection();
      const sheet = this.model.book.sheets[this.current];
      const now = what === "row" ? sheet?.rowHeights.get(row) ?? sheet?.defaultRowHeight ?? 15 : sheet?.colWidths.get(col) ?? sheet?.defaultColWidth ?? 8.43;
      const [min, max] = what === "row" ? [MIN_HEIGHT, MAX_HEIGHT] : [MIN_WIDTH, MAX_WIDTH];
      const typed = await promptDialog(what === "row" ? "行高" : "列宽", what === "row" ? "行高（磅）" : "列宽（字符）", String(now), "确定", {
        act: async (t) => {
          const n = Number(t);
          return Number.isFinite(n) && n >= min && n <= max ? null : `请填写 ${min} 到 ${max} 之间的数字。`;
        },
      });
      if (typed === null) return;
      if (what === "row") this.apply({ op: "set_row_height", sheet: this.current, ref: cellRef(row, 0), heightPt: Number(typed), customHeight: true });
      else this.apply({ op: "set_column_width", sheet: this.current, ref: cellRef(0, col), width: Number(typed) });
    };
    return h("div", { class: "sheet-toolbar", id: "sheet-toolbar", role: "toolbar", "aria-label": "单元格格式" },
      choose("sheet-font-name", "字体", FONT_NAMES.map((n) => [n, n]), (name) => this.fontFormat({ name })),
      choose("sheet-font-size", "字号", FONT_SIZES.map((n) => [String(n), String(n)]), (v) => this.fontFormat({ size: Number(v) })),
      button("sheet-bold", "B", "加粗", flags("bold")),
      button("sheet-italic", "I", "倾斜", flags("italic")),
      button("sheet-strike", "S", "删除线", flags("strike")),
      button("sheet-underline", "U", "下划线", () => this.fontFormat({ underline: this.selectedStyle()?.underline ? "none" : "single" })),
      colour("sheet-font-color", "文字颜色", (hex) => this.fontFormat({ color: { rgb: rgbOf(hex), theme: null, auto: null } })),
      colour("sheet-fill", "填充", (hex) => this.format({ fill: { rgb: rgbOf(hex), theme: null, auto: null } })),
      choose("sheet-borders", "边框", BORDERS, (style) => this.format({ borders: { top: side(style), bottom: side(style), left: side(style), right: side(style), diagonal: null, diagonalUp: null, diagonalDown: null } })),
      button("sheet-align-left", "左", "左对齐", () => this.apply({ op: "set_horizontal_align", sheet: this.current, ref: this.selectedRef(), horizontal: "left" })),
      button("sheet-align-center", "中", "居中", () => this.apply({ op: "set_horizontal_align", sheet: this.current, ref: this.selectedRef(), horizontal: "center" })),
      button("sheet-align-right", "右", "右对齐", () => this.apply({ op: "set_horizontal_align", sheet: this.current, ref: this.selectedRef(), horizontal: "right" })),
      choose("sheet-vertical", "垂直", [["top", "顶端对齐"], ["center", "垂直居中"], ["bottom", "底端对齐"]], (vertical) => this.format({ alignment: { horizontal: null, vertical, wrapText: null, textRotation: null } })),
      button("sheet-wrap", "换行", "自动换行", () => this.format({ alignment: { horizontal: null, vertical: null, wrapText: !this.selectedStyle()?.wrap, textRotation: null } })),
      choose("sheet-number-format", "数字格式", NUMBER_FORMATS, (numberFormat) => this.format({ numberFormat })),
      choose("sheet-cell-type", "类型", CELL_TYPES.map((t) => [t, TYPES[t]]), (type) => this.apply({ op: "set_type", sheet: this.current, ref: this.selectedRef(), type: type as CellType })),
      button("sheet-row-height", "行高", "设置行高", () => void size("row")),
      button("sheet-col-width", "列宽", "设置列宽", () => void size("col")),
      button("sheet-copy-style", "复制格式", "记下所选单元格的格式", () => {
        const style = this.model.book.sheets[this.current]?.cells.get(this.selectedRef())?.style ?? 0;
        // A format made since the last save has no place in the package yet.
        if (style >= this.model.base.styles.length) return notify("这个格式还没有保存。请先保存工作簿，再复制它。", "info", "无法复制格式");
        this.copiedStyle = style;
      }),
      button("sheet-paste-style", "粘贴格式", "把记下的格式用到所选单元格", () => {
        if (this.copiedStyle !== null) this.apply({ op: "set_style", sheet: this.current, ref: this.selectedRef(), styleIndex: this.copiedStyle });
      }));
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
    for (const control of this.toolbar.querySelectorAll("button, select, input")) (control as HTMLButtonElement).disabled = readOnly;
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
