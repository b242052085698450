// The groups of the open dataset and their tables, as a tree beside the
// grid. Each change is one operation of the dataset's command; the tree is
// drawn again from the snapshot the command returns, so a refused change
// leaves it as it was.
import { clear, confirmDialog, dialog, h, promptDialog } from "../dom";
import { openMenu, type MenuItem } from "../context-menu";
import type { Snapshot } from "./dataset-api";

type Action = Record<string, unknown>;

export interface StructureHost {
  // Runs one operation; null when it was applied, else the sentence that says why not.
  run(action: Action, quiet?: boolean): Promise<string | null>;
  select(objectId: string): void;
  snapshot(): Snapshot | null;
}

interface TreeGroup {
  id: string;
  name: string;
}

interface TreeObject {
  id: string;
  name: string;
  groupId: string;
  hidden?: boolean;
  locked?: boolean;
}

// Objects whose group is gone, or that have none, are shown under this row.
export const UNGROUPED = "ungrouped";
const UNGROUPED_NAME = "未分组";
const TITLE_FIELD_LABEL = "名称";

export function treeGroups(snapshot: Snapshot): { group: TreeGroup; objects: TreeObject[]; pseudo: boolean }[] {
  const objects = snapshot.objects as TreeObject[];
  const ids = new Set(snapshot.groups.map((g) => g.id));
  const out = snapshot.groups.map((group) => ({ group, objects: objects.filter((o) => o.groupId === group.id), pseudo: false }));
  const loose = objects.filter((o) => !ids.has(o.groupId));
  if (loose.length) out.push({ group: { id: UNGROUPED, name: UNGROUPED_NAME }, objects: loose, pseudo: true });
  return out;
}

export class StructureTree {
  readonly element: HTMLElement;
  private readonly body: HTMLElement;

  constructor(private readonly host: StructureHost) {
    this.body = h("div", { id: "dataset-tree", class: "ds-tree", role: "tree", "aria-label": "分组和表" });
    this.element = h("section", { id: "dataset-structure", class: "ds-side-section" },
      h("div", { class: "ds-side-head" },
        h("strong", {}, "表"),
        h("button", { id: "dataset-add-object", class: "btn btn-ghost ds-side-btn", title: "在第一个分组中新建一张表", onclick: () => void this.addObject(this.firstGroup()) }, "新建表"),
        h("button", { id: "dataset-add-group", class: "btn btn-ghost ds-side-btn", onclick: () => void this.addGroup() }, "新建分组")),
      this.body);
  }

  render(snapshot: Snapshot | null, activeObjectId: string): void {
    clear(this.body);
    if (!snapshot) return;
    const rows = treeGroups(snapshot);
    rows.forEach(({ group, objects, pseudo }, gi) => {
      const more = this.moreButton(`分组“${group.name}”的更多操作`, () => this.groupMenu(group, gi, rows.length, pseudo));
      this.body.append(h("div", { class: "ds-tree-group", role: "treeitem", "aria-expanded": "true", "data-group-id": group.id },
        h("span", { class: "ds-tree-name" }, group.name), h("span", { class: "muted ds-tree-count" }, String(objects.length)), more));
      objects.forEach((o, oi) => {
        const active = o.id === activeObjectId;
        const row = h("div", {
          class: `ds-tree-object${active ? " active" : ""}${o.hidden ? " is-hidden" : ""}`,
          role: "treeitem", "aria-selected": String(active), "data-object-id": o.id, tabindex: "0",
        },
        h("span", { class: "ds-tree-name" }, o.name),
        o.locked ? h("span", { class: "ds-tree-mark muted", title: "受保护的表：不能重命名、移动或删除" }, "受保护") : null,
        o.hidden ? h("span", { class: "ds-tree-mark muted" }, "已隐藏") : null,
        this.moreButton(`表“${o.name}”的更多操作`, () => this.objectMenu(o, oi, objects.length, snapshot)));
        row.addEventListener("click", () => this.host.select(o.id));
        row.addEventListener("keydown", (e) => {
          if ((e as KeyboardEvent).key === "Enter") this.host.select(o.id);
        });
        this.body.append(row);
      });
    });
  }

  private moreButton(label: string, items: () => MenuItem[]): HTMLElement {
    const button = h("button", { class: "icon-btn ds-tree-more", title: "更多操作", "aria-label": label }, "⋯");
    button.addEventListener("click", (e) => {
      e.stopPropagation();
      const box = button.getBoundingClientRect();
      openMenu(items(), box.left, box.bottom);
    });
    return button;
  }

