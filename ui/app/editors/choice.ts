// Which editor a vault file gets and what else it may be opened with. A
// file's managed editor follows its extension (canvas, xlsx, csv); the other
// choices are the views that read the same bytes without owning them.
import type { EditorKind } from "../wire/file-editors";

// The editor that owns a file, by the text after its last dot (the whole
// name when it has none), compared without ASCII case.
export function managedEditor(name: string): EditorKind | null {
  const base = name.slice(name.lastIndexOf("/") + 1);
  const ext = base.slice(base.lastIndexOf(".") + 1).toLowerCase();
  if (ext === "canvas") return "canvas";
  if (ext === "xlsx" || ext === "csv") return "sheet";
  return null;
}

// The surface a sheet session draws: a workbook's grid or a CSV table.
export type Surface = "canvas" | "workbook" | "table";

export interface OpenChoice {
  id: string;
  label: string;
  surface: Surface;
  access: "readWrite" | "read";
}

export function surfaceOf(name: string): Surface | null {
  const kind = managedEditor(name);
  if (kind === "canvas") return "canvas";
  if (kind === "sheet") return name.toLowerCase().endsWith(".xlsx") ? "workbook" : "table";
  return null;
}

const LABELS: Record<Surface, string> = { canvas: "白板编辑器", workbook: "表格编辑器", table: "CSV 表格" };

// The editor first, then the same editor without the right to save.
export function openChoices(name: string): OpenChoice[] {
  const surface = surfaceOf(name);
  if (!surface) return [];
  return [
    { id: `${surface}-edit`, label: LABELS[surface], surface, access: "readWrite" },
    { id: `${surface}-read`, label: `${LABELS[surface]}（只读）`, surface, access: "read" },
  ];
}

// The model id a session is opened with: one per surface, so the runtime
// can tell the board from the grids.
export function modelIdOf(surface: Surface): string {
  return `ostrel.${surface}.v1`;
}

export function isEditorFile(relPath: string): boolean {
  return surfaceOf(relPath) !== null;
}
