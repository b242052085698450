// What the file editors' commands carry (canvas, workbook, CSV table).
import type { ObjectRef, WriteConflict } from "./vault";

export interface BinaryContent {
  objectRef: ObjectRef;
  relPath: string;
  bytes: number[];
  byteSize: number | null;
  modifiedMs: number | null;
  revisionHint?: string | null;
}

export interface FileEditorOpened {
  sessionRef: string;
  tupleDigest: string;
  contentHash: string;
  document: BinaryContent;
}

export interface RecoveryReceipt {
  recoveryRef: string;
  state: { version: number; editorId: EditorKind; baseHash: string; snapshot: string };
}

export interface SaveInput {
  sessionRef: string;
  operationId: string;
  beforeHash: string;
  bytes: number[] | null;
  patches: CellPatch[] | null;
  versionId: string | null;
}

// What a save answers: the write's outcome, or the store's refusal of it.
export type SaveAnswer =
  | { outcome: "written"; afterHash: string; relPath?: string; objectRef?: ObjectRef }
  | { outcome: "conflict"; conflict: WriteConflict }
  | { error: { code: string; message: string; path?: string } };

export interface CatalogRow {
  relPath: string;
  name: string;
  frontmatter: string | null;
  inlineTags: string[];
}

export interface CatalogProjection {
  documents: CatalogRow[];
  scannedDocuments: number;
  unreadableDocuments: number;
  truncated: boolean;
}

export interface ObservedTarget {
  relPath: string;
  objectRef: ObjectRef;
  sourceHash: string;
}

export interface ReferenceReceipt {
  reference: CanvasReference;
  objectRef: ObjectRef;
  relPath: string;
}

export interface CreateReceipt {
  relPath: string;
  objectRef: ObjectRef;
  hash?: string;
}

export interface CanvasReference {
  id: string;
  kind: "file" | "note" | "canvas";
  title: string;
  uri: string | null;
  source: "vault";
}

export type EditorKind = "canvas" | "sheet";

export interface TableLayout {
  tableKey: string;
  columnWidths: Record<string, number>;
  columnWraps?: Record<string, boolean>;
  columnOverflowModes?: Record<string, "wrap" | "truncate">;
  rowHeights?: Record<string, number>;
}

export interface TableLayoutSnapshot {
  version: number;
  tables: TableLayout[];
}

export interface FormatColor {
  rgb: string | null;
  theme: number | null;
  auto: boolean | null;
}

export interface FormatBorderSide {
  style: string;
  color: FormatColor | null;
}

// What a format edit changes; a member left null stays as the cell has it.
export interface CellFormatPatch {
  font: { name: string | null; size: number | null; bold: boolean | null; italic: boolean | null; strike: boolean | null; underline: string | null; color: FormatColor | null } | null;
  fill: FormatColor | null;
  borders: { top: FormatBorderSide | null; bottom: FormatBorderSide | null; left: FormatBorderSide | null; right: FormatBorderSide | null; diagonal: FormatBorderSide | null; diagonalUp: boolean | null; diagonalDown: boolean | null } | null;
  alignment: { horizontal: string | null; vertical: string | null; wrapText: boolean | null; textRotation: number | null } | null;
  numberFormat: string | null;
}

export type FontFlags = { bold: boolean | null; italic: boolean | null; strike: boolean | null };

// The cell types a cell can be given; others are refused by the package writer.
export const CELL_TYPES = ["n", "s", "b", "d", "inlineStr"] as const;

export type CellType = (typeof CELL_TYPES)[number];

export type CellPatch =
  | { op: "set_row_height"; sheet: number; ref: string; heightPt: number; customHeight: boolean }
  | { op: "set_column_width"; sheet: number; ref: string; width: number }
  | { op: "set_cell_format"; sheet: number; ref: string; format: CellFormatPatch }
  | { op: "set_font"; sheet: number; ref: string; font: FontFlags }
  | { op: "set_horizontal_align"; sheet: number; ref: string; horizontal: string }
  | { op: "clear_contents"; sheet: number; ref: string }
  | { op: "insert_sheet"; sheet: number; name: string; copyFrom: number | null }
  | { op: "set_value"; sheet: number; ref: string; value: number | string | boolean }
  | { op: "set_string"; sheet: number; ref: string; text: string }
  | { op: "set_formula"; sheet: number; ref: string; formula: string; cache: string }
  | { op: "set_style"; sheet: number; ref: string; styleIndex: number }
  | { op: "set_type"; sheet: number; ref: string; type: CellType };
