// The menu opened on a row or a button: a list of actions at a point.
import { h } from "./dom";
import { placeMenu } from "./menu-place";

export type MenuItem = [string, string, () => void, boolean?];

// A menu at a point, kept inside the window, gone on a press elsewhere.
export function openMenu(items: MenuItem[], x: number, y: number): void {
  document.querySelector(".menu")?.remove();
  const menu = h("div", { class: "menu", role: "menu", style: `left:${x}px;top:${y}px;visibility:hidden` });
  for (const [id, label, act, danger] of items) {
    menu.append(h("button", { class: `menu-item${danger ? " danger" : ""}`, role: "menuitem", "data-action": id, onclick: () => { menu.remove(); act(); } }, label));
  }
  const dismiss = (e: Event) => {
    if (!menu.contains(e.target as Node)) {
      menu.remove();
      document.removeEventListener("mousedown", dismiss, true);
    }
  };
  document.addEventListener("mousedown", dismiss, true);
  document.body.append(menu);
  // Measured once laid out, then kept inside the window.
  const box = menu.getBoundingClientRect();
  const place = placeMenu(x, y, box.width, box.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
  if (place.maxHeight !== null) {
    menu.style.maxHeight = `${place.maxHeight}px`;
    menu.style.overflowY = "auto";
  }
  menu.style.visibility = "";
  (menu.firstElementChild as HTMLElement | null)?.focus();
}
