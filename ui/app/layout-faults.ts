// The layout faults a person sees, measured with the page's own rectangles:
// a short control label (a button, a tab, a navigation entry, a field's
// label) whose text breaks over two lines, or cut short with an ellipsis, and a control
// cut by the window's edge or by a container that clips without scrolling.
// Controls scrolled out of a scrolling container, hidden, or covered by a
// layer above them are not looked at. Used by the window tests.

export interface LayoutFault {
  kind: "wrapped" | "truncated" | "cut-by-window" | "cut-by-container";
  text: string;
  // Where it is, for the report: tag, id and classes of the control.
  where: string;
  rect: { left: number; top: number; right: number; bottom: number };
}

const CONTROLS = "button, [role=tab], .tab, .nav-item, summary, label, .btn, select, .settings-tab, .panel-tab";
// A label this short is meant to sit on one line.
const SHORT_LABEL = 16;
// Rounding of sub-pixel layout.
const SLACK = 1;

function describe(el: Element): string {
  const id = el.id ? `#${el.id}` : "";
  const classes = Array.from(el.classList).slice(0, 3).map((c) => `.${c}`).join("");
  return `${el.tagName.toLowerCase()}${id}${classes}`;
}

function shown(el: HTMLElement): boolean {
  if (el.closest("[hidden], [inert], [aria-hidden=true]")) return false;
  const check = (el as HTMLElement & { checkVisibility?: (o: object) => boolean }).checkVisibility;
  if (check && !check.call(el, { checkOpacity: true, checkVisibilityCSS: true })) return false;
  const style = getComputedStyle(el);
  if (style.display === "none" || style.visibility === "hidden" || Number(style.opacity) === 0) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
}

// The label a person reads on the control: its own text, without that of a
// field inside a label.
function labelText(el: HTMLElement): string {
  if (el instanceof HTMLSelectElement) return el.selectedOptions[0]?.textContent?.trim() ?? "";
  let text = "";
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if ((n.parentElement as HTMLElement | null)?.closest("input, textarea, select, [contenteditable]") && n.parentElement !== el) continue;
    text += n.textContent ?? "";
  }
  return text.replace(/\s+/g, " ").trim();
}

// Whether a piece of the control's text runs over more than one line: a
// text broken inside a word or a short label. Pieces a control sets on
// lines of their own (a title over a detail) are apart by design.
function brokenText(el: HTMLElement): boolean {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!(n.textContent ?? "").trim()) continue;
    if (n.parentElement && n.parentElement !== el && !shown(n.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const tops: number[] = [];
    for (const r of Array.from(range.getClientRects())) {
      if (r.width < 1) continue;
      if (!tops.some((t) => Math.abs(t - r.top) < Math.max(2, r.height / 2))) tops.push(r.top);
    }
    if (tops.length > 1) return true;
  }
  return false;
}

function overflowClips(style: CSSStyleDeclaration, axis: "x" | "y"): "scroll" | "clip" | null {
  const value = axis === "x" ? style.overflowX : style.overflowY;
  if (value === "auto" || value === "scroll") return "scroll";
  if (value === "hidden" || value === "clip") return "clip";
  return null;
}

interface Box { left: number; top: number; right: number; bottom: number }

// The control against its clipping ancestors: out of sight inside one that
// scrolls (not looked at), or cut by one that clips and cannot scroll.
function clipping(el: HTMLElement, r: Box): "out-of-sight" | "cut" | null {
  // Past a scroller on an axis, what lies beyond it on that axis is reached
  // by scrolling it: ancestors further out do not cut the control there.
  let scrolledX = false;
  let scrolledY = false;
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const style = getComputedStyle(a);
    const x: "scroll" | "clip" | null = scrolledX ? null : overflowClips(style, "x");
    const y: "scroll" | "clip" | null = scrolledY ? null : overflowClips(style, "y");
    if (!x && !y) continue;
    const c = a.getBoundingClientRect();
    const outsideX = r.right <= c.left + SLACK || r.left >= c.right - SLACK;
    const outsideY = r.bottom <= c.top + SLACK || r.top >= c.bottom - SLACK;
    if ((x && outsideX) || (y && outsideY)) {
      if ((outsideX && x === "scroll") || (outsideY && y === "scroll")) return "out-of-sight";
      return "cut";
    }
    const cutX = x === "clip" && (r.left < c.left - SLACK || r.right > c.right + SLACK);
    const cutY = y === "clip" && (r.top < c.top - SLACK || r.bottom > c.bottom + SLACK);
    // A clipping box that is itself scrolled (a scroller's hidden axis) is
    // not a fault of the control's.
    if ((cutX && a.scrollWidth <= a.clientWidth + SLACK) || (cutY && a.scrollHeight <= a.clientHeight + SLACK)) return "cut";
    scrolledX ||= x === "scroll";
    scrolledY ||= y === "scroll";
  }
  return null;
}

// Something else painted over the control's middle: a dialog or a layer.
function covered(el: HTMLElement, r: Box): boolean {
  const x = Math.min(Math.max((r.left + r.right) / 2, 0), window.innerWidth - 1);
  const y = Math.min(Math.max((r.top + r.bottom) / 2, 0), window.innerHeight - 1);
  const top = document.elementFromPoint(x, y);
  return !!top && !el.contains(top) && !top.contains(el) && !!top.closest(".modal, .dialog, [role=dialog], .ds-layer, .remote-layer, .toast") && !el.closest(".modal, .dialog, [role=dialog], .ds-layer, .remote-layer, .toast");
}

// The control's text, or a part of it, cut short with an ellipsis.
function truncated(el: HTMLElement): boolean {
  for (const part of [el, ...Array.from(el.querySelectorAll<HTMLElement>("*"))]) {
    if (getComputedStyle(part).textOverflow !== "ellipsis") continue;
    if (part.scrollWidth > part.clientWidth + SLACK) return true;
  }
  return false;
}

export function layoutFaults(root: ParentNode = document): LayoutFault[] {
  const faults: LayoutFault[] = [];
  const seen = new Set<Element>();
  for (const node of Array.from(root.querySelectorAll<HTMLElement>(CONTROLS))) {
    // A control inside another is judged with it.
    if (seen.has(node) || node.parentElement?.closest(CONTROLS.split(", ").filter((s) => s !== "label").join(", "))) continue;
    seen.add(node);
    if (!shown(node)) continue;
    const b = node.getBoundingClientRect();
    const rect = { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
    const clip = clipping(node, rect);
    if (clip === "out-of-sight") continue;
    if (covered(node, rect)) continue;
    const text = labelText(node);
    const fault = (kind: LayoutFault["kind"]) => faults.push({ kind, text, where: describe(node), rect });
    if (clip === "cut") fault("cut-by-container");
    else if (rect.left < -SLACK || rect.top < -SLACK || rect.right > window.innerWidth + SLACK || rect.bottom > window.innerHeight + SLACK) fault("cut-by-window");
    if (text === "" || Array.from(text).length > SHORT_LABEL || node instanceof HTMLSelectElement) continue;
    if (brokenText(node)) fault("wrapped");
    // A graph's labels are cut to the drawing's room on purpose: each node
    // names its note in full in its tooltip and in the lists beside it.
    else if (!node.classList.contains("graph-node") && truncated(node)) fault("truncated");
  }
  return faults;
}
