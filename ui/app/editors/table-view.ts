// A CSV file in the grid. The first row is the header; columns can be
// resized, moved and hidden, and those choices are kept in the document's
// table layout, so the file itself holds only the data.
import { h, notify } from "../dom";
import { errorSentence } from "../errors";
import { editorApi } from "./api";
import { DEFAULT_WIDTH, columnCount, insertColumn, insertRow, layoutAfterInsert, layoutFrom, layoutSnapshot, moveColumn, parseCsv, serializeCsv, setCell, setHidden, setWidth, type CsvLayout, type CsvTable } from "./csv-model";
import type { TableLayout } from "../wire/file-editors";
import { Grid, type GridSource } from "./grid";
import { openMenu } from "../context-menu";
import type { Candidate, Surface, SurfaceHost } from "./surface";
import { columnName } from "./xlsx-package";

const ROW_PX = 28;
const LAYOUT_SAVE_MS = 400;

export class TableView implements Surface {
  readonly element: HTMLElement;
  private table: CsvTable;
  private savedText: string;
  private layout: CsvLayout;
  private others: TableLayout[] = [];
  private readOnly = false;
  private readonly grid: Grid;
  private readonly host: SurfaceHost;
  private readonly stableId: string;
  private readonly hiddenBar: HTMLElement;
  private layoutTimer: ReturnType<typeof setTimeout> | null = null;
  private history: CsvTable[] = [];

  static async create(bytes: Uint8Array, host: SurfaceHost, stableId: string): Promise<TableView> {
    const view = new TableView(new TextDecoder().decode(bytes), host, stableId);
    await view.loadLayout();
    return view;
  }

