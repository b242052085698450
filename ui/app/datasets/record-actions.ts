// What can be done to the selected records: copy them, remove them (after
// asking), or give one field the same value in all of them ("record.batch").
// Each is one operation of the dataset per step; the bar shows while rows
// are selected.
import { clear, confirmDialog, h } from "../dom";
import type { CellHost } from "./cells/cell-editors";
import { BATCH_LIMIT, choicesOf, duplicateValues, editorKind, inputHint, valueFromText, type CellField } from "./cells/cell-values";
import type { VirtualGrid } from "./virtual-grid";

// The kinds a batch edit can write: one value typed or chosen once.
const BATCH_KINDS = new Set(["text", "number", "percent", "date", "tags", "choice", "multi", "toggle"]);

export class RecordActions {
  readonly element: HTMLElement;
  private readonly count: HTMLElement;
  private readonly form: HTMLElement;

  constructor(private readonly host: CellHost, private readonly grid: VirtualGrid, private readonly fields: () => CellField[]) {
    this.count = h("span", { id: "dataset-selected-count", class: "ds-selected-count" });
    this.form = h("div", { id: "dataset-batch-form", class: "ds-batch", hidden: true });
    this.element = h("div", { id: "dataset-record-actions", class: "ds-record-actions", hidden: true },
      this.count,
      h("button", { id: "dataset-batch-edit", class: "btn btn-ghost", onclick: () => this.openBatch() }, "批量修改…"),
      h("button", { id: "dataset-duplicate", class: "btn btn-ghost", onclick: () => void this.duplicate() }, "复制"),
      h("button", { id: "dataset-remove-records", class: "btn btn-ghost ds-danger", onclick: () => void this.remove() }, "删除"),
      h("button", { id: "dataset-clear-selection", class: "btn btn-ghost", onclick: () => grid.clearSelection() }, "取消选择"),
      this.form);
  }

  // Called by the grid whenever its selection changes.
  update(ids: string[]): void {
    this.element.hidden = ids.length === 0;
    this.count.textContent = `已选 ${ids.length} 条`;
    if (!ids.length) this.form.hidden = true;
  }

  private async duplicate(): Promise<void> {
    const ids = this.grid.selectedIds;
    const snapshot = this.host.snapshot();
    if (!snapshot) return;
    const records = snapshot.recordsByObject[this.host.objectId()] ?? [];
    let last = "";
    for (const id of ids) {
      const record = records.find((r) => r.id === id);
      if (!record) continue;
      const copy = crypto.randomUUID();
      const ok = await this.host.act({ type: "record.add", objectId: this.host.objectId(), id: copy, values: duplicateValues(this.fields(), record), position: "end" });
      if (!ok) break;
      last = copy;
    }
    if (!last) return;
    this.grid.clearSelection();
    this.grid.focusRecord(last);
  }

  private async remove(): Promise<void> {
    const ids = this.grid.selectedIds;
    if (!ids.length) return;
    const sure = await confirmDialog("删除记录", `要删除选中的 ${ids.length} 条记录吗？删除后不能撤销。`, "删除", true);
    if (!sure) return;
    if (await this.host.act({ type: "record.remove", objectId: this.host.objectId(), ids })) this.grid.clearSelection();
  }

  private openBatch(): void {
    const ids = this.grid.selectedIds;
    if (ids.length > BATCH_LIMIT) return this.host.refuse(`一次最多批量修改 ${BATCH_LIMIT} 条记录，现在选了 ${ids.length} 条。请少选一些后再试。`);
    const fields = this.fields().filter((f) => BATCH_KINDS.has(editorKind(f)));
    if (!fields.length) return this.host.refuse("这个表没有可以批量修改的列。可以逐格编辑，或先添加一列。");
    clear(this.form);
    this.form.hidden = false;
    const pick = h("select", { id: "dataset-batch-field", class: "ds-select", "aria-label": "要修改的列" }, ...fields.map((f) => h("option", { value: f.id }, f.label))) as HTMLSelectElement;
    const slot = h("span", { class: "ds-batch-value" });
    let read: () => unknown = () => null;
    const build = () => {
      const field = fields.find((f) => f.id === pick.value)!;
      clear(slot);
      const kind = editorKind(field);
      if (kind === "choice" || kind === "toggle") {
        const choices = kind === "toggle" ? [{ label: "勾选", value: "true" }, { label: "不勾选", value: "false" }] : choicesOf(field);
        const select = h("select", { id: "dataset-batch-value", class: "ds-select", "aria-label": "新的值" }, h("option", { value: "" }, "（清空）"), ...choices.map((o) => h("option", { value: o.value }, o.label))) as HTMLSelectElement;
        slot.append(select);
        read = () => (select.value === "" ? null : kind === "toggle" ? select.value === "true" : select.value);
      } else if (kind === "multi") {
        const boxes = choicesOf(field).map((o) => [h("input", { type: "checkbox", value: o.value }) as HTMLInputElement, o] as const);
        for (const [box, o] of boxes) slot.append(h("label", { class: "dsc-check" }, box, o.label));
        read = () => boxes.filter(([b]) => b.checked).map(([, o]) => o.value);
      } else {
        const input = h("input", { id: "dataset-batch-value", class: "ds-input", placeholder: inputHint(field) || "新的值（留空表示清空）", "aria-label": "新的值" }) as HTMLInputElement;
        slot.append(input);
        read = () => valueFromText(field, input.value);
      }
    };
    pick.addEventListener("change", build);
    build();
    const apply = async () => {
      const chosen = this.grid.selectedIds;
      const ok = await this.host.act({ type: "record.batch", objectId: this.host.objectId(), ids: chosen, values: { [pick.value]: read() } });
      if (ok) this.form.hidden = true;
    };
    this.form.append(h("span", { class: "muted" }, `把 ${ids.length} 条记录的`), pick, h("span", { class: "muted" }, "改为"), slot,
      h("button", { id: "dataset-batch-apply", class: "btn btn-primary", onclick: () => void apply() }, "应用"),
      h("button", { class: "btn btn-ghost", onclick: () => (this.form.hidden = true) }, "取消"));
    pick.focus();
  }
}
