// A grid that lays out only the rows in view: a spacer as tall as all rows
// keeps the scroll bar true, and a fixed pool of row elements is filled for
// the rows under the viewport, so 50,000 records scroll as lightly as 50.
// One cell is active and moves with the arrow keys and Tab; Enter (or a
// double click, or typing) edits it with the editor of its field's kind,
// Escape cancels. Rows are selected by their number for batch work. An
// edit shows at once, marked as saving, and the row is drawn again from
// the snapshot the engine answers; a refused edit leaves the cell as it was.
import { h, clear } from "../dom";
import type { DatasetField, DatasetRecord } from "./dataset-api";
import { attachmentsEditor, choiceEditor, directoryEditor, multiEditor, relationEditor, richEditor, structuredEditor, type CellHost, type Popup } from "./cells/cell-editors";
import { editorKind, editText, inputHint, valueFromText, type CellField } from "./cells/cell-values";

export const ROW_HEIGHT = 32;
const OVERSCAN = 6;
const INDEX_WIDTH = 56;

export interface GridHooks {
  // One cell's new value as one operation; true once the snapshot after it is shown.
  edit(record: DatasetRecord, field: DatasetField, value: unknown): Promise<boolean>;
  // What the popup editors need: the snapshot, the dataset and the operations.
  host: CellHost;
  // The selected records changed.
  selectionChanged?(ids: string[]): void;
}

type Inline = { input: HTMLInputElement; record: DatasetRecord; field: CellField; original: string };

const key = (recordId: string, fieldId: string) => `${recordId}\u0000${fieldId}`;

function sameRows(a: DatasetRecord[], b: DatasetRecord[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i] && a[i]!.id !== b[i]!.id) return false;
  return true;
}

export class VirtualGrid {
  readonly element: HTMLElement;
  private readonly header: HTMLElement;
  private readonly viewport: HTMLElement;
  private readonly spacer: HTMLElement;
  private readonly rowsHost: HTMLElement;
  private fields: CellField[] = [];
  private records: DatasetRecord[] = [];
  private rowOf = new Map<string, number>();
  private pool: HTMLElement[] = [];
  private first = -1;
  private frame = 0;
  private inline: Inline | null = null;
  private popup: Popup | null = null;
  private active: { recordId: string; fieldId: string } | null = null;
  private readonly selected = new Set<string>();
  private anchor = -1;
  // Cells edited and not yet answered: the text they show meanwhile.
  private readonly pending = new Map<string, string>();
  private widths: Record<string, number> = {};
  private decorate: ((field: DatasetField, cell: HTMLElement) => void) | null = null;

  constructor(private readonly hooks: GridHooks) {
    this.header = h("div", { class: "dsg-header", role: "row" });
    this.spacer = h("div", { class: "dsg-spacer" });
    this.rowsHost = h("div", { class: "dsg-rows" });
    this.viewport = h("div", { class: "dsg-viewport", tabindex: "0", role: "grid", "aria-label": "数据表" }, this.spacer, this.rowsHost);
    this.element = h("div", { class: "dsg" }, this.header, this.viewport);
    this.viewport.addEventListener("scroll", () => {
      this.header.scrollLeft = this.viewport.scrollLeft;
      this.schedule();
    });
    this.viewport.addEventListener("keydown", (e) => this.onKey(e as KeyboardEvent));
    this.rowsHost.addEventListener("click", (e) => this.onClick(e as MouseEvent));
    this.rowsHost.addEventListener("dblclick", (e) => this.onDoubleClick(e as MouseEvent));
    this.header.addEventListener("click", (e) => {
      if ((e.target as HTMLElement).closest(".dsg-index")) this.selectAll();
    });
    new ResizeObserver(() => this.schedule()).observe(this.viewport);
  }

