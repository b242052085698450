// The grid's column headers as the place to change fields: each header has
// a menu (edit, rename, move left or right, hide, remove) and a handle that
// sets the column's width, by dragging or with the arrow keys. Order, width
// and visibility belong to the view of the current mode and are saved
// there; edits and removals change the field itself.
import { confirmDialog, dialog, h, promptDialog } from "../dom";
import { openMenu, type MenuItem } from "../context-menu";
import type { DatasetField, DatasetView } from "./dataset-api";
import { clampWidth, gridTemplate, modeSettings, movedOrder, orderPatch, WIDTH_STEP, widthPatch } from "./view-settings";

type Action = Record<string, unknown>;

export interface FieldHost {
  run(action: Action, quiet?: boolean): Promise<string | null>;
}

export interface HeaderContext {
  objectId: string;
  mode: string;
  view: DatasetView | undefined;
  // The object's fields in the view's order, hidden ones marked.
  arranged: DatasetField[];
}

interface FieldDefinition extends DatasetField {
  description?: string;
  placeholder?: string;
  required?: boolean;
  readOnly?: boolean;
  options?: { value?: unknown; label?: unknown }[];
}

const OPTION_KINDS = new Set(["select", "multi-select", "status"]);

// Widths a handle has asked for whose answer has not come back yet, by
// grid: a header drawn again from an older answer meanwhile starts from
// them, so a step or a drag is never taken from a width already passed.
const pendingWidths = new WeakMap<HTMLElement, Map<string, number>>();

function pendingOf(grid: HTMLElement): Map<string, number> {
  let pending = pendingWidths.get(grid);
  if (!pending) pendingWidths.set(grid, (pending = new Map()));
  return pending;
}

const widthKey = (context: HeaderContext, fieldId: string) => `${context.objectId}\u0000${context.mode}\u0000${fieldId}`;

// The view's saved widths with those still on their way laid over them.
function effectiveWidths(grid: HTMLElement, context: HeaderContext, shown: DatasetField[]): Record<string, number> {
  const widths = { ...modeSettings(context.view, context.mode).widths };
  const pending = pendingOf(grid);
  for (const f of shown) {
    const width = pending.get(widthKey(context, f.id));
    if (width !== undefined) widths[f.id] = width;
  }
  return widths;
}

// Puts the menus and width handles into the header the grid has just drawn,
// and lays the columns out at their saved widths.
export function decorateHeader(grid: HTMLElement, context: HeaderContext, host: FieldHost): void {
  const shown = context.arranged.filter((f) => !f.hidden);
  const widths = effectiveWidths(grid, context, shown);
  grid.style.setProperty("--dsg-columns", gridTemplate(shown, widths));
  for (const cell of grid.querySelectorAll<HTMLElement>(".dsg-header .dsg-cell[data-field-id]")) {
    const field = shown.find((f) => f.id === cell.dataset.fieldId) as FieldDefinition | undefined;
    if (!field || cell.querySelector(".ds-field-more")) continue;
    cell.classList.add("ds-field-head");
    const more = h("button", { class: "ds-field-more", title: "字段操作", "aria-label": `字段“${field.label}”的操作` }, "▾");
    more.addEventListener("click", (e) => {
      e.stopPropagation();
      const box = more.getBoundingClientRect();
      openMenu(fieldMenu(field, context, host), box.left, box.bottom);
    });
    cell.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      openMenu(fieldMenu(field, context, host), (e as MouseEvent).clientX, (e as MouseEvent).clientY);
    });
    cell.append(more, resizeHandle(grid, cell, field, context, host, shown));
  }
}

// The header control that holds the focus, given back once the header is
// drawn again: each answer redraws the columns, and the arrow keys pressed
// on a width handle meanwhile must keep reaching it.
export function keepHeaderFocus(grid: HTMLElement): () => void {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !grid.contains(active)) return () => {};
  const cell = active.closest<HTMLElement>(".dsg-header .dsg-cell[data-field-id]");
  const control = [".ds-col-resize", ".ds-field-more"].find((c) => active.matches(c));
  if (!cell || !control) return () => {};
  const selector = `.dsg-header .dsg-cell[data-field-id="${CSS.escape(cell.dataset.fieldId ?? "")}"] ${control}`;
  return () => {
    if (active.isConnected) return;
    grid.querySelector<HTMLElement>(selector)?.focus();
  };
}

