// The column settings an object's view keeps per display mode: which fields
// are shown, in which order, and how wide each column is. The stored view
// is the truth; these helpers read it and build the patches that change it.
import type { DatasetField, DatasetView } from "./dataset-api";

export const MIN_WIDTH = 64;
export const MAX_WIDTH = 1200;
export const WIDTH_STEP = 20;
export const INDEX_COLUMN = "56px";
const FLEXIBLE = "minmax(140px, 1fr)";

export interface ModeSettings {
  visibility: Record<string, boolean>;
  order: string[];
  widths: Record<string, number>;
}

function record<T>(value: unknown, keep: (v: unknown) => v is T): Record<string, T> {
  const out: Record<string, T> = {};
  if (value && typeof value === "object" && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) if (keep(v)) out[k] = v;
  }
  return out;
}

const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function viewMode(view: DatasetView | undefined): string {
  return typeof view?.mode === "string" ? view.mode : "table";
}

export function modeSettings(view: DatasetView | undefined, mode: string): ModeSettings {
  const all = view?.columnSettings;
  const entry = all && typeof all === "object" ? (all as Record<string, unknown>)[mode] : undefined;
  const e = (entry && typeof entry === "object" ? entry : {}) as Record<string, unknown>;
  return {
    visibility: record(e.visibility, isBool),
    order: Array.isArray(e.order) ? e.order.filter((x): x is string => typeof x === "string") : [],
    widths: record(e.widths, isNumber),
  };
}

export function isShown(field: DatasetField, settings: ModeSettings): boolean {
  return !field.hidden && settings.visibility[field.id] !== false;
}

// The object's fields in the view's order (fields the order does not name
// follow in their own order), each marked hidden where the view hides it.
export function arrangedFields(fields: DatasetField[], view: DatasetView | undefined, mode: string): DatasetField[] {
  const settings = modeSettings(view, mode);
  const byId = new Map(fields.map((f) => [f.id, f]));
  const listed = settings.order.map((id) => byId.get(id)).filter((f): f is DatasetField => !!f);
  const seen = new Set(listed.map((f) => f.id));
  const ordered = [...listed, ...fields.filter((f) => !seen.has(f.id))];
  return ordered.map((f) => (isShown(f, settings) ? f : { ...f, hidden: true }));
}

// The whole order after moving one field a step among the shown fields;
// null when it cannot move that way.
export function movedOrder(arranged: DatasetField[], fieldId: string, direction: 1 | -1): string[] | null {
  const shown = arranged.filter((f) => !f.hidden);
  const at = shown.findIndex((f) => f.id === fieldId);
  const target = at + direction;
  if (at < 0 || target < 0 || target >= shown.length) return null;
  const ids = arranged.map((f) => f.id);
  const from = ids.indexOf(fieldId);
  const to = ids.indexOf(shown[target]!.id);
  ids.splice(from, 1);
  ids.splice(to, 0, fieldId);
  return ids;
}

export function clampWidth(width: number): number {
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(width)));
}

// The grid's column template: the row number, then each shown field at its
// saved width or sharing the space left.
export function gridTemplate(shown: DatasetField[], widths: Record<string, number>): string {
  return [INDEX_COLUMN, ...shown.map((f) => (widths[f.id] ? `${clampWidth(widths[f.id]!)}px` : FLEXIBLE))].join(" ");
}

export function orderPatch(objectId: string, mode: string, order: string[]): Record<string, unknown> {
  return { type: "view.patch", objectId, patch: { columnSettings: { [mode]: { order } } } };
}

export function widthPatch(objectId: string, mode: string, fieldId: string, width: number): Record<string, unknown> {
  return { type: "view.patch", objectId, patch: { columnSettings: { [mode]: { widths: { [fieldId]: clampWidth(width) } } } } };
}