  setData(fields: DatasetField[], records: DatasetRecord[]): void {
    const started = performance.now();
    this.fields = (fields as CellField[]).filter((f) => !f.hidden);
    // An edit keeps every record in its row: the index by id stays.
    if (!sameRows(this.records, records)) this.rowOf = new Map(records.map((r, i) => [r.id, i]));
    this.records = records;
    const picked = this.selected.size;
    for (const id of [...this.selected]) if (!this.rowOf.has(id)) this.selected.delete(id);
    if (this.selected.size !== picked) this.hooks.selectionChanged?.(this.selectedIds);
    if (this.active && (!this.rowOf.has(this.active.recordId) || !this.fields.some((f) => f.id === this.active!.fieldId))) this.active = null;
    this.layoutColumns();
    this.spacer.style.height = `${records.length * ROW_HEIGHT}px`;
    this.element.dataset.selected = String(this.selected.size);
    this.first = -1;
    this.render();
    this.element.dataset.setDataMs = (performance.now() - started).toFixed(1);
  }

  // Column widths in pixels by field id; a column without one shares the rest.
  setColumnWidths(widths: Record<string, number>): void {
    this.widths = { ...widths };
    this.layoutColumns();
  }

  // Lets the field headers carry their own controls.
  setHeaderDecorator(decorate: (field: DatasetField, cell: HTMLElement) => void): void {
    this.decorate = decorate;
    this.layoutColumns();
  }

  get rowCount(): number {
    return this.records.length;
  }

  get selectedIds(): string[] {
    return this.records.filter((r) => this.selected.has(r.id)).map((r) => r.id);
  }

  get activeRecord(): DatasetRecord | null {
    return this.active ? this.records[this.rowOf.get(this.active.recordId) ?? -1] ?? null : null;
  }

  clearSelection(): void {
    this.selected.clear();
    this.selectionChanged();
  }

  scrollToRow(index: number): void {
    this.viewport.scrollTop = Math.max(0, index * ROW_HEIGHT);
    this.render();
  }

  // The first cell of a row active and in view (a new or copied record).
  focusRecord(recordId: string): void {
    const row = this.rowOf.get(recordId);
    if (row === undefined || !this.fields.length) return;
    this.active = { recordId, fieldId: this.active?.fieldId ?? this.fields[0]!.id };
    this.reveal(row);
    this.viewport.focus();
  }

  private layoutColumns(): void {
    const template = `${INDEX_WIDTH}px ${this.fields.map((f) => (this.widths[f.id] ? `${this.widths[f.id]}px` : "minmax(140px, 1fr)")).join(" ")}`;
    this.element.style.setProperty("--dsg-columns", template);
    clear(this.header);
    this.header.append(h("div", { class: "dsg-cell dsg-index", title: "全选或取消全选" }, "#"));
    for (const f of this.fields) {
      const cell = h("div", { class: "dsg-cell dsg-head", title: f.kind, "data-field-id": f.id, "data-kind": f.kind }, f.label);
      this.decorate?.(f, cell);
      this.header.append(cell);
    }
    this.first = -1;
    this.render();
  }

  private activeAt(): { row: number; col: number } | null {
    if (!this.active) return null;
    const row = this.rowOf.get(this.active.recordId);
    const col = this.fields.findIndex((f) => f.id === this.active!.fieldId);
    return row === undefined || col < 0 ? null : { row, col };
  }

  private setActive(row: number, col: number): void {
    if (!this.records.length || !this.fields.length) return;
    const r = Math.max(0, Math.min(this.records.length - 1, row));
    const c = Math.max(0, Math.min(this.fields.length - 1, col));
    this.active = { recordId: this.records[r]!.id, fieldId: this.fields[c]!.id };
    this.reveal(r);
  }

  // Scrolls the row (and the active cell's column) into view and draws.
  private reveal(row: number): void {
    const top = row * ROW_HEIGHT;
    const height = this.viewport.clientHeight || 600;
    if (top < this.viewport.scrollTop) this.viewport.scrollTop = top;
    else if (top + ROW_HEIGHT > this.viewport.scrollTop + height) this.viewport.scrollTop = top + ROW_HEIGHT - height;
    this.first = -1;
    this.render();
    const cell = this.activeCell();
    if (cell) {
      const left = cell.offsetLeft;
      const right = left + cell.offsetWidth;
      if (left - INDEX_WIDTH < this.viewport.scrollLeft) this.viewport.scrollLeft = Math.max(0, left - INDEX_WIDTH);
      else if (right > this.viewport.scrollLeft + this.viewport.clientWidth) this.viewport.scrollLeft = right - this.viewport.clientWidth;
    }
  }

