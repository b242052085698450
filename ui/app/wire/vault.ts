// What the vault, tree, trash, search and archive commands carry.
// Wire types sit below every other module of the page and import nothing of it.

export interface VaultEntry {
  recentId: string;
  displayName: string;
  displayLocation: string;
  availability: "ok" | "stale";
  lastOpenedAt: number;
  home: boolean;
}

export interface ObjectRef {
  stableId: string;
  revisionHint?: string | null;
}

export interface TreeNode {
  relPath: string;
  name: string;
  directory: boolean;
  byteSize?: number | null;
  modifiedMs?: number | null;
  symlink: boolean;
  objectRef?: ObjectRef | null;
}

export interface DocumentContent {
  relPath: string;
  text: string;
  hash: string;
  objectRef?: ObjectRef;
}

export interface WriteConflict {
  kind: string;
  recoverable: boolean;
  committed: boolean;
  beforeHash: string;
  currentHash: string;
  message: string;
}

export type WriteOutcome =
  | { outcome: "written"; relPath: string; afterHash: string; objectRef: ObjectRef }
  | { outcome: "conflict"; conflict: WriteConflict };

export interface NavigationOrder {
  version: number;
  revision: string;
  folders: Record<string, string[]>;
}

export interface MoveFolder {
  relPath: string;
  name: string;
  children: "present" | "empty" | "error";
  error: string | null;
}

export interface TrashEntry {
  trashId: string;
  relPath: string;
  deletedAt: number; // Unix seconds
  recoverable: boolean;
  directory: boolean;
}

export interface HighlightRange {
  target: "name" | "path" | "snippet";
  start: number;
  end: number;
}

export interface SearchMatch {
  matchKind: "file-name" | "path" | "content";
  snippet: string;
  line: number | null;
  column: number | null;
  highlight: HighlightRange;
}

export interface SearchDocument {
  objectRef: ObjectRef;
  relPath: string;
  parentPath: string;
  name: string;
  totalMatches: number;
  matches: SearchMatch[];
}

export interface SearchResponse {
  query: string;
  documents: SearchDocument[];
  indexedDocuments: number;
  matchedDocuments: number;
  indexState: string;
}

export interface ZipEntry {
  path: string;
  directory: boolean;
  size: number;
}

export interface Opened {
  sessionId: string;
  entries: ZipEntry[];
}

export interface SheetCell {
  rowIndex: number;
  colIndex: number;
  display: string;
  valueType: "number" | "string" | "boolean" | "date" | "error";
}

export interface Sheet {
  name: string;
  rowCount: number;
  colCount: number;
  truncated: boolean;
  cells: SheetCell[];
}

export interface Snapshot {
  stableId: string;
  markdown?: string | null;
  document: { values: Record<string, unknown> };
}
