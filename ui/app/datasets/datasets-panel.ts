// The dataset surface: a layer over the workspace that lists the library's
// datasets, shows one object of the open dataset as a virtualised grid (or
// as cards in the kanban and gallery views), and edits cells, adds records
// and fields and switches views through dataset_rpc.
import { h, clear, notify } from "../dom";
import { activate, command, FIELD_KINDS, rpc, VIEW_MODES } from "./dataset-api";
import type { LibraryRef, Snapshot } from "./dataset-api";
import { VirtualGrid } from "./virtual-grid";
import "./datasets.css";

const CARD_LIMIT = 200;

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class DatasetsPanel {
  readonly element: HTMLElement;
  private readonly picker: HTMLSelectElement;
  private readonly tabs: HTMLElement;
  private readonly modes: HTMLElement;
  private readonly body: HTMLElement;
  private readonly status: HTMLElement;
  private readonly grid: VirtualGrid;
  private datasetId = "";
  private objectId = "";
  private snapshot: Snapshot | null = null;

  constructor() {
    this.picker = h("select", { id: "dataset-picker", class: "ds-select", "aria-label": "数据集", onchange: () => void this.open(this.picker.value) }) as HTMLSelectElement;
    this.tabs = h("nav", { id: "dataset-objects", class: "ds-tabs" });
    this.modes = h("div", { id: "dataset-modes", class: "ds-modes" });
    this.status = h("span", { id: "dataset-status", class: "ds-status" });
    this.grid = new VirtualGrid((edit) => void this.act({ type: "record.update", objectId: this.objectId, id: edit.record.id, values: { [edit.field.id]: edit.text } }));
    this.body = h("div", { id: "dataset-body", class: "ds-body" });
    this.element = h("section", { id: "datasets", class: "ds-layer", hidden: true },
      h("header", { class: "ds-bar" },
        h("strong", { class: "ds-title" }, "数据集"), this.picker,
        h("button", { id: "dataset-new", class: "btn btn-ghost", onclick: () => this.create() }, "新建"),
        this.modes,
        h("button", { id: "dataset-add-record", class: "btn btn-ghost", onclick: () => void this.addRecord() }, "添加记录"),
        h("button", { id: "dataset-add-field", class: "btn btn-ghost", onclick: () => this.askField() }, "添加字段"),
        this.status,
        h("button", { id: "dataset-close", class: "icon-btn", title: "关闭", onclick: () => this.hide() }, "×")),
      this.tabs, this.body);
  }

  async show(): Promise<void> {
    this.element.hidden = false;
    try {
      await activate();
      const list = await rpc<LibraryRef[]>({ method: "list" });
      clear(this.picker);
      for (const ref of list) this.picker.append(h("option", { value: ref.id }, ref.name));
      const wanted = list.find((r) => r.id === this.datasetId) ?? list[0];
      if (wanted) await this.open(wanted.id);
      else this.renderEmpty();
    } catch (error) {
      notify(failureText(error), "error", "数据集不可用");
    }
  }

  hide(): void {
    this.element.hidden = true;
  }

  async open(id: string): Promise<void> {
    this.datasetId = id;
    this.picker.value = id;
    this.apply(await rpc<Snapshot>({ method: "snapshot", id }));
  }

  private create(): void {
    const name = h("input", { id: "dataset-name", class: "ds-input", placeholder: "数据集名称", value: "新数据集" }) as HTMLInputElement;
    this.inlineForm("dataset-create-form", [name], "创建", () => void this.createNamed(name.value));
  }

  // A one-line form under the toolbar, gone once submitted or cancelled.
  private inlineForm(id: string, inputs: HTMLElement[], okLabel: string, submit: () => void): void {
    this.element.querySelector(".ds-form")?.remove();
    const form = h("form", { id, class: "ds-form" }, ...inputs,
      h("button", { class: "btn btn-primary ds-ok", type: "submit" }, okLabel),
      h("button", { class: "btn btn-ghost", type: "button", onclick: () => form.remove() }, "取消"));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      form.remove();
      submit();
    });
    this.element.querySelector(".ds-bar")!.after(form);
    inputs[0]?.focus();
  }

  private async createNamed(name: string): Promise<void> {
    try {
      const ref = await rpc<LibraryRef>({ method: "create", name });
      this.picker.append(h("option", { value: ref.id }, ref.name));
      await this.open(ref.id);
      const group = this.snapshot?.groups[0]?.id;
      if (group) await this.act({ type: "object.add", groupId: group, name: "表格", titleFieldLabel: "名称" });
    } catch (error) {
      notify(failureText(error), "error");
    }
  }

  private async addRecord(): Promise<void> {
    if (!this.objectId) return;
    await this.act({ type: "record.add", objectId: this.objectId, values: {}, position: "end" });
    this.grid.scrollToRow(this.grid.rowCount);
  }

  private askField(): void {
    if (!this.objectId) return;
    const label = h("input", { id: "dataset-field-label", class: "ds-input", placeholder: "字段名称" }) as HTMLInputElement;
    const kind = h("select", { id: "dataset-field-kind", class: "ds-select" }) as HTMLSelectElement;
    for (const k of FIELD_KINDS) kind.append(h("option", { value: k.kind }, k.label));
    this.inlineForm("dataset-field-form", [label, kind], "添加", () =>
      void this.act({ type: "field.add", objectId: this.objectId, kind: kind.value, label: label.value }));
  }

  private async act(action: Record<string, unknown>): Promise<void> {
    this.status.textContent = "保存中…";
    try {
      this.apply(await command(this.datasetId, action));
      this.status.textContent = "已保存";
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "操作未完成");
    }
  }

  private apply(snapshot: Snapshot): void {
    this.snapshot = snapshot;
    if (!snapshot.objects.some((o) => o.id === this.objectId)) this.objectId = snapshot.objects[0]?.id ?? "";
    clear(this.tabs);
    for (const o of snapshot.objects) {
      this.tabs.append(h("button", { class: `ds-tab${o.id === this.objectId ? " active" : ""}`, "data-object-id": o.id, onclick: () => { this.objectId = o.id; this.apply(snapshot); } }, o.name));
    }
    const mode = String(snapshot.viewsByObject[this.objectId]?.mode ?? "table");
    clear(this.modes);
    for (const m of VIEW_MODES) {
      this.modes.append(h("button", { class: `btn btn-ghost ds-mode${m.mode === mode ? " active" : ""}`, "data-mode": m.mode, "aria-pressed": String(m.mode === mode), onclick: () => void this.act({ type: "view.patch", objectId: this.objectId, patch: { mode: m.mode } }) }, m.label));
    }
    if (!this.objectId) return this.renderEmpty();
    const fields = snapshot.fieldsByObject[this.objectId] ?? [];
    const records = snapshot.recordsByObject[this.objectId] ?? [];
    this.element.dataset.records = String(records.length);
    this.element.dataset.revision = String(snapshot.revision);
    if (mode === "table") {
      if (this.grid.element.parentElement !== this.body) {
        clear(this.body);
        this.body.append(this.grid.element);
      }
      this.grid.setData(fields, records);
      return;
    }
    clear(this.body);
    const title = fields.find((f) => f.title) ?? fields[0];
    const cards = h("div", { class: `ds-cards ds-${mode}` });
    for (const r of records.slice(0, CARD_LIMIT)) {
      cards.append(h("article", { class: "ds-card", "data-record-id": r.id },
        h("strong", {}, (title && r.values[title.id]) || "未命名"),
        ...fields.filter((f) => f !== title && !f.hidden).slice(0, 4).map((f) => h("div", { class: "ds-card-line" }, h("span", { class: "muted" }, f.label), " ", r.values[f.id] ?? ""))));
    }
    this.body.append(cards);
    if (records.length > CARD_LIMIT) this.body.append(h("p", { class: "muted ds-more" }, `另有 ${records.length - CARD_LIMIT} 条记录，切换到表格查看全部。`));
  }

  private renderEmpty(): void {
    clear(this.body);
    this.body.append(h("div", { class: "ds-empty" }, "还没有数据集。", h("button", { class: "btn btn-ghost", onclick: () => this.create() }, "新建数据集")));
  }
}

// Puts the dataset surface into the page, opened from the sidebar footer.
export function installDatasets(root: HTMLElement): DatasetsPanel {
  const panel = new DatasetsPanel();
  root.append(panel.element);
  const footer = root.querySelector(".sidebar-footer");
  const button = h("button", { id: "open-datasets", class: "btn btn-ghost footer-btn", onclick: () => void panel.show() }, h("span", {}, "数据集"));
  if (footer) footer.append(button);
  return panel;
}
