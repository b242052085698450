// Small DOM helpers: element building, notices, dialogs and the progress bar.

type Child = Node | string | null | undefined | false;
type Attrs = Record<string, string | boolean | number | EventListener | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v as EventListener);
    else if (k === "class") el.className = String(v);
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}

export function clear(el: Element): void {
  while (el.firstChild) el.firstChild.remove();
}

// Runs once the next frame has been painted, so work that can wait does not
// hold back what the user asked to see.
export function afterPaint(run: () => void): void {
  if (typeof requestAnimationFrame !== "function") {
    setTimeout(run, 0);
    return;
  }
  requestAnimationFrame(() => setTimeout(run, 0));
}

// As afterPaint, but no later than `limitMs` when no frame comes: a hidden
// window draws none, and what waits for a frame must not wait for it to show.
export function afterPaintWithin(limitMs: number, run: () => void): void {
  const fallback = setTimeout(go, limitMs);
  let ran = false;
  function go(): void {
    if (ran) return;
    ran = true;
    clearTimeout(fallback);
    run();
  }
  afterPaint(go);
}

// Module-local: the page's one toast element and its hiding timer, drawn and read only by notify.
let toastHost: HTMLElement | null = null;
let toastTimer: ReturnType<typeof setTimeout> | null = null;

export const TOAST_INFO_MS = 3500;
export const TOAST_ERROR_MS = 7000;
// A toast with an action (撤销) stays long enough to reach for it.
export const TOAST_ACTION_MS = 12000;

export interface ToastAction {
  label: string;
  run: () => void;
}

// One notice at a time: a new one replaces the last, and each leaves by
// itself (errors stay a little longer, and while the pointer rests on them).
export function toastWait(kind: "error" | "info", withAction: boolean): number {
  return Math.max(withAction ? TOAST_ACTION_MS : 0, kind === "error" ? TOAST_ERROR_MS : TOAST_INFO_MS);
}

export function notify(message: string, kind: "error" | "info" = "info", title?: string, action?: ToastAction): void {
  if (!toastHost) {
    toastHost = h("div", { class: "toasts", role: "status", "aria-live": "polite" });
    document.body.append(toastHost);
  }
  clear(toastHost);
  if (toastTimer) clearTimeout(toastTimer);
  const close = h("button", { class: "toast-close", "aria-label": "关闭", title: "关闭" }, "×");
  const toast = h(
    "div",
    { class: `toast toast-${kind}` },
    h("div", { class: "toast-body" }, title ? h("strong", {}, title) : null, h("span", { class: "toast-text" }, message)),
    action ? h("button", { class: "btn btn-ghost toast-action", onclick: () => { remove(); action.run(); } }, action.label) : null,
    close,
  );
  const remove = () => {
    toast.remove();
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = null;
  };
  const wait = toastWait(kind, !!action);
  const arm = () => {
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(remove, wait);
  };
  toast.addEventListener("mouseenter", () => toastTimer && clearTimeout(toastTimer));
  toast.addEventListener("mouseleave", arm);
  close.addEventListener("click", remove);
  toastHost.append(toast);
  arm();
}

// Long operations: a thin bar and a label once a command takes longer than a moment.
// Module-local: the page's one progress bar, its count of commands under way and their labels, read only by withProgress.
let running = 0;
let bar: HTMLElement | null = null;
const labels: string[] = [];

export async function withProgress<T>(label: string, work: () => Promise<T>): Promise<T> {
  running++;
  labels.push(label);
  const timer = setTimeout(() => showBar(), 250);
  try {
    return await work();
  } finally {
    clearTimeout(timer);
    running--;
    labels.splice(labels.indexOf(label), 1);
    if (running === 0) bar?.classList.remove("active");
    else updateLabel();
  }
}

function showBar(): void {
  if (running === 0) return;
  if (!bar) {
    bar = h("div", { class: "progress", role: "progressbar", "aria-busy": "true" }, h("div", { class: "progress-track" }), h("span", { class: "progress-label" }));
    document.body.append(bar);
  }
  updateLabel();
  bar.classList.add("active");
}

function updateLabel(): void {
  const label = bar?.querySelector(".progress-label");
  if (label) label.textContent = labels[labels.length - 1] ?? "";
}

export interface DialogButton<T> {
  label: string;
  value: T;
  kind?: "primary" | "danger" | "plain";
}

