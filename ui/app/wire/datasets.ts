// What the dataset import and library commands carry.

export interface LibraryRef {
  id: string;
  name: string;
}

export interface ExternalTable {
  name: string;
  label: string;
  rowCount: number;
  columns: { name: string; supported: boolean; reason: string | null }[];
}

export interface ExternalPreview {
  fileName: string;
  token: string;
  name: string;
  tables: ExternalTable[];
}

export type SourceSelection = { kind: "table"; name: string; bytes: number[] } | { kind: "sqlite"; preview: ExternalPreview };

// A dataset's whole state as the engine answers it.

export interface DatasetField {
  id: string;
  label: string;
  kind: string;
  title?: boolean;
  hidden?: boolean;
}

export interface DatasetRecord {
  id: string;
  rawValues: Record<string, unknown>;
  values: Record<string, string>;
}

export interface DatasetObject {
  id: string;
  name: string;
  groupId: string;
  role?: string | null;
}

export interface DatasetView {
  mode?: string;
  [key: string]: unknown;
}

export interface Snapshot {
  groups: { id: string; name: string }[];
  objects: DatasetObject[];
  fieldsByObject: Record<string, DatasetField[]>;
  recordsByObject: Record<string, DatasetRecord[]>;
  viewsByObject: Record<string, DatasetView>;
  revision: number;
}
