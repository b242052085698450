// Files dragged onto the window from another program (a file manager): the
// web view never shows such a drag to the page, so the desktop tells where
// it is and, on the drop, the files' paths and the point they landed on.
// An element marked as a drop zone (the agent's input) shows the drag over
// it and takes the drop; the reader opens every drop that landed elsewhere.
export const NATIVE_DROP_EVENT = "ostrel-native-drop";
const ZONE = "[data-native-drop]";
const OVER = "drop-here";

export interface NativeDrag {
  kind?: "over" | "leave";
  x?: number;
  y?: number;
}

export interface NativeDrop {
  paths: string[];
  x?: number;
  y?: number;
}

// What the page holds at a point; `closest` finds the zone around it.
interface Hit {
  closest(selector: string): Zone | null;
}
interface Zone extends EventTarget {
  classList: { add(name: string): void; remove(name: string): void };
}
type HitAt = (x: number, y: number) => Hit | null;
const pageAt: HitAt = (x, y) => document.elementFromPoint(x, y);

export function markDropZone(element: HTMLElement): void {
  element.dataset.nativeDrop = "";
}

function zoneAt(x: unknown, y: unknown, hitAt: HitAt): Zone | null {
  if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return hitAt(x, y)?.closest(ZONE) ?? null;
}

// Module-local: which drop zone is marked now, so only the mark changes as a drag moves.
let shown: Zone | null = null;
function show(zone: Zone | null): void {
  if (zone === shown) return;
  shown?.classList.remove(OVER);
  zone?.classList.add(OVER);
  shown = zone;
}

export function followNativeDrag(drag: NativeDrag | null | undefined, hitAt: HitAt = pageAt): void {
  show(drag?.kind === "over" ? zoneAt(drag.x, drag.y, hitAt) : null);
}

export function routeNativeDrop(drop: Partial<NativeDrop> | null | undefined, elsewhere: (paths: string[]) => void, hitAt: HitAt = pageAt): void {
  show(null);
  const paths = Array.isArray(drop?.paths) ? drop.paths.filter((p): p is string => typeof p === "string" && p !== "") : [];
  if (paths.length === 0) return;
  const zone = zoneAt(drop?.x, drop?.y, hitAt);
  if (zone) zone.dispatchEvent(new CustomEvent<string[]>(NATIVE_DROP_EVENT, { detail: paths }));
  else elsewhere(paths);
}
