// A spreadsheet-like grid drawn only where it is seen: column and row
// headers, cells positioned by their sizes, a formula bar that edits the
// selected cell as text, and an editor over a cell on double-click, Enter or
// typing. The source decides what cells hold and what an edit does.
import { h } from "../dom";

export interface CellLook {
  text: string;
  style?: string; // inline CSS of the cell
  cls?: string;
}

export interface GridSource {
  rowCount(): number;
  colCount(): number;
  colWidth(c: number): number; // pixels
  rowHeight(r: number): number;
  colLabel(c: number): string;
  rowLabel(r: number): string;
  cellRef(r: number, c: number): string;
  look(r: number, c: number): CellLook | null;
  editText(r: number, c: number): string;
  edit(r: number, c: number, text: string): void;
  resizeCol?(c: number, px: number): void;
  // The drag of a column's edge ended.
  resizedCol?(c: number): void;
  colMenu?(c: number, x: number, y: number): void;
  // Text pasted with the cell at (r, c) selected.
  paste?(r: number, c: number, text: string): void;
  // The selected cell changed.
  selected?(r: number, c: number): void;
}

const HEADER_W = 48;
const HEADER_H = 24;
const SPARE_ROWS = 30;
const SPARE_COLS = 6;
const DOUBLE_PRESS_MS = 500;

// Offsets of each row or column, so a position finds its index by bisection.
export function offsets(count: number, size: (i: number) => number): number[] {
  const out = new Array<number>(count + 1);
  out[0] = 0;
  for (let i = 0; i < count; i++) out[i + 1] = out[i]! + size(i);
  return out;
}