  constructor(text: string, host: SurfaceHost, stableId: string) {
    this.host = host;
    this.stableId = stableId;
    this.table = parseCsv(text);
    this.savedText = serializeCsv(this.table);
    this.layout = layoutFrom(null, columnCount(this.table));
    this.hiddenBar = h("div", { class: "table-hidden", id: "table-hidden" });
    this.grid = new Grid(this.source());
    const tools = h("div", { class: "table-toolbar" },
      h("button", { class: "btn btn-ghost", "data-action": "add-row", onclick: () => this.addRow() }, "插入行"),
      h("button", { class: "btn btn-ghost", "data-action": "add-column", onclick: () => this.addColumn() }, "插入列"),
      h("span", { class: "muted table-hint" }, "右键列标题可以移动或隐藏列"),
      this.hiddenBar);
    this.element = h("div", { class: "table-editor" }, tools, this.grid.element);
    this.element.addEventListener("keydown", (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z" && !(e.target as HTMLElement).matches("input")) {
        e.preventDefault();
        this.undo();
      }
    });
  }

  private async loadLayout(): Promise<void> {
    try {
      const snap = await editorApi.readLayout(this.host.recentId, this.stableId);
      this.others = (snap?.tables ?? []).filter((t) => !t.tableKey.startsWith("csv"));
      this.layout = layoutFrom(snap, columnCount(this.table));
    } catch (error) {
      notify(`${errorSentence(error)} 表格按默认的列宽和顺序显示。`, "error", "无法读取表格布局");
    }
    this.refresh();
  }

  private shown(): number[] {
    return this.layout.order.filter((c) => !this.layout.hidden.includes(c));
  }

  private source(): GridSource {
    const file = (c: number) => this.shown()[c] ?? columnCount(this.table) + (c - this.shown().length);
    return {
      rowCount: () => Math.max(this.table.rows.length, 30),
      colCount: () => Math.max(this.shown().length, 8),
      colWidth: (c) => this.layout.widths[file(c)] ?? DEFAULT_WIDTH,
      rowHeight: (r) => this.layout.rowHeights[r] ?? ROW_PX,
      colLabel: (c) => columnName(file(c)),
      rowLabel: (r) => (r === 0 ? "标题" : String(r)),
      cellRef: (r, c) => `${columnName(file(c))}${r + 1}`,
      look: (r, c) => {
        const v = this.table.rows[r]?.[file(c)];
        return v === undefined || v === "" ? (r === 0 ? { text: "", cls: "cell-header" } : null) : { text: v, cls: r === 0 ? "cell-header" : "" };
      },
      editText: (r, c) => this.table.rows[r]?.[file(c)] ?? "",
      edit: (r, c, text) => {
        const col = file(c);
        if ((this.table.rows[r]?.[col] ?? "") === text) return;
        const grew = col >= columnCount(this.table);
        this.change(setCell(this.table, r, col, text));
        if (grew) this.layout = layoutFrom(layoutSnapshot(this.layout), columnCount(this.table));
      },
      resizeCol: (c, px) => {
        this.layout = setWidth(this.layout, file(c), px);
        this.layoutChanged();
      },
      colMenu: (c, x, y) => this.columnMenu(file(c), c, x, y),
    };
  }

  private change(next: CsvTable): void {
    this.history.push(this.table);
    if (this.history.length > 200) this.history.shift();
    this.table = next;
    this.host.changed();
  }

  undo(): void {
    const before = this.history.pop();
    if (!before || this.readOnly) return;
    this.table = before;
    this.refresh();
    this.host.changed();
  }

  private addRow(): void {
    if (this.readOnly) return;
    this.change(insertRow(this.table, this.table.rows.length));
    this.refresh();
  }

  private addColumn(): void {
    if (this.readOnly) return;
    const at = columnCount(this.table);
    this.change(insertColumn(this.table, at));
    this.layout = layoutAfterInsert(this.layout, at);
    this.refresh();
    this.layoutChanged();
  }

  private columnMenu(col: number, shownAt: number, x: number, y: number): void {
    const then = (change: () => void) => () => {
      change();
      this.refresh();
      this.layoutChanged();
    };
    openMenu([
      ["col-left", "左移", then(() => { this.layout = moveColumn(this.layout, this.layout.order.indexOf(col), this.layout.order.indexOf(this.shown()[shownAt - 1] ?? col)); })],
      ["col-right", "右移", then(() => { this.layout = moveColumn(this.layout, this.layout.order.indexOf(col), this.layout.order.indexOf(this.shown()[shownAt + 1] ?? col)); })],
      ["col-hide", "隐藏这一列", then(() => { this.layout = setHidden(this.layout, col, true); })],
    ], x, y);
  }

  private refresh(): void {
    this.hiddenBar.replaceChildren(...(this.layout.hidden.length === 0 ? [] : [
      h("span", { class: "muted" }, "已隐藏："),
      ...this.layout.hidden.map((c) => h("button", { class: "btn btn-ghost chip", "data-column": c, title: "显示这一列", onclick: () => { this.layout = setHidden(this.layout, c, false); this.refresh(); this.layoutChanged(); } }, this.table.rows[0]?.[c] || columnName(c))),
    ]));
    this.grid.relayout();
  }

  // The layout is the document's, not the file's: it is written on its own,
  // also for a read-only session, and never makes the file unsaved.
  private layoutChanged(): void {
    if (this.layoutTimer) clearTimeout(this.layoutTimer);
    this.layoutTimer = setTimeout(() => void this.writeLayout(), LAYOUT_SAVE_MS);
  }

  async writeLayout(): Promise<void> {
    if (this.layoutTimer) clearTimeout(this.layoutTimer);
    this.layoutTimer = null;
    try {
      await editorApi.writeLayout(this.host.recentId, this.stableId, layoutSnapshot(this.layout, this.others));
      this.element.dataset.layout = "saved";
    } catch (error) {
      notify(errorSentence(error), "error", "表格布局没有保存");
    }
  }

  dirty(): boolean {
    return serializeCsv(this.table) !== this.savedText;
  }

  candidate(): Candidate {
    return { bytes: Array.from(new TextEncoder().encode(serializeCsv(this.table))) };
  }

  saved(candidate: Candidate): void {
    if ("bytes" in candidate) this.savedText = new TextDecoder().decode(new Uint8Array(candidate.bytes));
  }

  snapshot(): string {
    return JSON.stringify({ rows: this.table.rows });
  }

  restore(snapshot: string): void {
    const value = JSON.parse(snapshot) as { rows?: unknown };
    if (!Array.isArray(value.rows) || !value.rows.every((r) => Array.isArray(r) && r.every((f) => typeof f === "string"))) throw new Error("snapshot_malformed");
    this.table = { ...this.table, rows: value.rows as string[][] };
    this.layout = layoutFrom(layoutSnapshot(this.layout), columnCount(this.table));
    this.refresh();
  }

  async reload(bytes: Uint8Array): Promise<void> {
    this.table = parseCsv(new TextDecoder().decode(bytes));
    this.savedText = serializeCsv(this.table);
    this.history = [];
    this.layout = layoutFrom(layoutSnapshot(this.layout), columnCount(this.table));
    this.refresh();
  }

  setReadOnly(readOnly: boolean): void {
    this.readOnly = readOnly;
    this.grid.readOnly = readOnly;
    for (const b of this.element.querySelectorAll<HTMLButtonElement>(".table-toolbar [data-action]")) b.disabled = readOnly;
    this.grid.relayout();
  }

  focus(): void {
    this.grid.focus();
  }

  destroy(): void {
    if (this.layoutTimer) void this.writeLayout();
    this.element.remove();
  }
}
