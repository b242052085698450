// Tooltips drawn by the page. The system's own tooltip window is sized for
// Latin text and breaks a Chinese label every few characters; this one is
// as wide as its text, up to a limit. While the pointer is over an element
// its title waits in data-tip, so the system shows none beside it.
import { h } from "./dom";

export const TOOLTIP_DELAY_MS = 500;
const GAP = 6;
const EDGE = 4;

// Where a tooltip of w×h goes for an element's box: centred below it,
// above it when the window's foot is too near, always inside the window.
export function placeTooltip(box: { left: number; top: number; width: number; height: number }, w: number, h: number, innerWidth: number, innerHeight: number): { left: number; top: number } {
  const left = Math.max(EDGE, Math.min(box.left + box.width / 2 - w / 2, innerWidth - w - EDGE));
  let top = box.top + box.height + GAP;
  if (top + h > innerHeight - EDGE) top = Math.max(EDGE, box.top - h - GAP);
  return { left: Math.round(left), top: Math.round(top) };
}

export function installTooltips(doc: Document = document): void {
  let owner: HTMLElement | null = null;
  let tip: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const hide = () => {
    clearTimeout(timer);
    tip?.remove();
    tip = null;
    if (owner && owner.dataset.tip !== undefined) {
      if (!owner.hasAttribute("title")) owner.setAttribute("title", owner.dataset.tip);
      delete owner.dataset.tip;
    }
    owner = null;
  };
  const show = (el: HTMLElement, text: string) => {
    if (!el.isConnected || owner !== el) return;
    tip = h("div", { class: "tooltip", role: "tooltip" }, text);
    doc.body.append(tip);
    const place = placeTooltip(el.getBoundingClientRect(), tip.offsetWidth, tip.offsetHeight, window.innerWidth, window.innerHeight);
    tip.style.left = `${place.left}px`;
    tip.style.top = `${place.top}px`;
  };
  doc.addEventListener("pointerover", (e) => {
    const el = (e.target as Element | null)?.closest?.("[title]") as HTMLElement | null;
    if (!el || el === owner || el.tagName === "IFRAME") return;
    hide();
    const text = el.getAttribute("title") ?? "";
    if (text.trim() === "") return;
    owner = el;
    el.dataset.tip = text;
    el.removeAttribute("title");
    timer = setTimeout(() => show(el, text), TOOLTIP_DELAY_MS);
  }, true);
  doc.addEventListener("pointerout", (e) => {
    if (owner && !owner.contains(e.relatedTarget as Node | null)) hide();
  }, true);
  // A press, a key or a scroll ends it, as the system's does.
  for (const type of ["pointerdown", "keydown", "wheel"]) doc.addEventListener(type, hide, true);
  window.addEventListener("blur", hide);
}
