// The dataset surface: a layer over the workspace with the library and the
// open dataset's groups and tables down the side, one object of it as a
// virtualised grid (or as cards in the kanban and gallery views), and every
// change sent through dataset_rpc as one operation, the last one undoable.
import { h, clear, notify } from "../dom";
import { activate, command, FIELD_KINDS, OPTION_KINDS, rpc, snapshot as readSnapshot, VIEW_MODES } from "./dataset-api";
import { lastTimings } from "./snapshot-channel";
import type { Snapshot } from "./dataset-api";
import type { LibraryRef } from "../wire/datasets";
import { VirtualGrid } from "./virtual-grid";
import { RecordActions } from "./record-actions";
import { valueSentence } from "./cells/value-errors";
import type { CellField } from "./cells/cell-values";
import { exportCsv, importMenu, runImport, type ImportKind } from "./dataset-import";
import { askAgentAbout, datasetRecordSource, datasetTableSource, offerSources } from "../agent/context-sources";
import { groupRecords, NO_CHOICE, viewCsv, viewRecords, type ViewChoice } from "./dataset-view-model";
import { LibrarySidebar } from "./library-sidebar";
import { StructureTree } from "./structure-tree";
import { cardFieldsButton, decorateHeader, hiddenFieldsButton, keepHeaderFocus, type HeaderContext } from "./field-header";
import { arrangedFields, viewMode } from "./view-settings";
import { UndoSlot } from "./undo";
import { structureSentence } from "./dataset-messages";
import "./datasets.css";

const CARD_LIMIT = 200;

const failureText = (error: unknown) => structureSentence(error) ?? valueSentence(error);

export class DatasetsPanel {
  readonly element: HTMLElement;
  private readonly library: LibrarySidebar;
  private readonly tree: StructureTree;
  private readonly undo = new UndoSlot();
  private readonly undoButton: HTMLButtonElement;
  private readonly tabs: HTMLElement;
  private readonly modes: HTMLElement;
  private readonly body: HTMLElement;
  private readonly status: HTMLElement;
  private readonly grid: VirtualGrid;
  private readonly records: RecordActions;
  private datasetId = "";
  private objectId = "";
  private snapshot: Snapshot | null = null;
  private choice: ViewChoice = { ...NO_CHOICE };
  private readonly viewBar: HTMLElement;

  constructor() {
    this.library = new LibrarySidebar({
      open: (id) => this.open(id),
      reload: (id) => this.show(id),
      registerFile: () => this.importFrom("managed"),
      sentence: failureText,
    });
    this.tree = new StructureTree({
      run: (action, quiet) => this.run(action, quiet),
      select: (id) => this.selectObject(id),
      snapshot: () => this.snapshot,
    });
    this.undoButton = h("button", { id: "dataset-undo", class: "btn btn-ghost", disabled: true, title: "没有可以撤销的操作（Ctrl+Z）", onclick: () => void this.undoLast() }, "撤销") as HTMLButtonElement;
    this.undo.onChange(() => {
      const step = this.undo.current;
      this.undoButton.disabled = !step;
      this.undoButton.title = step ? `${step.label}（Ctrl+Z）` : "没有可以撤销的操作（Ctrl+Z）";
    });
    this.tabs = h("nav", { id: "dataset-objects", class: "ds-tabs" });
    this.modes = h("div", { id: "dataset-modes", class: "ds-modes" });
    this.status = h("span", { id: "dataset-status", class: "ds-status" });
    const host = {
      snapshot: () => this.snapshot,
      datasetId: () => this.datasetId,
      objectId: () => this.objectId,
      act: (action: Record<string, unknown>) => this.act(action),
      refuse: (sentence: string) => notify(sentence, "error", "操作未完成"),
    };
    this.grid = new VirtualGrid({
      host,
      edit: (record, field, value) => this.act({ type: "record.update", objectId: this.objectId, id: record.id, values: { [field.id]: value } }),
      selectionChanged: (ids) => this.records.update(ids),
    });
    this.records = new RecordActions(host, this.grid, () => (this.snapshot?.fieldsByObject[this.objectId] ?? []) as CellField[]);
    this.body = h("div", { id: "dataset-body", class: "ds-body" });
    this.viewBar = h("div", { id: "dataset-view-bar", class: "ds-view-bar" });
    this.element = h("section", { id: "datasets", class: "ds-layer", hidden: true },
      h("header", { class: "ds-bar" },
        h("strong", { class: "ds-title" }, "数据集"),
        this.undoButton,
        this.modes,
        h("button", { id: "dataset-add-record", class: "btn btn-ghost", onclick: () => void this.addRecord() }, "添加记录"),
        h("button", { id: "dataset-add-field", class: "btn btn-ghost", onclick: () => this.askField() }, "添加字段"),
        importMenu((kind) => void this.importFrom(kind)),
        h("button", { id: "dataset-export", class: "btn btn-ghost", title: "把当前视图（筛选、排序后）导出为 CSV", onclick: () => void this.exportView() }, "导出 CSV"),
        h("button", { id: "dataset-ask-agent", class: "btn btn-ghost", title: "把当前数据表交给智能体作为上下文", onclick: () => this.askAgent() }, "问智能体"),
        this.status,
        h("button", { id: "dataset-close", class: "icon-btn", title: "关闭", onclick: () => this.hide() }, "×")),
      h("div", { class: "ds-main" },
        h("aside", { class: "ds-side" }, this.library.element, this.tree.element),
        h("div", { class: "ds-work" },
          // The view's choices share the row of the object tabs, so the grid keeps its height.
          h("div", { class: "ds-subbar" }, this.tabs, this.viewBar), this.records.element, this.body)));
    // On the document: a redrawn tree or grid may have taken the focused element with it.
    document.addEventListener("keydown", (e) => {
      if (!this.element.hidden) this.onKey(e);
    });
  }

