// Where a menu opened at a point goes so all of it stays inside the window:
// moved left from the right edge, opened upwards near the bottom, and
// scrolled within the window when it is taller than the window.
export const MENU_MARGIN = 8;

export function placeMenu(x: number, y: number, width: number, height: number, viewWidth: number, viewHeight: number): { left: number; top: number; maxHeight: number | null } {
  const room = viewHeight - 2 * MENU_MARGIN;
  const shown = Math.min(height, room);
  const left = Math.max(MENU_MARGIN, Math.min(x, viewWidth - width - MENU_MARGIN));
  let top = y;
  if (top + shown > viewHeight - MENU_MARGIN) top = y - shown >= MENU_MARGIN ? y - shown : viewHeight - MENU_MARGIN - shown;
  return { left, top: Math.max(MENU_MARGIN, top), maxHeight: height > room ? room : null };
}