export function indexAt(offs: number[], pos: number): number {
  let lo = 0;
  let hi = offs.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offs[mid]! <= pos) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export class Grid {
  readonly element: HTMLElement;
  readOnly = false;
  private source: GridSource;
  private readonly scroller: HTMLElement;
  private readonly canvas: HTMLElement;
  private readonly cells: HTMLElement;
  private readonly refLabel: HTMLElement;
  private readonly formula: HTMLInputElement;
  private sel = { row: 0, col: 0 };
  private editor: HTMLInputElement | null = null;
  private rowOffs: number[] = [0];
  private colOffs: number[] = [0];
  private frame = 0;
  // The last press, so a second one on the same cell soon after edits it.
  private lastPress = { row: -1, col: -1, at: 0 };

  constructor(source: GridSource) {
    this.source = source;
    this.refLabel = h("span", { class: "grid-ref", id: "grid-ref" }, "A1");
    this.formula = h("input", { class: "grid-formula", id: "grid-formula", "aria-label": "单元格内容", spellcheck: "false", autocomplete: "off" });
    this.cells = h("div", { class: "grid-cells" });
    this.canvas = h("div", { class: "grid-canvas" }, this.cells);
    this.scroller = h("div", { class: "grid-scroller", id: "grid-scroller", tabindex: "0" }, this.canvas);
    this.element = h("div", { class: "grid" }, h("div", { class: "grid-bar" }, this.refLabel, this.formula), this.scroller);
    this.scroller.addEventListener("scroll", () => this.schedule());
    this.scroller.addEventListener("keydown", (e) => this.onKey(e));
    this.scroller.addEventListener("pointerdown", (e) => this.onDown(e));
    // Copy and paste on the grid itself (the formula bar and the cell editor keep their own).
    this.scroller.addEventListener("copy", (e) => {
      if (this.editor) return;
      e.preventDefault();
      e.clipboardData?.setData("text/plain", this.source.editText(this.sel.row, this.sel.col));
    });
    this.scroller.addEventListener("paste", (e) => {
      if (this.editor || this.readOnly || !this.source.paste) return;
      const text = e.clipboardData?.getData("text/plain") ?? "";
      e.preventDefault();
      if (text !== "") {
        this.source.paste(this.sel.row, this.sel.col, text);
        this.relayout();
      }
    });

    this.formula.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.commit(this.formula.value);
        this.scroller.focus();
      } else if (e.key === "Escape") {
        this.formula.value = this.source.editText(this.sel.row, this.sel.col);
        this.scroller.focus();
      }
    });
    new ResizeObserver(() => this.schedule()).observe(this.scroller);
    this.relayout();
  }

  setSource(source: GridSource): void {
    this.source = source;
    this.sel = { row: 0, col: 0 };
    this.scroller.scrollTo(0, 0);
    this.relayout();
  }

  focus(): void {
    this.scroller.focus();
  }

  selection(): { row: number; col: number } {
    return { ...this.sel };
  }

  // Sizes changed (an edit grew the table, a column was resized).
  relayout(): void {
    const rows = this.source.rowCount() + SPARE_ROWS;
    const cols = this.source.colCount() + SPARE_COLS;
    this.rowOffs = offsets(rows, (r) => this.source.rowHeight(r));
    this.colOffs = offsets(cols, (c) => this.source.colWidth(c));
    this.canvas.style.width = `${HEADER_W + this.colOffs[cols]!}px`;
    this.canvas.style.height = `${HEADER_H + this.rowOffs[rows]!}px`;
    this.draw();
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  private draw(): void {
    const top = this.scroller.scrollTop;
    const left = this.scroller.scrollLeft;
    const height = this.scroller.clientHeight || 600;
    const width = this.scroller.clientWidth || 800;
    const r0 = indexAt(this.rowOffs, top);
    const r1 = Math.min(this.rowOffs.length - 2, indexAt(this.rowOffs, top + height) + 1);
    const c0 = indexAt(this.colOffs, left);
    const c1 = Math.min(this.colOffs.length - 2, indexAt(this.colOffs, left + width) + 1);
    const parts: HTMLElement[] = [];
    for (let r = r0; r <= r1; r++) {
      for (let c = c0; c <= c1; c++) {
        const look = this.source.look(r, c);
        const selected = r === this.sel.row && c === this.sel.col;
        const el = h("div", {
          class: `grid-cell${look?.cls ? ` ${look.cls}` : ""}${selected ? " selected" : ""}`,
          "data-ref": this.source.cellRef(r, c),
          "data-row": r,
          "data-col": c,
          style: `left:${HEADER_W + this.colOffs[c]!}px;top:${HEADER_H + this.rowOffs[r]!}px;width:${this.source.colWidth(c)}px;height:${this.source.rowHeight(r)}px;${look?.style ?? ""}`,
        }, look?.text ?? "");
        parts.push(el);
      }
    }
    for (let c = c0; c <= c1; c++) {
      const head = h("div", { class: `grid-col-head${c === this.sel.col ? " current" : ""}`, "data-col": c, style: `left:${HEADER_W + this.colOffs[c]!}px;top:${top}px;width:${this.source.colWidth(c)}px;height:${HEADER_H}px` }, this.source.colLabel(c));
      if (this.source.resizeCol) {
        const grip = h("div", { class: "grid-col-grip", title: "拖动调整列宽" });
        grip.addEventListener("pointerdown", (e) => this.onResize(e, c));
        head.append(grip);
      }
      if (this.source.colMenu) head.addEventListener("contextmenu", (e) => { e.preventDefault(); this.source.colMenu!(c, e.clientX, e.clientY); });
      parts.push(head);
    }
    for (let r = r0; r <= r1; r++) {
      parts.push(h("div", { class: `grid-row-head${r === this.sel.row ? " current" : ""}`, style: `left:${left}px;top:${HEADER_H + this.rowOffs[r]!}px;width:${HEADER_W}px;height:${this.source.rowHeight(r)}px` }, this.source.rowLabel(r)));
    }
    parts.push(h("div", { class: "grid-corner", style: `left:${left}px;top:${top}px;width:${HEADER_W}px;height:${HEADER_H}px` }));
    // The cell editor lies outside the redrawn layer, so it keeps its focus.
    this.cells.replaceChildren(...parts);
    this.refLabel.textContent = this.source.cellRef(this.sel.row, this.sel.col);
    if (document.activeElement !== this.formula) this.formula.value = this.source.editText(this.sel.row, this.sel.col);
    this.formula.readOnly = this.readOnly;
    this.source.selected?.(this.sel.row, this.sel.col);
  }

  private cellAt(e: MouseEvent): { row: number; col: number } | null {
    const el = (e.target as HTMLElement).closest<HTMLElement>(".grid-cell");
    if (!el) return null;
    return { row: Number(el.dataset.row), col: Number(el.dataset.col) };
  }

  private onDown(e: PointerEvent): void {
    if ((e.target as HTMLElement).closest(".grid-col-grip, .grid-cell-editor")) return;
    const at = this.cellAt(e);
    if (!at) return;
    // The pressed cell is redrawn at once; the default would then focus the
    // page itself, away from the grid's keys.
    e.preventDefault();
    if (this.editor) this.finishEdit(true);
    this.sel = at;
    this.scroller.focus({ preventScroll: true });
    this.draw();
    const again = this.lastPress.row === at.row && this.lastPress.col === at.col && e.timeStamp - this.lastPress.at < DOUBLE_PRESS_MS;
    this.lastPress = { ...at, at: again ? 0 : e.timeStamp };
    if (again) this.startEdit(null);
  }

  private onResize(e: PointerEvent, c: number): void {
    e.preventDefault();
    e.stopPropagation();
    const start = e.clientX;
    const base = this.source.colWidth(c);
    const move = (ev: PointerEvent) => {
      this.source.resizeCol!(c, base + ev.clientX - start);
      this.relayout();
    };
    const up = () => {
      this.source.resizedCol?.(c);
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      document.removeEventListener("pointercancel", up);
    };
    document.addEventListener("pointercancel", up);
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  private move(dr: number, dc: number): void {
    this.sel = { row: Math.max(0, Math.min(this.rowOffs.length - 2, this.sel.row + dr)), col: Math.max(0, Math.min(this.colOffs.length - 2, this.sel.col + dc)) };
    // Scrolled so the selected cell is in view.
    const top = this.rowOffs[this.sel.row]!;
    const bottom = this.rowOffs[this.sel.row + 1]! + HEADER_H;
    if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
    else if (bottom > this.scroller.scrollTop + this.scroller.clientHeight) this.scroller.scrollTop = bottom - this.scroller.clientHeight;
    const left = this.colOffs[this.sel.col]!;
    const right = this.colOffs[this.sel.col + 1]! + HEADER_W;
    if (left < this.scroller.scrollLeft) this.scroller.scrollLeft = left;
    else if (right > this.scroller.scrollLeft + this.scroller.clientWidth) this.scroller.scrollLeft = right - this.scroller.clientWidth;
    this.draw();
  }

  private onKey(e: KeyboardEvent): void {
    if (this.editor) return;
    const keys: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1], Tab: [0, e.shiftKey ? -1 : 1] };
    const step = keys[e.key];
    if (step) {
      e.preventDefault();
      this.move(step[0], step[1]);
    } else if (e.key === "Enter" || e.key === "F2") {
      e.preventDefault();
      this.startEdit(null);
    } else if ((e.key === "Delete" || e.key === "Backspace") && !this.readOnly) {
      e.preventDefault();
      this.commit("");
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      this.startEdit(e.key);
    }
  }

  private startEdit(initial: string | null): void {
    if (this.readOnly) return;
    const { row, col } = this.sel;
    const input = h("input", {
      class: "grid-cell-editor",
      id: "grid-cell-editor",
      spellcheck: "false",
      autocomplete: "off",
      // Exactly the cell's box: an input's own width would cover the cells
      // to its right, and a press there would place the caret instead of
      // committing and selecting the pressed cell.
      style: `left:${HEADER_W + this.colOffs[col]!}px;top:${HEADER_H + this.rowOffs[row]!}px;width:${this.source.colWidth(col)}px;height:${this.source.rowHeight(row)}px`,
    });
    input.value = initial ?? this.source.editText(row, col);
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        this.finishEdit(true);
        this.move(e.key === "Enter" ? 1 : 0, e.key === "Tab" ? 1 : 0);
        this.scroller.focus();
      } else if (e.key === "Escape") {
        e.preventDefault();
        this.finishEdit(false);
        this.scroller.focus();
      }
      e.stopPropagation();
    });
    input.addEventListener("blur", () => this.finishEdit(true));
    this.editor = input;
    this.canvas.append(input);
    input.focus();
    if (initial === null) input.select();
    else input.setSelectionRange(input.value.length, input.value.length);
  }

  private finishEdit(keep: boolean): void {
    const input = this.editor;
    if (!input) return;
    this.editor = null;
    input.remove();
    if (keep) this.commit(input.value);
    else this.draw();
  }

  private commit(text: string): void {
    if (this.readOnly) return;
    this.source.edit(this.sel.row, this.sel.col, text);
    this.relayout();
  }
}