function resizeHandle(grid: HTMLElement, cell: HTMLElement, field: DatasetField, context: HeaderContext, host: FieldHost, shown: DatasetField[]): HTMLElement {
  const slot = widthKey(context, field.id);
  const pending = pendingOf(grid);
  const widths = () => effectiveWidths(grid, context, shown);
  const current = () => clampWidth(widths()[field.id] ?? cell.getBoundingClientRect().width);
  const handle = h("div", {
    class: "ds-col-resize", role: "separator", tabindex: "0", "aria-orientation": "vertical",
    "aria-label": `“${field.label}”列的宽度`, "aria-valuemin": "64", "aria-valuemax": "1200",
    title: "拖动或用左右方向键调整列宽",
  });
  const saved = widths()[field.id];
  if (saved) handle.setAttribute("aria-valuenow", String(saved));
  const preview = (width: number) => {
    grid.style.setProperty("--dsg-columns", gridTemplate(shown, { ...widths(), [field.id]: width }));
    handle.setAttribute("aria-valuenow", String(width));
  };
  const save = (width: number) => {
    pending.set(slot, width);
    void host.run(widthPatch(context.objectId, context.mode, field.id, width)).finally(() => {
      if (pending.get(slot) === width) pending.delete(slot);
    });
  };
  handle.addEventListener("keydown", (e) => {
    const key = (e as KeyboardEvent).key;
    if (key !== "ArrowLeft" && key !== "ArrowRight") return;
    e.preventDefault();
    e.stopPropagation();
    const width = clampWidth(current() + (key === "ArrowRight" ? WIDTH_STEP : -WIDTH_STEP));
    preview(width);
    save(width);
  });
  handle.addEventListener("pointerdown", (e) => {
    const pointer = (e as PointerEvent).pointerId;
    const start = (e as PointerEvent).clientX;
    const from = current();
    let width = from;
    handle.setPointerCapture(pointer);
    // Pressed, it also takes the arrow keys.
    handle.focus();
    // Followed on the window: an answer that redraws the header meanwhile
    // takes this handle (and its capture) away, not the drag.
    const move = (ev: PointerEvent) => {
      if (ev.pointerId !== pointer) return;
      width = clampWidth(from + ev.clientX - start);
      preview(width);
    };
    const end = (ev: PointerEvent) => {
      if (ev.pointerId !== pointer) return;
      window.removeEventListener("pointermove", move, true);
      window.removeEventListener("pointerup", end, true);
      window.removeEventListener("pointercancel", end, true);
      if (ev.type === "pointercancel") return preview(from);
      // Where the button came up is where the drag ends, whichever moves were passed on before it.
      width = clampWidth(from + ev.clientX - start);
      if (width !== from) save(width);
    };
    window.addEventListener("pointermove", move, true);
    window.addEventListener("pointerup", end, true);
    window.addEventListener("pointercancel", end, true);
    e.preventDefault();
    e.stopPropagation();
  });
  handle.addEventListener("click", (e) => e.stopPropagation());
  return handle;
}

function fieldMenu(field: FieldDefinition, context: HeaderContext, host: FieldHost): MenuItem[] {
  const { objectId, mode } = context;
  const items: MenuItem[] = [];
  if (!field.readOnly && field.kind !== "relation") {
    items.push(["edit", "编辑字段…", () => void editField(field, objectId, host)]);
    items.push(["rename", "重命名…", () => void promptDialog("重命名字段", "名称", field.label, "重命名", { act: (label) => host.run({ type: "field.rename", objectId, id: field.id, label }, true) })]);
  }
  const left = movedOrder(context.arranged, field.id, -1);
  const right = movedOrder(context.arranged, field.id, 1);
  if (left) items.push(["left", "左移", () => void host.run(orderPatch(objectId, mode, left))]);
  if (right) items.push(["right", "右移", () => void host.run(orderPatch(objectId, mode, right))]);
  if (!field.title) {
    items.push(["hide", "隐藏字段", () => void host.run({ type: "field.hide", objectId, id: field.id, hidden: true, mode })]);
    if (!field.readOnly) items.push(["remove", "删除字段…", () => void removeField(field, objectId, host), true]);
  }
  return items;
}

async function removeField(field: DatasetField, objectId: string, host: FieldHost): Promise<void> {
  const ok = await confirmDialog("删除字段", `删除字段“${field.label}”以及所有记录中它的值？删除后无法撤销。`, "删除", true);
  if (ok) await host.run({ type: "field.remove", objectId, id: field.id });
}