  async show(openId?: string): Promise<void> {
    this.element.hidden = false;
    try {
      await activate();
      const list = await rpc<LibraryRef[]>({ method: "list" });
      const wanted = list.find((r) => r.id === (openId ?? this.datasetId)) ?? list[0];
      this.library.render(list, wanted?.id ?? "");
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
    if (id !== this.datasetId) {
      this.choice = { ...NO_CHOICE };
      this.undo.clear();
    }
    this.datasetId = id;
    const snapshot = await readSnapshot(id);
    this.library.render((snapshot as Snapshot & { datasets?: LibraryRef[] }).datasets ?? [], id);
    this.apply(snapshot);
  }

  private selectObject(id: string): void {
    this.objectId = id;
    this.choice = { ...NO_CHOICE };
    if (this.snapshot) this.apply(this.snapshot);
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

  private async addRecord(): Promise<void> {
    if (!this.objectId) return;
    const id = crypto.randomUUID();
    if (await this.act({ type: "record.add", objectId: this.objectId, id, values: {}, position: "end" })) this.grid.focusRecord(id);
  }

  private askField(): void {
    if (!this.objectId) return;
    const label = h("input", { id: "dataset-field-label", class: "ds-input", placeholder: "字段名称" }) as HTMLInputElement;
    const kind = h("select", { id: "dataset-field-kind", class: "ds-select" }) as HTMLSelectElement;
    for (const k of FIELD_KINDS) kind.append(h("option", { value: k.kind }, k.label));
    // A choice field starts with its options; a relation names the table it links to.
    const options = h("input", { id: "dataset-field-options", class: "ds-input", placeholder: "选项，用逗号分隔", hidden: true }) as HTMLInputElement;
    const target = h("select", { id: "dataset-field-target", class: "ds-select", "aria-label": "关联到", hidden: true }) as HTMLSelectElement;
    const objects = this.snapshot?.objects ?? [];
    for (const o of objects) target.append(h("option", { value: o.id }, `关联到“${o.name}”`));
    const other = objects.find((o) => o.id !== this.objectId);
    if (other) target.value = other.id;
    kind.addEventListener("change", () => {
      options.hidden = !OPTION_KINDS.has(kind.value);
      target.hidden = kind.value !== "relation";
    });
    this.inlineForm("dataset-field-form", [label, kind, options, target], "添加", () => {
      const action: Record<string, unknown> = { type: "field.add", objectId: this.objectId, kind: kind.value, label: label.value };
      if (OPTION_KINDS.has(kind.value)) {
        action.options = options.value.split(/[,，、]/).map((o) => o.trim()).filter((o) => o).map((o) => ({ label: o }));
      }
      if (kind.value === "relation") {
        const own = objects.find((o) => o.id === this.objectId)?.name ?? "关联";
        action.relation = { targetObjectId: target.value, multiple: true, inverseMultiple: true, inverseLabel: own };
      }
      void this.act(action);
    });
  }


  // One operation; the screen is drawn again from its snapshot, and a
  // refusal changes nothing on it but the sentence that says why.
  private async act(action: Record<string, unknown>): Promise<boolean> {
    return (await this.run(action)) === null;
  }

  // The one path of every change: the operation, the snapshot it returns
  // drawn, and the way back kept. A refusal leaves the screen as it was and
  // gives its sentence (shown here unless the caller shows it itself).
  private async run(action: Record<string, unknown>, quiet = false): Promise<string | null> {
    this.status.textContent = "保存中…";
    const before = this.snapshot;
    try {
      const after = await command(this.datasetId, action);
      const started = performance.now();
      this.undo.record(action, before, after);
      this.apply(after);
      if (lastTimings) {
        // Where an answer's time went, for the benchmark.
        const d = this.element.dataset;
        d.lastFetchMs = lastTimings.fetchMs.toFixed(1);
        d.lastReadMs = lastTimings.readMs.toFixed(1);
        d.lastApplyMs = (lastTimings.applyMs + performance.now() - started).toFixed(1);
      }
      this.status.textContent = "已保存";
      return null;
    } catch (error) {
      this.status.textContent = "未保存";
      const sentence = failureText(error);
      if (!quiet) notify(sentence, "error", "操作未完成");
      return sentence;
    }
  }

  private async undoLast(): Promise<void> {
    const step = this.undo.take();
    if (!step) return;
    for (const action of step.actions) {
      const failure = await this.run("expectedRevision" in action ? { ...action, expectedRevision: this.snapshot?.revision ?? 0 } : action, true);
      if (failure !== null) {
        this.undo.clear();
        notify(failure, "error", "无法撤销");
        return;
      }
    }
    // What the undo itself did is not offered for undoing.
    this.undo.clear();
    this.status.textContent = `已${step.label}`;
  }

  // Ctrl+Z undoes the last change, except while typing, where it belongs to the text.
  private onKey(e: KeyboardEvent): void {
    if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== "z") return;
    const target = e.target as HTMLElement | null;
    if (target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))) return;
    if (document.querySelector(".backdrop")) return;
    e.preventDefault();
    void this.undoLast();
  }

  // The dataset's tables, each as context the agent can be asked about.
  private tableSources(snapshot: Snapshot) {
    const name = this.library.nameOf(this.datasetId) ?? "数据集";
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
    const shownObjects = (snapshot.objects as { id: string; name: string; hidden?: boolean }[]).filter((o) => !o.hidden);
    if (!snapshot.objects.some((o) => o.id === this.objectId)) this.objectId = (shownObjects[0] ?? snapshot.objects[0])?.id ?? "";
    offerSources(this.recordSources(snapshot));
    this.tree.render(snapshot, this.objectId);
    clear(this.tabs);
    for (const o of shownObjects) {
      this.tabs.append(h("button", { class: `ds-tab${o.id === this.objectId ? " active" : ""}`, "data-object-id": o.id, onclick: () => { this.objectId = o.id; this.choice = { ...NO_CHOICE }; this.apply(snapshot); } }, o.name));
    }
    const view = snapshot.viewsByObject[this.objectId];
    const mode = viewMode(view);
    clear(this.modes);
    for (const m of VIEW_MODES) {
      this.modes.append(h("button", { class: `btn btn-ghost ds-mode${m.mode === mode ? " active" : ""}`, "data-mode": m.mode, "aria-pressed": String(m.mode === mode), onclick: () => void this.act({ type: "view.patch", objectId: this.objectId, patch: { mode: m.mode } }) }, m.label));
    }
    if (!this.objectId) return this.renderEmpty();
    const header: HeaderContext = { objectId: this.objectId, mode, view, arranged: arrangedFields(snapshot.fieldsByObject[this.objectId] ?? [], view, mode) };
    const fields = header.arranged;
    const all = snapshot.recordsByObject[this.objectId] ?? [];
    this.renderViewBar(fields);
    const fieldHost = { run: (action: Record<string, unknown>, quiet?: boolean) => this.run(action, quiet) };
    const hiddenFields = mode === "table" ? hiddenFieldsButton(header, fieldHost) : cardFieldsButton(header, fieldHost);
    if (hiddenFields) this.viewBar.append(hiddenFields);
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
      const refocus = keepHeaderFocus(this.grid.element);
      this.grid.setData(fields, records);
      decorateHeader(this.grid.element, header, fieldHost);
      refocus();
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
    if (!this.snapshot || !this.datasetId || this.element.querySelector(".ds-lib-item") === null) {
      this.snapshot = null;
      this.datasetId = "";
      this.objectId = "";
      this.tree.render(null, "");
      clear(this.tabs);
      clear(this.modes);
      clear(this.viewBar);
      this.body.append(h("div", { class: "ds-empty" }, this.library.firstUse()));
      return;
    }
    this.body.append(h("div", { class: "ds-empty" }, "这个数据集还没有表。", h("button", { class: "btn btn-ghost", onclick: () => this.tree.element.querySelector<HTMLButtonElement>("#dataset-add-object")?.click() }, "新建表")));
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