// A modal dialog; resolves with the chosen button's value, or null on Escape.
// `accept`, when given, runs before a button closes the dialog: false keeps
// it open with everything typed in it.
export function dialog<T>(title: string, body: Node | string, buttons: DialogButton<T>[], opts: { wide?: boolean; id?: string; accept?: (value: T) => Promise<boolean> } = {}): {
  done: Promise<T | null>;
  close: (value: T | null) => void;
  root: HTMLElement;
} {
  let resolve!: (v: T | null) => void;
  const done = new Promise<T | null>((r) => (resolve = r));
  const footer = h("div", { class: "dialog-buttons" });
  const panel = h(
    "div",
    { class: `dialog${opts.wide ? " dialog-wide" : ""}`, role: "dialog", "aria-modal": "true", "aria-label": title, id: opts.id },
    h("h2", { class: "dialog-title" }, title),
    h("div", { class: "dialog-body" }, body),
    footer,
  );
  const backdrop = h("div", { class: "backdrop" }, panel);
  const close = (value: T | null) => {
    backdrop.remove();
    document.removeEventListener("keydown", onKey, true);
    resolve(value);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(null);
    }
  };
  for (const b of buttons) {
    const button = h("button", { class: `btn btn-${b.kind ?? "plain"}`, "data-value": String(b.value) }, b.label);
    button.addEventListener("click", async () => {
      if (opts.accept && b.kind === "primary") {
        button.disabled = true;
        const ok = await opts.accept(b.value).finally(() => (button.disabled = false));
        if (!ok) return;
      }
      close(b.value);
    });
    footer.append(button);
  }
  backdrop.addEventListener("mousedown", (e) => {
    if (e.target === backdrop) close(null);
  });
  document.addEventListener("keydown", onKey, true);
  document.body.append(backdrop);
  queueMicrotask(() => {
    const first = panel.querySelector("input") ?? panel.querySelector(".btn-primary") ?? panel.querySelector("button");
    (first as HTMLElement | null)?.focus();
  });
  return { done, close, root: panel };
}

export async function confirmDialog(title: string, message: string, okLabel: string, danger = false): Promise<boolean> {
  const d = dialog(title, h("p", {}, message), [
    { label: "取消", value: false },
    { label: okLabel, value: true, kind: danger ? "danger" : "primary" },
  ]);
  return (await d.done) === true;
}

export interface PromptOptions {
  // Warnings shown under the field as the user types (they never block).
  warn?: (text: string) => string[];
  // Does the work; a returned sentence is shown in the dialog, which stays
  // open with the typed text so it can be corrected.
  act?: (text: string) => Promise<string | null>;
}

export async function promptDialog(title: string, label: string, initial: string, okLabel = "确定", opts: PromptOptions = {}): Promise<string | null> {
  const input = h("input", { class: "text-input", type: "text", value: initial, "aria-label": label, spellcheck: "false" });
  const warnings = h("div", { class: "field-warnings", role: "status" });
  const problem = h("div", { class: "field-error", role: "alert", hidden: true });
  const form = h("div", { class: "field-box" }, h("label", { class: "field" }, h("span", {}, label), input), warnings, problem);
  const showWarnings = () => {
    clear(warnings);
    for (const w of opts.warn?.(input.value.trim()) ?? []) warnings.append(h("p", { class: "field-warning" }, w));
  };
  input.addEventListener("input", () => {
    problem.hidden = true;
    showWarnings();
  });
  showWarnings();
  const accept = async () => {
    const text = input.value.trim();
    if (text === "" || !opts.act) return true;
    const failure = await opts.act(text);
    if (failure === null) return true;
    problem.textContent = failure;
    problem.hidden = false;
    input.focus();
    return false;
  };
  const d = dialog<string | false>(title, form, [
    { label: "取消", value: false },
    { label: okLabel, value: "ok", kind: "primary" },
  ], { accept: async () => accept() });
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      (d.root.querySelector(".btn-primary") as HTMLButtonElement | null)?.click();
    }
  });
  queueMicrotask(() => {
    input.focus();
    const dot = initial.lastIndexOf(".");
    input.setSelectionRange(0, dot > 0 ? dot : initial.length);
  });
  const v = await d.done;
  if (v !== "ok") return null;
  const text = input.value.trim();
  return text === "" ? null : text;
}