function optionLabels(field: FieldDefinition): string {
  return (field.options ?? []).map((o) => (typeof o.label === "string" ? o.label : "")).filter(Boolean).join("\n");
}

// Options written one per line; an option that keeps its label keeps its value,
// so records that hold it keep showing it.
export function optionsFrom(text: string, old: FieldDefinition["options"]): { value?: unknown; label: string }[] {
  const labels = [...new Set(text.split("\n").map((l) => l.trim()).filter(Boolean))];
  return labels.map((label) => {
    const kept = (old ?? []).find((o) => o.label === label);
    return kept && kept.value !== undefined ? { ...kept, label } : { label };
  });
}

async function editField(field: FieldDefinition, objectId: string, host: FieldHost): Promise<void> {
  const description = h("input", { id: "dataset-field-description", class: "text-input", value: field.description ?? "" }) as HTMLInputElement;
  const placeholder = h("input", { id: "dataset-field-placeholder", class: "text-input", value: field.placeholder ?? "" }) as HTMLInputElement;
  const required = h("input", { id: "dataset-field-required", type: "checkbox", checked: !!field.required }) as HTMLInputElement;
  const options = OPTION_KINDS.has(field.kind)
    ? (h("textarea", { id: "dataset-field-options", class: "text-input", rows: "5" }) as HTMLTextAreaElement)
    : null;
  if (options) options.value = optionLabels(field);
  const problem = h("p", { class: "field-error", role: "alert", hidden: true });
  const body = h("div", {},
    h("label", { class: "field" }, h("span", {}, "说明"), description),
    h("label", { class: "field" }, h("span", {}, "输入提示"), placeholder),
    options ? h("label", { class: "field" }, h("span", {}, "选项（每行一个）"), options) : null,
    h("label", { class: "field ds-check" }, required, h("span", {}, "必填：每条记录都要有值")),
    problem);
  const d = dialog<string>(`编辑字段“${field.label}”`, body,
    [{ label: "取消", value: "cancel" }, { label: "保存", value: "save", kind: "primary" }],
    {
      id: "dataset-field-dialog",
      accept: async () => {
        const action: Action = { type: "field.update", objectId, id: field.id };
        if (description.value !== (field.description ?? "")) action.description = description.value;
        if (placeholder.value !== (field.placeholder ?? "")) action.placeholder = placeholder.value;
        if (required.checked !== !!field.required) action.required = required.checked;
        if (options && options.value.trim() !== optionLabels(field)) action.options = optionsFrom(options.value, field.options);
        if (Object.keys(action).length === 3) return true;
        const failure = await host.run(action, true);
        if (failure === null) return true;
        problem.textContent = failure;
        problem.hidden = false;
        return false;
      },
    });
  await d.done;
}

// The fields this mode's view hides, to show again.
export function hiddenFieldsButton(context: HeaderContext, host: FieldHost): HTMLElement | null {
  const settings = modeSettings(context.view, context.mode);
  const hidden = context.arranged.filter((f) => settings.visibility[f.id] === false);
  if (!hidden.length) return null;
  const button = h("button", { id: "dataset-hidden-fields", class: "btn btn-ghost", title: "显示隐藏的字段" }, `隐藏的字段（${hidden.length}）`);
  button.addEventListener("click", () => {
    const box = button.getBoundingClientRect();
    openMenu(hidden.map((f) => [`show-${f.id}`, `显示“${f.label}”`, () => void host.run({ type: "field.hide", objectId: context.objectId, id: f.id, hidden: false, mode: context.mode })] as MenuItem), box.left, box.bottom);
  });
  return button;
}

// In the card views, which fields the cards show: each toggled for this mode alone.
export function cardFieldsButton(context: HeaderContext, host: FieldHost): HTMLElement {
  const button = h("button", { id: "dataset-card-fields", class: "btn btn-ghost", title: "选择卡片上显示的字段" }, "字段");
  button.addEventListener("click", () => {
    const box = button.getBoundingClientRect();
    const items: MenuItem[] = context.arranged.filter((f) => !f.title).map((f) => {
      const hide = !f.hidden;
      return [`${hide ? "hide" : "show"}-${f.id}`, `${hide ? "隐藏" : "显示"}“${f.label}”`, () => void host.run({ type: "field.hide", objectId: context.objectId, id: f.id, hidden: hide, mode: context.mode })];
    });
    openMenu(items, box.left, box.bottom);
  });
  return button;
}
