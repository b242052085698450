// The three columns: widths the user drags, side columns collapsed and
// back, all kept across starts.
import type { ColumnState, Columns } from "./workspaces";

export const LAYOUT_KEY = "ostrel.layout";
export const SIDE_MIN = 180;
export const SIDE_MAX = 560;
// The middle column keeps at least this much; side columns give way first.
export const CENTER_MIN = 320;
export const DEFAULT_COLUMNS: ColumnState = { left: 272, right: 300, leftOpen: true, rightOpen: true };

export function clampSide(width: number, other: number, total: number): number {
  const room = Math.max(SIDE_MIN, total - other - CENTER_MIN);
  return Math.round(Math.max(SIDE_MIN, Math.min(width, SIDE_MAX, room)));
}

export function readColumns(raw: string | null | undefined): ColumnState {
  if (!raw) return { ...DEFAULT_COLUMNS };
  try {
    const v = JSON.parse(raw) as Partial<ColumnState>;
    const num = (x: unknown, d: number) => (typeof x === "number" && Number.isFinite(x) ? Math.max(SIDE_MIN, Math.min(x, SIDE_MAX)) : d);
    return {
      left: num(v.left, DEFAULT_COLUMNS.left),
      right: num(v.right, DEFAULT_COLUMNS.right),
      leftOpen: typeof v.leftOpen === "boolean" ? v.leftOpen : true,
      rightOpen: typeof v.rightOpen === "boolean" ? v.rightOpen : true,
    };
  } catch {
    return { ...DEFAULT_COLUMNS };
  }
}

// The grid track list for the current state and window width. On a narrow
// window both side columns narrow alike, each down to its minimum, before
// one closes: then the side not named by `keep` (the one opened last keeps
// its place) gives way so the note keeps its room.
export function gridColumns(s: ColumnState, total: number, keep: "left" | "right" = "left"): string {
  let right = s.rightOpen ? s.right : 0;
  let left = s.leftOpen ? s.left : 0;
  if (left && right && 2 * SIDE_MIN + CENTER_MIN > total) {
    if (keep === "left") right = 0;
    else left = 0;
  }
  const over = left + right + CENTER_MIN - total;
  if (over > 0 && left && right) {
    left = Math.max(SIDE_MIN, left - over / 2);
    right = Math.max(SIDE_MIN, right - over / 2);
    // One already at its minimum leaves the rest to the other.
    const still = left + right + CENTER_MIN - total;
    if (still > 0 && left > SIDE_MIN) left -= still;
    else if (still > 0) right -= still;
  } else if (over > 0) {
    if (left) left = Math.max(0, Math.min(left, total - CENTER_MIN));
    else right = Math.max(0, Math.min(right, total - CENTER_MIN));
  }
  left = Math.round(left);
  right = Math.round(right);
  return `${left}px ${left ? 4 : 0}px minmax(0, 1fr) ${right ? 4 : 0}px ${right}px`;
}

export function mountColumns(grid: HTMLElement, leftHandle: HTMLElement, rightHandle: HTMLElement, storage: { getItem(k: string): string | null; setItem(k: string, v: string): void } | null): Columns {
  const state = readColumns(storage?.getItem(LAYOUT_KEY));
  const save = () => {
    try {
      storage?.setItem(LAYOUT_KEY, JSON.stringify(state));
    } catch {
      // the layout is a convenience: losing it loses nothing else
    }
  };
  // The side opened last keeps its place when only one fits.
  let keep: "left" | "right" = "left";
  const apply = () => {
    grid.style.gridTemplateColumns = gridColumns(state, grid.clientWidth || window.innerWidth, keep);
    grid.dataset.left = state.leftOpen ? "open" : "closed";
    grid.dataset.right = state.rightOpen ? "open" : "closed";
  };
  const drag = (handle: HTMLElement, side: "left" | "right") => {
    handle.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      handle.setPointerCapture(e.pointerId);
      const startX = e.clientX;
      const start = state[side];
      const move = (m: PointerEvent) => {
        const delta = side === "left" ? m.clientX - startX : startX - m.clientX;
        state[side] = clampSide(start + delta, side === "left" ? (state.rightOpen ? state.right : 0) : state.leftOpen ? state.left : 0, grid.clientWidth);
        apply();
      };
      const up = () => {
        handle.removeEventListener("pointermove", move);
        handle.removeEventListener("pointerup", up);
        save();
      };
      handle.addEventListener("pointermove", move);
      handle.addEventListener("pointerup", up);
    });
    handle.addEventListener("dblclick", () => {
      state[side] = side === "left" ? DEFAULT_COLUMNS.left : DEFAULT_COLUMNS.right;
      apply();
      save();
    });
  };
  drag(leftHandle, "left");
  drag(rightHandle, "right");
  window.addEventListener("resize", apply);
  apply();
  return {
    state,
    toggle(side) {
      if (side === "left") state.leftOpen = !state.leftOpen;
      else state.rightOpen = !state.rightOpen;
      if (side === "left" ? state.leftOpen : state.rightOpen) keep = side;
      apply();
      save();
    },
    apply,
  };
}
