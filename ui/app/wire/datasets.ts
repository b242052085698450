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