  private activeCell(): HTMLElement | null {
    if (!this.active) return null;
    const row = this.pool.find((r) => !r.hidden && r.dataset.recordId === this.active!.recordId);
    return (row?.querySelector(`.dsg-cell[data-field-id="${CSS.escape(this.active.fieldId)}"]`) as HTMLElement | null) ?? null;
  }

  private onKey(e: KeyboardEvent): void {
    if (this.inline || this.popup) return;
    const at = this.activeAt();
    const page = Math.max(1, Math.floor(this.viewport.clientHeight / ROW_HEIGHT) - 1);
    const row = at?.row ?? Math.floor(this.viewport.scrollTop / ROW_HEIGHT) - 1;
    const col = at?.col ?? 0;
    const moves: Record<string, [number, number]> = {
      ArrowDown: [row + 1, col], ArrowUp: [row - 1, col], ArrowLeft: [row, col - 1], ArrowRight: [row, col + 1],
      PageDown: [row + page, col], PageUp: [row - page, col], Home: [0, col], End: [this.records.length - 1, col],
    };
    if (e.key in moves) {
      e.preventDefault();
      const [r, c] = moves[e.key]!;
      this.setActive(r, c);
      return;
    }
    if (e.key === "Tab" && at) {
      e.preventDefault();
      this.moveTab(e.shiftKey ? -1 : 1);
      return;
    }
    if (e.key === "Escape" && this.selected.size) {
      e.preventDefault();
      this.clearSelection();
      return;
    }
    if (!at) return;
    const record = this.records[at.row]!;
    const field = this.fields[at.col]!;
    const kind = editorKind(field);
    if (e.key === "Enter" || e.key === "F2") {
      e.preventDefault();
      this.openEditor(record, field);
    } else if (e.key === " " && kind === "toggle") {
      e.preventDefault();
      this.commit(record, field, record.rawValues[field.id] !== true, record.rawValues[field.id] === true ? "" : "✓");
    } else if ((e.key === "Delete" || e.key === "Backspace") && ["text", "number", "percent", "date", "choice", "multi", "rich", "tags", "structured", "directory"].includes(kind)) {
      e.preventDefault();
      if (record.rawValues[field.id] !== null && record.rawValues[field.id] !== undefined) this.commit(record, field, null, "");
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && ["text", "number", "percent", "date", "tags"].includes(kind)) {
      // Typing over a cell starts its editor with what was typed.
      e.preventDefault();
      this.openEditor(record, field, e.key);
    }
  }

