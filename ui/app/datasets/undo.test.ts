import { describe, expect, it } from "vitest";
import type { Snapshot } from "./dataset-api";
import { inverseOf } from "./undo";
import { arrangedFields, gridTemplate, movedOrder } from "./view-settings";
import { optionsFrom } from "./field-header";

function snapshot(over: Partial<Snapshot> = {}): Snapshot {
  return {
    groups: [{ id: "g1", name: "工作表" }, { id: "g2", name: "归档" }],
    objects: [
      { id: "o1", name: "项目", groupId: "g1", hidden: false, icon: "table" } as Snapshot["objects"][number],
      { id: "o2", name: "任务", groupId: "g1" },
    ],
    fieldsByObject: {
      o1: [
        { id: "title", label: "名称", kind: "text", title: true },
        { id: "qty", label: "数量", kind: "number" },
        { id: "files", label: "附件", kind: "file" },
        { id: "note", label: "备注", kind: "text" },
      ],
    },
    recordsByObject: { o1: [{ id: "r1", rawValues: { title: "甲", qty: 2 }, values: { title: "甲", qty: "2" } }] },
    viewsByObject: { o1: { mode: "table", columnSettings: { table: { order: ["qty"], visibility: { note: false }, widths: { title: 200 } } } } },
    revision: 7,
    ...over,
  };
}

describe("inverseOf", () => {
  const before = snapshot();
  const cases: [string, Record<string, unknown>, Snapshot, Record<string, unknown>[] | null][] = [
    ["a new group is removed", { type: "group.add", name: "新" }, snapshot({ groups: [...before.groups, { id: "g3", name: "新" }] }), [{ type: "group.remove", id: "g3" }]],
    ["a renamed group gets its name back", { type: "group.rename", id: "g2", name: "旧" }, before, [{ type: "group.rename", id: "g2", name: "归档" }]],
    ["a group moved down moves up", { type: "group.move", id: "g1", direction: 1 }, snapshot({ groups: [before.groups[1]!, before.groups[0]!] }), [{ type: "group.move", id: "g1", direction: -1 }]],
    ["a group that did not move has nothing to undo", { type: "group.move", id: "g1", direction: -1 }, before, null],
    ["a renamed table keeps its icon", { type: "object.rename", id: "o1", name: "项目二" }, before, [{ type: "object.rename", id: "o1", name: "项目", icon: "table" }]],
    ["a moved table goes back to its group", { type: "object.move", id: "o2", groupId: "g2" }, before, [{ type: "object.move", id: "o2", groupId: "g1" }]],
    ["a hidden table is shown", { type: "object.hide", id: "o1", hidden: true }, before, [{ type: "object.hide", id: "o1", hidden: false }]],
    ["a hidden field is shown in the same mode", { type: "field.hide", objectId: "o1", id: "qty", hidden: true, mode: "table" }, before, [{ type: "field.hide", objectId: "o1", id: "qty", mode: "table", hidden: false }]],
    ["a field shown again is hidden again", { type: "field.hide", objectId: "o1", id: "note", hidden: false }, before, [{ type: "field.hide", objectId: "o1", id: "note", mode: "table", hidden: true }]],
    ["an update restores only the keys it changed", { type: "field.update", objectId: "o1", id: "qty", description: "件" }, before, [{ type: "field.update", objectId: "o1", id: "qty", description: null }]],
    ["a record edit restores the old value and null for a new one", { type: "record.update", objectId: "o1", id: "r1", values: { qty: 3, note: "x" } }, before, [{ type: "record.update", objectId: "o1", id: "r1", values: { qty: 2, note: null } }]],
    ["an attachment edit cannot be undone", { type: "record.update", objectId: "o1", id: "r1", values: { files: [] } }, before, null],
    ["an order change restores the old order", { type: "view.patch", objectId: "o1", patch: { columnSettings: { table: { order: ["note", "qty"] } } } }, before, [{ type: "view.patch", objectId: "o1", patch: { columnSettings: { table: { order: ["qty"] } } } }]],
    ["a first width cannot be taken back", { type: "view.patch", objectId: "o1", patch: { columnSettings: { table: { widths: { qty: 90 } } } } }, before, null],
    ["a width goes back to the saved one", { type: "view.patch", objectId: "o1", patch: { columnSettings: { table: { widths: { title: 300 } } } } }, before, [{ type: "view.patch", objectId: "o1", patch: { columnSettings: { table: { widths: { title: 200 } } } } }]],
    ["a link is unlinked at the revision it made", { type: "relation.link", fieldId: "f", recordId: "r1", targetRecordId: "r2", expectedRevision: 7 }, snapshot({ revision: 8 }), [{ type: "relation.unlink", fieldId: "f", recordId: "r1", targetRecordId: "r2", expectedRevision: 8 }]],
    ["a removal is not offered", { type: "object.remove", id: "o2" }, before, null],
  ];
  it.each(cases)("%s", (_, action, after, expected) => {
    const step = inverseOf(action, before, after);
    expect(step?.actions ?? null).toEqual(expected);
  });

  it("a new record is removed and a batch is undone record by record", () => {
    const after = snapshot({ recordsByObject: { o1: [{ id: "r0", rawValues: {}, values: {} }, ...before.recordsByObject.o1!] } });
    expect(inverseOf({ type: "record.add", objectId: "o1", values: {} }, before, after)?.actions).toEqual([{ type: "record.remove", objectId: "o1", ids: ["r0"] }]);
    expect(inverseOf({ type: "record.batch", objectId: "o1", ids: ["r1", "gone"], values: { qty: 1 } }, before, before)).toBeNull();
    expect(inverseOf({ type: "record.batch", objectId: "o1", ids: ["r1"], values: { qty: 1 } }, before, before)?.label).toBe("撤销批量编辑记录");
  });
});

describe("view columns", () => {
  const fields = snapshot().fieldsByObject.o1!;
  const view = snapshot().viewsByObject.o1;

  it("orders by the view, then the rest in field order, hiding what the view hides", () => {
    const arranged = arrangedFields(fields, view, "table");
    expect(arranged.map((f) => f.id)).toEqual(["qty", "title", "files", "note"]);
    expect(arranged.filter((f) => f.hidden).map((f) => f.id)).toEqual(["note"]);
    // Another mode keeps its own settings.
    expect(arrangedFields(fields, view, "kanban").map((f) => f.id)).toEqual(["title", "qty", "files", "note"]);
  });

  it("moves a field past its shown neighbour and not beyond the ends", () => {
    const arranged = arrangedFields(fields, view, "table");
    expect(movedOrder(arranged, "files", 1)).toBeNull();
    expect(movedOrder(arranged, "qty", -1)).toBeNull();
    expect(movedOrder(arranged, "files", -1)).toEqual(["qty", "files", "title", "note"]);
  });

  it("lays out saved widths within their bounds", () => {
    expect(gridTemplate(fields.slice(0, 2), { title: 5000 })).toBe("56px 1200px minmax(140px, 1fr)");
  });

  it("keeps the value of an option whose label stays", () => {
    expect(optionsFrom("高\n 低 \n\n高", [{ value: "h", label: "高" }, { value: "m", label: "中" }])).toEqual([{ value: "h", label: "高" }, { label: "低" }]);
  });
});
