// Undo of the last change: each operation whose effect another operation
// can reverse is answered by that operation, worked out from the snapshots
// before and after it. Removals lose what they removed (records' values,
// a field's column, a group's place), so they are not offered; neither is
// anything the engine fills in by itself (attachment bytes, relation sides).
import type { DatasetField, Snapshot } from "./dataset-api";
import { arrangedFields, modeSettings, viewMode } from "./view-settings";

type Action = Record<string, unknown>;

export interface UndoStep {
  label: string;
  actions: Action[];
}

const LABELS: Record<string, string> = {
  "group.add": "新建分组",
  "group.rename": "重命名分组",
  "group.move": "移动分组",
  "object.add": "新建表",
  "object.rename": "重命名表",
  "object.move": "把表移到其他分组",
  "object.hide": "隐藏或显示表",
  "object.reorder": "移动表",
  "field.add": "添加字段",
  "field.rename": "重命名字段",
  "field.update": "编辑字段",
  "field.hide": "隐藏或显示字段",
  "view.patch": "更改视图",
  "record.add": "添加记录",
  "record.update": "编辑记录",
  "record.batch": "批量编辑记录",
  "relation.link": "关联记录",
  "relation.unlink": "取消关联",
};

// The definition keys of a field that an update may change and undo can restore.
const DEFINITION_KEYS = ["description", "placeholder", "required", "defaultValue", "options", "properties"] as const;

// Values undo cannot put back as they were: links live outside the record,
// attachments lose their bytes once nothing refers to them, system values
// are the engine's.
const NOT_RESTORABLE = new Set(["relation", "file", "image", "id", "auto-number", "created-time", "modified-time", "created-by", "modified-by"]);

interface Named {
  id: string;
  name: string;
  groupId?: string;
  hidden?: boolean;
  icon?: string | null;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function newId(before: { id: string }[], after: { id: string }[]): string | null {
  const known = new Set(before.map((x) => x.id));
  return after.find((x) => !known.has(x.id))?.id ?? null;
}

function stepBack(list: { id: string }[], after: { id: string }[], id: string, direction: unknown): number | null {
  const was = list.findIndex((x) => x.id === id);
  const now = after.findIndex((x) => x.id === id);
  if (was < 0 || now < 0 || was === now || (direction !== 1 && direction !== -1)) return null;
  return -direction;
}

function fieldsOf(s: Snapshot, objectId: string): DatasetField[] {
  return s.fieldsByObject[objectId] ?? [];
}

function recordValues(before: Snapshot, action: Action, id: string): Action | null {
  const objectId = str(action.objectId);
  const values = action.values;
  if (!values || typeof values !== "object") return null;
  const record = (before.recordsByObject[objectId] ?? []).find((r) => r.id === id);
  if (!record) return null;
  const fields = fieldsOf(before, objectId);
  const old: Record<string, unknown> = {};
  for (const key of Object.keys(values)) {
    const field = fields.find((f) => f.id === key);
    if (!field || NOT_RESTORABLE.has(field.kind) || (field as { readOnly?: boolean }).readOnly) return null;
    old[key] = record.rawValues[key] ?? null;
  }
  return { type: "record.update", objectId, id, values: old };
}

function viewBack(before: Snapshot, action: Action): Action | null {
  const objectId = str(action.objectId);
  const patch = action.patch as Record<string, unknown> | undefined;
  if (!patch || typeof patch !== "object") return null;
  const view = before.viewsByObject[objectId] ?? {};
  const back: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(patch)) {
    if (key !== "columnSettings") {
      back[key] = view[key] ?? null;
      continue;
    }
    const modes: Record<string, unknown> = {};
    for (const [mode, entry] of Object.entries((value ?? {}) as Record<string, Record<string, unknown>>)) {
      const old = modeSettings(view, mode);
      const out: Record<string, unknown> = {};
      if ("order" in entry) out.order = old.order.length ? old.order : arrangedFields(fieldsOf(before, objectId), view, mode).map((f) => f.id);
      if (entry.visibility && typeof entry.visibility === "object") {
        out.visibility = Object.fromEntries(Object.keys(entry.visibility).map((id) => [id, old.visibility[id] ?? true]));
      }
      if (entry.widths && typeof entry.widths === "object") {
        // A width set where none was cannot be taken back to "none".
        const ids = Object.keys(entry.widths);
        if (ids.some((id) => old.widths[id] === undefined)) return null;
        out.widths = Object.fromEntries(ids.map((id) => [id, old.widths[id]]));
      }
      modes[mode] = out;
    }
    back.columnSettings = modes;
  }
  return { type: "view.patch", objectId, patch: back };
}