  private moveTab(step: number): void {
    const at = this.activeAt();
    if (!at) return;
    let col = at.col + step;
    let row = at.row;
    if (col >= this.fields.length) {
      col = 0;
      row++;
    } else if (col < 0) {
      col = this.fields.length - 1;
      row--;
    }
    if (row < 0 || row >= this.records.length) return;
    this.setActive(row, col);
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  // Rows sit in the pool by index (index modulo the pool's size), so a
  // scroll fills only the rows that came into view; `first` set to -1 asks
  // for every row to be filled again (new data, another active cell).
  private render(): void {
    const height = this.viewport.clientHeight || 600;
    const first = Math.max(0, Math.floor(this.viewport.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const count = Math.max(0, Math.min(this.records.length - first, Math.ceil(height / ROW_HEIGHT) + 2 * OVERSCAN));
    if (first === this.first && this.pool.length >= count) return;
    let all = this.first === -1;
    this.first = first;
    while (this.pool.length < count) {
      const row = h("div", { class: "dsg-row", role: "row" });
      this.pool.push(row);
      this.rowsHost.append(row);
      all = true;
    }
    const size = this.pool.length;
    const used = new Set<number>();
    for (let index = first; index < first + count; index++) {
      const slot = index % size;
      used.add(slot);
      const row = this.pool[slot]!;
      row.hidden = false;
      if (all || row.dataset.index !== String(index)) this.fillRow(row, index);
    }
    // A row out of use names no record, so nothing finds a stale copy of one.
    for (let slot = 0; slot < size; slot++) {
      const row = this.pool[slot]!;
      if (used.has(slot) || row.hidden) continue;
      row.hidden = true;
      delete row.dataset.index;
      delete row.dataset.recordId;
    }
  }

  private fillRow(row: HTMLElement, index: number): void {
    const record = this.records[index]!;
    row.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
    row.dataset.index = String(index);
    row.dataset.recordId = record.id;
    const picked = this.selected.has(record.id);
    row.classList.toggle("dsg-selected", picked);
    row.setAttribute("aria-selected", String(picked));
    const cells = this.fields.length + 1;
    while (row.childElementCount < cells) row.append(h("div", { class: "dsg-cell", role: "gridcell" }));
    while (row.childElementCount > cells) row.lastElementChild!.remove();
    const first = row.children[0] as HTMLElement;
    first.className = "dsg-cell dsg-index";
    first.title = picked ? "取消选择这一行（按住 Shift 选择一段）" : "选择这一行（按住 Shift 选择一段）";
    first.textContent = String(index + 1);
    this.fields.forEach((f, i) => {
      const cell = row.children[i + 1] as HTMLElement;
      const isActive = this.active?.recordId === record.id && this.active.fieldId === f.id;
      const waiting = this.pending.get(key(record.id, f.id));
      const kind = editorKind(f);
      cell.className = `dsg-cell dsg-kind-${kind}${isActive ? " dsg-active" : ""}${waiting !== undefined ? " dsg-pending" : ""}`;
      cell.dataset.fieldId = f.id;
      if (this.inline && this.inline.record.id === record.id && this.inline.field.id === f.id) {
        if (cell.firstChild !== this.inline.input) {
          clear(cell);
          cell.append(this.inline.input);
        }
        return;
      }
      if (kind === "toggle" && waiting === undefined) {
        const on = record.rawValues[f.id] === true;
        cell.textContent = on ? "✓" : "";
        cell.setAttribute("aria-checked", String(on));
        return;
      }
      cell.removeAttribute("aria-checked");
      cell.textContent = waiting ?? record.values[f.id] ?? "";
    });
  }

  private cellAt(e: MouseEvent): { row: HTMLElement; cell: HTMLElement; record: DatasetRecord; index: number } | null {
    const cell = (e.target as HTMLElement).closest(".dsg-cell") as HTMLElement | null;
    const row = cell?.closest(".dsg-row") as HTMLElement | null;
    if (!cell || !row) return null;
    const index = Number(row.dataset.index);
    const record = this.records[index];
    return record ? { row, cell, record, index } : null;
  }

  private onClick(e: MouseEvent): void {
    const hit = this.cellAt(e);
    if (!hit || this.inline) return;
    if (hit.cell.classList.contains("dsg-index")) return this.toggleRow(hit.index, e.shiftKey);
    const field = this.fields.find((f) => f.id === hit.cell.dataset.fieldId);
    if (!field) return;
    const wasActive = this.active?.recordId === hit.record.id && this.active.fieldId === field.id;
    this.active = { recordId: hit.record.id, fieldId: field.id };
    this.first = -1;
    this.render();
    this.viewport.focus();
    // A click on the active cell edits it; a checkbox flips at the first click.
    if (editorKind(field) === "toggle") this.commit(hit.record, field, hit.record.rawValues[field.id] !== true, hit.record.rawValues[field.id] === true ? "" : "✓");
    else if (wasActive) this.openEditor(hit.record, field);
  }

  private onDoubleClick(e: MouseEvent): void {
    const hit = this.cellAt(e);
    const field = hit && this.fields.find((f) => f.id === hit.cell.dataset.fieldId);
    if (!hit || !field || this.inline || this.popup || editorKind(field) === "toggle") return;
    this.active = { recordId: hit.record.id, fieldId: field.id };
    this.openEditor(hit.record, field);
  }

  private toggleRow(index: number, range: boolean): void {
    if (range && this.anchor >= 0) {
      const [from, to] = index < this.anchor ? [index, this.anchor] : [this.anchor, index];
      for (let i = from; i <= to; i++) this.selected.add(this.records[i]!.id);
    } else {
      const id = this.records[index]!.id;
      if (this.selected.has(id)) this.selected.delete(id);
      else this.selected.add(id);
      this.anchor = index;
    }
    this.selectionChanged();
  }

  private selectAll(): void {
    if (this.selected.size === this.records.length) this.selected.clear();
    else for (const r of this.records) this.selected.add(r.id);
    this.selectionChanged();
  }

  private selectionChanged(): void {
    this.element.dataset.selected = String(this.selected.size);
    this.first = -1;
    this.render();
    this.hooks.selectionChanged?.(this.selectedIds);
  }

  // The editor of the cell's kind; `typed` replaces the text of an inline editor.
  openEditor(record: DatasetRecord, field: CellField, typed?: string): void {
    if (this.inline || this.popup) return;
    const kind = editorKind(field);
    this.active = { recordId: record.id, fieldId: field.id };
    this.first = -1;
    this.render();
    const cell = this.activeCell();
    if (!cell || kind === "readonly" || kind === "toggle") return;
    const closed = () => {
      this.popup = null;
      this.element.dataset.editing = "";
      this.viewport.focus();
    };
    const commit = (value: unknown) => this.commit(record, field, value, null);
    this.element.dataset.editing = kind;
    if (kind === "choice") this.popup = choiceEditor(cell, field, record, commit, closed);
    else if (kind === "multi") this.popup = multiEditor(cell, field, record, commit, closed);
    else if (kind === "rich") this.popup = richEditor(cell, field, record, commit, closed);
    else if (kind === "relation") this.popup = relationEditor(cell, field, record, this.hooks.host, closed);
    else if (kind === "attachments") this.popup = attachmentsEditor(cell, field, record, this.hooks.host, closed);
    else if (kind === "structured") this.popup = structuredEditor(cell, field, record, commit, closed);
    else if (kind === "directory") this.popup = directoryEditor(cell, field, record, this.hooks.host, commit, closed);
    else this.startInline(cell, record, field, typed);
  }

  private startInline(cell: HTMLElement, record: DatasetRecord, field: CellField, typed?: string): void {
    const original = editText(field, record);
    const input = h("input", { class: "dsg-input", value: typed ?? original, placeholder: inputHint(field), "aria-label": field.label, inputmode: editorKind(field) === "number" || editorKind(field) === "percent" ? "decimal" : undefined }) as HTMLInputElement;
    this.inline = { input, record, field, original };
    const finish = (commit: boolean, move = 0) => {
      if (!this.inline || this.inline.input !== input) return;
      this.inline = null;
      this.element.dataset.editing = "";
      if (commit && input.value !== original) this.commit(record, field, valueFromText(field, input.value), input.value);
      this.first = -1;
      this.render();
      if (move) this.moveTab(move);
      this.viewport.focus();
    };
    input.addEventListener("keydown", (ev) => {
      const k = (ev as KeyboardEvent).key;
      if (k === "Enter") {
        ev.preventDefault();
        finish(true);
      } else if (k === "Escape") {
        ev.preventDefault();
        finish(false);
      } else if (k === "Tab") {
        ev.preventDefault();
        finish(true, (ev as KeyboardEvent).shiftKey ? -1 : 1);
      }
      ev.stopPropagation();
    });
    input.addEventListener("blur", () => finish(true));
    clear(cell);
    cell.append(input);
    input.focus();
    if (typed === undefined) input.select();
    else input.setSelectionRange(input.value.length, input.value.length);
  }

  // Shows the new value at once (`shown`, or "保存中…"), sends it, and draws
  // the cell again from what came back. The time from the edit to the
  // painted row is kept on the grid for the benchmark.
  private commit(record: DatasetRecord, field: CellField, value: unknown, shown: string | null): void {
    const k = key(record.id, field.id);
    const started = performance.now();
    this.pending.set(k, shown ?? "保存中…");
    this.first = -1;
    this.render();
    void this.hooks.edit(record, field, value).then((ok) => {
      const answered = performance.now() - started;
      this.pending.delete(k);
      this.first = -1;
      this.render();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        this.element.dataset.lastEditMs = (performance.now() - started).toFixed(1);
        this.element.dataset.lastAnswerMs = answered.toFixed(1);
        this.element.dataset.edits = String(Number(this.element.dataset.edits ?? 0) + 1);
        this.element.dataset.lastEdit = ok ? "saved" : "refused";
      }));
    });
  }
}
