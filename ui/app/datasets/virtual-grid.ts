// A grid that lays out only the rows in view: a spacer as tall as all rows
// keeps the scroll bar true, and a fixed pool of row elements is filled for
// the rows under the viewport, so 50,000 records scroll as lightly as 50.
import { h, clear } from "../dom";
import type { DatasetField, DatasetRecord } from "./dataset-api";

export const ROW_HEIGHT = 32;
const OVERSCAN = 6;

export interface GridEdit {
  record: DatasetRecord;
  field: DatasetField;
  text: string;
}

export class VirtualGrid {
  readonly element: HTMLElement;
  private readonly header: HTMLElement;
  private readonly viewport: HTMLElement;
  private readonly spacer: HTMLElement;
  private readonly rowsHost: HTMLElement;
  private fields: DatasetField[] = [];
  private records: DatasetRecord[] = [];
  private pool: HTMLElement[] = [];
  private first = -1;
  private frame = 0;
  private editing: { input: HTMLInputElement; record: DatasetRecord; field: DatasetField } | null = null;

  constructor(private readonly onEdit: (edit: GridEdit) => void) {
    this.header = h("div", { class: "dsg-header", role: "row" });
    this.spacer = h("div", { class: "dsg-spacer" });
    this.rowsHost = h("div", { class: "dsg-rows" });
    this.viewport = h("div", { class: "dsg-viewport", tabindex: "0", role: "grid", "aria-label": "数据表" }, this.spacer, this.rowsHost);
    this.element = h("div", { class: "dsg" }, this.header, this.viewport);
    this.viewport.addEventListener("scroll", () => this.schedule());
    this.viewport.addEventListener("keydown", (e) => this.onKey(e as KeyboardEvent));
    new ResizeObserver(() => this.schedule()).observe(this.viewport);
  }

  setData(fields: DatasetField[], records: DatasetRecord[]): void {
    this.fields = fields.filter((f) => !f.hidden);
    this.records = records;
    const template = `56px ${this.fields.map(() => "minmax(140px, 1fr)").join(" ")}`;
    this.element.style.setProperty("--dsg-columns", template);
    clear(this.header);
    this.header.append(h("div", { class: "dsg-cell dsg-index" }, "#"));
    for (const f of this.fields) this.header.append(h("div", { class: "dsg-cell", title: f.kind, "data-field-id": f.id }, f.label));
    this.spacer.style.height = `${records.length * ROW_HEIGHT}px`;
    this.first = -1;
    this.render();
  }

  get rowCount(): number {
    return this.records.length;
  }

  scrollToRow(index: number): void {
    this.viewport.scrollTop = Math.max(0, index * ROW_HEIGHT);
    this.render();
  }

  private onKey(e: KeyboardEvent): void {
    if (this.editing) return;
    const page = Math.max(1, Math.floor(this.viewport.clientHeight / ROW_HEIGHT) - 1);
    const top = Math.floor(this.viewport.scrollTop / ROW_HEIGHT);
    const moves: Record<string, number> = { PageDown: top + page, PageUp: top - page, End: this.records.length, Home: 0, ArrowDown: top + 1, ArrowUp: top - 1 };
    if (!(e.key in moves)) return;
    e.preventDefault();
    this.scrollToRow(moves[e.key]);
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  private render(): void {
    const height = this.viewport.clientHeight || 600;
    const first = Math.max(0, Math.floor(this.viewport.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const count = Math.min(this.records.length - first, Math.ceil(height / ROW_HEIGHT) + 2 * OVERSCAN);
    if (first === this.first && this.pool.length >= count && !this.editing) return;
    this.first = first;
    while (this.pool.length < count) {
      const row = h("div", { class: "dsg-row", role: "row" });
      row.addEventListener("click", (e) => this.onCellClick(e as MouseEvent, row));
      this.pool.push(row);
      this.rowsHost.append(row);
    }
    for (let i = 0; i < this.pool.length; i++) {
      const row = this.pool[i];
      const index = first + i;
      if (i >= count || index >= this.records.length) {
        row.hidden = true;
        continue;
      }
      row.hidden = false;
      this.fillRow(row, index);
    }
  }

  private fillRow(row: HTMLElement, index: number): void {
    const record = this.records[index];
    row.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
    row.dataset.index = String(index);
    row.dataset.recordId = record.id;
    const cells = this.fields.length + 1;
    while (row.childElementCount < cells) row.append(h("div", { class: "dsg-cell" }));
    while (row.childElementCount > cells) row.lastElementChild!.remove();
    const first = row.children[0] as HTMLElement;
    first.className = "dsg-cell dsg-index";
    first.textContent = String(index + 1);
    this.fields.forEach((f, i) => {
      const cell = row.children[i + 1] as HTMLElement;
      cell.className = "dsg-cell";
      cell.dataset.fieldId = f.id;
      if (this.editing && this.editing.record === record && this.editing.field === f) {
        if (cell.firstChild !== this.editing.input) {
          clear(cell);
          cell.append(this.editing.input);
        }
        return;
      }
      cell.textContent = record.values[f.id] ?? "";
    });
  }

  private onCellClick(e: MouseEvent, row: HTMLElement): void {
    const cell = (e.target as HTMLElement).closest(".dsg-cell") as HTMLElement | null;
    const fieldId = cell?.dataset.fieldId;
    const record = this.records[Number(row.dataset.index)];
    const field = this.fields.find((f) => f.id === fieldId);
    if (!cell || !record || !field || this.editing) return;
    const raw = record.rawValues[field.id];
    const input = h("input", { class: "dsg-input", value: typeof raw === "string" || typeof raw === "number" || typeof raw === "boolean" ? String(raw) : record.values[field.id] ?? "" }) as HTMLInputElement;
    this.editing = { input, record, field };
    const finish = (commit: boolean) => {
      if (!this.editing || this.editing.input !== input) return;
      this.editing = null;
      if (commit) this.onEdit({ record, field, text: input.value });
      this.first = -1;
      this.render();
      this.viewport.focus();
    };
    input.addEventListener("keydown", (ev) => {
      const k = (ev as KeyboardEvent).key;
      if (k === "Enter") finish(true);
      else if (k === "Escape") finish(false);
      ev.stopPropagation();
    });
    input.addEventListener("blur", () => finish(true));
    clear(cell);
    cell.append(input);
    input.focus();
    input.select();
  }
}