  private firstGroup(): string {
    return this.host.snapshot()?.groups[0]?.id ?? UNGROUPED;
  }

  private groupMenu(group: TreeGroup, index: number, count: number, pseudo: boolean): MenuItem[] {
    const items: MenuItem[] = [["add-object", "新建表…", () => void this.addObject(group.id)]];
    if (pseudo) return items;
    items.push(["rename", "重命名…", () => void this.rename("重命名分组", group.name, (name) => ({ type: "group.rename", id: group.id, name }))]);
    if (index > 0) items.push(["up", "上移", () => void this.host.run({ type: "group.move", id: group.id, direction: -1 })]);
    if (index < count - 1) items.push(["down", "下移", () => void this.host.run({ type: "group.move", id: group.id, direction: 1 })]);
    items.push(["remove", "删除分组…", () => void this.removeGroup(group), true]);
    return items;
  }

  private objectMenu(o: TreeObject, index: number, count: number, snapshot: Snapshot): MenuItem[] {
    const items: MenuItem[] = [
      ["rename", "重命名…", () => void this.rename("重命名表", o.name, (name) => ({ type: "object.rename", id: o.id, name }))],
      ["move", "移到分组…", () => void this.moveObject(o, snapshot)],
    ];
    if (index > 0) items.push(["up", "上移", () => void this.host.run({ type: "object.reorder", id: o.id, direction: -1 })]);
    if (index < count - 1) items.push(["down", "下移", () => void this.host.run({ type: "object.reorder", id: o.id, direction: 1 })]);
    items.push(o.hidden
      ? ["show", "显示", () => void this.host.run({ type: "object.hide", id: o.id, hidden: false })]
      : ["hide", "隐藏", () => void this.host.run({ type: "object.hide", id: o.id, hidden: true })]);
    items.push(["remove", "删除表…", () => void this.removeObject(o), true]);
    return items;
  }

  private async rename(title: string, current: string, action: (name: string) => Action): Promise<void> {
    await promptDialog(title, "名称", current, "重命名", { act: (name) => this.host.run(action(name), true) });
  }

  private async addGroup(): Promise<void> {
    await promptDialog("新建分组", "名称", "新分组", "创建", { act: (name) => this.host.run({ type: "group.add", name }, true) });
  }

  private async addObject(groupId: string): Promise<void> {
    const before = new Set(this.host.snapshot()?.objects.map((o) => o.id) ?? []);
    const done = await promptDialog("新建表", "名称", "新表", "创建", {
      act: (name) => this.host.run({ type: "object.add", groupId, name, titleFieldLabel: TITLE_FIELD_LABEL }, true),
    });
    const made = done ? this.host.snapshot()?.objects.find((o) => !before.has(o.id)) : undefined;
    if (made) this.host.select(made.id);
  }

  private async moveObject(o: TreeObject, snapshot: Snapshot): Promise<void> {
    const target = h("select", { id: "dataset-move-group", class: "ds-select", "aria-label": "目标分组" },
      ...snapshot.groups.map((g) => h("option", { value: g.id, selected: g.id === o.groupId }, g.name)),
      h("option", { value: UNGROUPED, selected: !snapshot.groups.some((g) => g.id === o.groupId) }, UNGROUPED_NAME)) as HTMLSelectElement;
    const problem = h("p", { class: "field-error", role: "alert", hidden: true });
    const d = dialog<string>(`移动“${o.name}”`, h("div", {}, h("label", { class: "field" }, h("span", {}, "移到分组"), target), problem),
      [{ label: "取消", value: "cancel" }, { label: "移动", value: "move", kind: "primary" }],
      {
        id: "dataset-move-dialog",
        accept: async () => {
          const failure = await this.host.run({ type: "object.move", id: o.id, groupId: target.value }, true);
          if (failure === null) return true;
          problem.textContent = failure;
          problem.hidden = false;
          return false;
        },
      });
    await d.done;
  }

  private async removeGroup(group: TreeGroup): Promise<void> {
    const ok = await confirmDialog("删除分组", `删除分组“${group.name}”？其中的表不会删除，会移到“${UNGROUPED_NAME}”分组。`, "删除", true);
    if (ok) await this.host.run({ type: "group.remove", id: group.id });
  }

  private async removeObject(o: TreeObject): Promise<void> {
    const ok = await confirmDialog("删除表", `删除表“${o.name}”以及它的全部字段和记录？删除后无法撤销。`, "删除", true);
    if (ok) await this.host.run({ type: "object.remove", id: o.id });
  }
}