function fieldUpdateBack(before: Snapshot, action: Action): Action | null {
  const objectId = str(action.objectId);
  const field = fieldsOf(before, objectId).find((f) => f.id === action.id) as (DatasetField & Record<string, unknown>) | undefined;
  if (!field || field.kind === "relation") return null;
  const back: Action = { type: "field.update", objectId, id: field.id };
  for (const key of DEFINITION_KEYS) if (key in action) back[key] = field[key] ?? null;
  return back;
}

function inverseActions(action: Action, before: Snapshot, after: Snapshot): Action[] | null {
  const id = str(action.id);
  const objectId = str(action.objectId);
  const groups = before.groups as Named[];
  const objects = before.objects as Named[];
  switch (action.type) {
    case "group.add": {
      const made = newId(before.groups, after.groups);
      return made ? [{ type: "group.remove", id: made }] : null;
    }
    case "group.rename": {
      const old = groups.find((g) => g.id === id);
      return old ? [{ type: "group.rename", id, name: old.name }] : null;
    }
    case "group.move": {
      const direction = stepBack(before.groups, after.groups, id, action.direction);
      return direction ? [{ type: "group.move", id, direction }] : null;
    }
    case "object.add": {
      const made = newId(before.objects, after.objects);
      return made ? [{ type: "object.remove", id: made }] : null;
    }
    case "object.rename": {
      const old = objects.find((o) => o.id === id);
      if (!old) return null;
      return [{ type: "object.rename", id, name: old.name, ...(typeof old.icon === "string" ? { icon: old.icon } : {}) }];
    }
    case "object.move": {
      const old = objects.find((o) => o.id === id);
      return old ? [{ type: "object.move", id, groupId: old.groupId || "ungrouped" }] : null;
    }
    case "object.hide": {
      const old = objects.find((o) => o.id === id);
      return old ? [{ type: "object.hide", id, hidden: !!old.hidden }] : null;
    }
    case "object.reorder": {
      const direction = stepBack(before.objects, after.objects, id, action.direction);
      return direction ? [{ type: "object.reorder", id, direction }] : null;
    }
    case "field.add": {
      const made = newId(fieldsOf(before, objectId), fieldsOf(after, objectId));
      const field = fieldsOf(after, objectId).find((f) => f.id === made);
      // A relation field has a partner on the other object; removing one side is refused while linked.
      return made && field?.kind !== "relation" ? [{ type: "field.remove", objectId, id: made }] : null;
    }
    case "field.rename": {
      const old = fieldsOf(before, objectId).find((f) => f.id === id);
      return old ? [{ type: "field.rename", objectId, id, label: old.label }] : null;
    }
    case "field.update": {
      const back = fieldUpdateBack(before, action);
      return back ? [back] : null;
    }
    case "field.hide": {
      const view = before.viewsByObject[objectId];
      const mode = typeof action.mode === "string" ? action.mode : viewMode(view);
      const shown = modeSettings(view, mode).visibility[id] !== false;
      return [{ type: "field.hide", objectId, id, mode, hidden: !shown }];
    }
    case "view.patch": {
      const back = viewBack(before, action);
      return back ? [back] : null;
    }
    case "record.add": {
      const made = newId(before.recordsByObject[objectId] ?? [], after.recordsByObject[objectId] ?? []);
      return made ? [{ type: "record.remove", objectId, ids: [made] }] : null;
    }
    case "record.update": {
      const back = recordValues(before, action, id);
      return back ? [back] : null;
    }
    case "record.batch": {
      const ids = Array.isArray(action.ids) ? action.ids.filter((x): x is string => typeof x === "string") : [];
      const backs = ids.map((r) => recordValues(before, action, r));
      return backs.length && backs.every((b) => b) ? (backs as Action[]) : null;
    }
    case "relation.link":
    case "relation.unlink":
      return [{ ...action, type: action.type === "relation.link" ? "relation.unlink" : "relation.link", expectedRevision: after.revision }];
    default:
      return null;
  }
}

export function inverseOf(action: Action, before: Snapshot, after: Snapshot): UndoStep | null {
  const actions = inverseActions(action, before, after);
  const what = LABELS[str(action.type)];
  return actions && what ? { label: `撤销${what}`, actions } : null;
}

// The one step that can be undone now: every change replaces it, and an
// operation that cannot be reversed leaves nothing to undo.
export class UndoSlot {
  private step: UndoStep | null = null;
  private readonly listeners: (() => void)[] = [];

  get current(): UndoStep | null {
    return this.step;
  }

  record(action: Action, before: Snapshot | null, after: Snapshot): void {
    this.step = before ? inverseOf(action, before, after) : null;
    this.changed();
  }

  take(): UndoStep | null {
    const step = this.step;
    this.step = null;
    this.changed();
    return step;
  }

  clear(): void {
    this.step = null;
    this.changed();
  }

  onChange(run: () => void): void {
    this.listeners.push(run);
  }

  private changed(): void {
    for (const run of this.listeners) run();
  }
}
