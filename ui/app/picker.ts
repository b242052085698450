// A field over a list the keys walk: what is typed picks the rows, Up and
// Down move the active one, Enter or a press on a row takes it.
import { clear } from "./dom";

export interface PickerSpec<T> {
  rows: (query: string) => T[];
  draw: (row: T, active: boolean) => HTMLElement;
  empty: () => HTMLElement;
  take: (row: T) => void;
}

// Draws the list for the field's text now and after each change.
export function mountPicker<T>(input: HTMLInputElement, list: HTMLElement, spec: PickerSpec<T>): void {
  let shown: T[] = [];
  let active = 0;
  const render = () => {
    shown = spec.rows(input.value);
    active = Math.min(active, Math.max(0, shown.length - 1));
    clear(list);
    if (shown.length === 0) list.append(spec.empty());
    shown.forEach((row, i) => {
      const el = spec.draw(row, i === active);
      el.addEventListener("mousedown", (e) => {
        e.preventDefault();
        spec.take(row);
      });
      list.append(el);
      if (i === active) el.scrollIntoView?.({ block: "nearest" });
    });
  };
  input.addEventListener("input", () => {
    active = 0;
    render();
  });
  input.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      active = e.key === "ArrowDown" ? Math.min(active + 1, shown.length - 1) : Math.max(active - 1, 0);
      render();
    } else if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      if (shown[active] !== undefined) spec.take(shown[active]!);
    }
  });
  render();
}
