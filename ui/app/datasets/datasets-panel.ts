// The dataset surface: a layer over the workspace that lists the library's
// datasets, shows one object of the open dataset as a virtualised grid (or
// as cards in the kanban and gallery views), and edits cells, adds records
// and fields and switches views through dataset_rpc.
import { h, clear, notify } from "../dom";
import { activate, command, FIELD_KINDS, rpc, VIEW_MODES } from "./dataset-api";
import type { LibraryRef, Snapshot } from "./dataset-api";
import { VirtualGrid } from "./virtual-grid";
import { askAgentAbout, datasetRecordSource, datasetTableSource, offerSources } from "../agent/context-sources";
import { datasetSentence, exportCsv, importMenu, runImport, type ImportKind } from "./dataset-import";
import { groupRecords, NO_CHOICE, viewCsv, viewRecords, type ViewChoice } from "./dataset-view-model";
import "./datasets.css";

const CARD_LIMIT = 200;

const failureText = datasetSentence;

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
  private choice: ViewChoice = { ...NO_CHOICE };
  private readonly viewBar: HTMLElement;

  constructor() {
    this.picker = h("select", { id: "dataset-picker", class: "ds-select", "aria-label": "数据集", onchange: () => void this.open(this.picker.value) }) as HTMLSelectElement;
    this.tabs = h("nav", { id: "dataset-objects", class: "ds-tabs" });
    this.modes = h("div", { id: "dataset-modes", class: "ds-modes" });
    this.status = h("span", { id: "dataset-status", class: "ds-status" });
    this.grid = new VirtualGrid((edit) => void this.act({ type: "record.update", objectId: this.objectId, id: edit.record.id, values: { [edit.field.id]: edit.text } }));
    this.body = h("div", { id: "dataset-body", class: "ds-body" });
    this.viewBar = h("div", { id: "dataset-view-bar", class: "ds-view-bar" });
    this.element = h("section", { id: "datasets", class: "ds-layer", hidden: true },
      h("header", { class: "ds-bar" },
        h("strong", { class: "ds-title" }, "数据集"), this.picker,
        h("button", { id: "dataset-new", class: "btn btn-ghost", onclick: () => this.create() }, "新建"),
        this.modes,
        h("button", { id: "dataset-add-record", class: "btn btn-ghost", onclick: () => void this.addRecord() }, "添加记录"),
        h("button", { id: "dataset-add-field", class: "btn btn-ghost", onclick: () => this.askField() }, "添加字段"),
        importMenu((kind) => void this.importFrom(kind)),
        h("button", { id: "dataset-export", class: "btn btn-ghost", title: "把当前视图（筛选、排序后）导出为 CSV", onclick: () => void this.exportView() }, "导出 CSV"),
        h("button", { id: "dataset-ask-agent", class: "btn btn-ghost", title: "把当前数据表交给智能体作为上下文", onclick: () => this.askAgent() }, "问智能体"),
        this.status,
        h("button", { id: "dataset-close", class: "icon-btn", title: "关闭", onclick: () => this.hide() }, "×")),
      // The view's choices share the row of the object tabs, so the grid keeps its height.
      h("div", { class: "ds-subbar" }, this.tabs, this.viewBar), this.body);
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
    if (id !== this.datasetId) this.choice = { ...NO_CHOICE };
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

  // The dataset's tables, each as context the agent can be asked about.
  private tableSources(snapshot: Snapshot) {
    const name = this.picker.selectedOptions[0]?.textContent ?? "数据集";
    return snapshot.objects.map((o) => datasetTableSource(this.datasetId, name, o));
  }

  private askAgent(): void {
    const source = this.snapshot ? this.tableSources(this.snapshot).find((s) => s.publication.objectRef === this.objectId) : undefined;
    if (!source) return notify("请先打开一个数据表。", "info");
    this.hide();
    askAgentAbout(source);
  }

  // The open table's first records, each as context "@" can name.
  private recordSources(snapshot: Snapshot) {
    const object = snapshot.objects.find((o) => o.id === this.objectId);
    if (!object) return [];
    const title = (snapshot.fieldsByObject[object.id] ?? []).find((f) => f.title);
    return (snapshot.recordsByObject[object.id] ?? []).slice(0, 50).map((r, i) =>
      datasetRecordSource(this.datasetId, object.id, { id: r.id, title: `${object.name} · ${(title && r.values[title.id]) || `记录 ${i + 1}`}` }));
  }

  private apply(snapshot: Snapshot): void {
    this.snapshot = snapshot;
    offerSources(this.tableSources(snapshot));
    if (!snapshot.objects.some((o) => o.id === this.objectId)) this.objectId = snapshot.objects[0]?.id ?? "";
    offerSources(this.recordSources(snapshot));
    clear(this.tabs);
    for (const o of snapshot.objects) {
      this.tabs.append(h("button", { class: `ds-tab${o.id === this.objectId ? " active" : ""}`, "data-object-id": o.id, onclick: () => { this.objectId = o.id; this.choice = { ...NO_CHOICE }; this.apply(snapshot); } }, o.name));
    }
    const mode = String(snapshot.viewsByObject[this.objectId]?.mode ?? "table");
    clear(this.modes);
    for (const m of VIEW_MODES) {
      this.modes.append(h("button", { class: `btn btn-ghost ds-mode${m.mode === mode ? " active" : ""}`, "data-mode": m.mode, "aria-pressed": String(m.mode === mode), onclick: () => void this.act({ type: "view.patch", objectId: this.objectId, patch: { mode: m.mode } }) }, m.label));
    }
    if (!this.objectId) return this.renderEmpty();
    const fields = snapshot.fieldsByObject[this.objectId] ?? [];
    const all = snapshot.recordsByObject[this.objectId] ?? [];
    this.renderViewBar(fields);
    const groupField = fields.find((f) => f.id === this.choice.groupField);
    const groups = groupRecords(viewRecords(fields, all, this.choice), groupField);
    const records = groups.flatMap((g) => g.records);
    this.renderGroups(groups, !!groupField);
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

  // The filter, sort and group choices of the open object; they shape what
  // the grid shows and what the export writes.
  private renderViewBar(fields: { id: string; label: string; hidden?: boolean }[]): void {
    const shown = fields.filter((f) => !f.hidden);
    const options = (none: string, selected: string) => [h("option", { value: "" }, none), ...shown.map((f) => h("option", { value: f.id, selected: f.id === selected }, f.label))];
    const keep = document.activeElement?.id;
    const filter = h("input", { id: "dataset-filter", class: "ds-input", type: "search", placeholder: "筛选…", value: this.choice.filter, "aria-label": "筛选" }) as HTMLInputElement;
    filter.addEventListener("input", () => this.choose({ filter: filter.value }));
    const within = h("select", { id: "dataset-filter-field", class: "ds-select", "aria-label": "筛选的字段", onchange: () => this.choose({ filterField: within.value }) }, ...options("所有字段", this.choice.filterField)) as HTMLSelectElement;
    const sort = h("select", { id: "dataset-sort", class: "ds-select", "aria-label": "排序", onchange: () => this.choose({ sortField: sort.value }) }, ...options("不排序", this.choice.sortField)) as HTMLSelectElement;
    const direction = h("button", { id: "dataset-sort-direction", class: "btn btn-ghost", title: "切换升序或降序", "aria-pressed": String(this.choice.descending), disabled: !this.choice.sortField, onclick: () => this.choose({ descending: !this.choice.descending }) }, this.choice.descending ? "降序" : "升序");
    const group = h("select", { id: "dataset-group", class: "ds-select", "aria-label": "分组", onchange: () => this.choose({ groupField: group.value }) }, ...options("不分组", this.choice.groupField)) as HTMLSelectElement;
    clear(this.viewBar);
    this.viewBar.append(filter, within, h("span", { class: "muted" }, "排序"), sort, direction, h("span", { class: "muted" }, "分组"), group);
    if (keep === "dataset-filter") {
      filter.focus();
      filter.setSelectionRange(filter.value.length, filter.value.length);
    }
  }

  private choose(change: Partial<ViewChoice>): void {
    this.choice = { ...this.choice, ...change };
    if (this.snapshot) this.apply(this.snapshot);
  }

  private renderGroups(groups: { value: string; records: unknown[] }[], grouped: boolean): void {
    this.element.querySelector("#dataset-groups")?.remove();
    if (!grouped) return;
    this.viewBar.parentElement!.after(h("div", { id: "dataset-groups", class: "ds-groups" }, ...groups.map((g) => h("span", { class: "ds-group" }, `${g.value}（${g.records.length}）`))));
  }

  private shownRecords() {
    const snapshot = this.snapshot;
    if (!snapshot || !this.objectId) return null;
    const fields = snapshot.fieldsByObject[this.objectId] ?? [];
    const all = snapshot.recordsByObject[this.objectId] ?? [];
    const groups = groupRecords(viewRecords(fields, all, this.choice), fields.find((f) => f.id === this.choice.groupField));
    return { fields, records: groups.flatMap((g) => g.records) };
  }

  private async importFrom(kind: ImportKind): Promise<void> {
    this.status.textContent = "";
    try {
      await activate();
      const ref = await runImport(kind, (text) => (this.status.textContent = text));
      if (!ref) {
        this.status.textContent = "";
        return;
      }
      await this.show();
      await this.open(ref.id);
      this.status.textContent = kind === "managed" ? `已把“${ref.name}”加回数据集列表` : `已导入“${ref.name}”`;
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "导入没有完成");
    }
  }

  private async exportView(): Promise<void> {
    const shown = this.shownRecords();
    if (!shown) return notify("请先打开一个数据集中的表。", "error", "没有可以导出的内容");
    try {
      this.status.textContent = "正在导出…";
      const saved = await exportCsv(viewCsv(shown.fields, shown.records));
      this.status.textContent = saved ? `已导出 ${shown.records.length} 条记录` : "";
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "导出没有完成");
    }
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
