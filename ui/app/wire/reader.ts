// What the reader's commands carry: PDF selections, annotations, the
// reading queue, clip history and the reader's file actions.

export interface ReadingQueueEntry {
  stableId: string;
  title: string;
  displayPath: string;
  pinned: boolean;
  inRecent: boolean;
  lastOpenedAt: number;
  lastPage: number;
  scrollOffset: number;
  zoom: number;
  pageCount: number;
  availability: string;
}

export interface AnnotationRecord {
  annotationId: string;
  stableId: string;
  revision: number;
  status: string;
  author: string;
  createdAt: string;
  body: string;
  selectedText: string;
  anchorJson: string;
  repliesJson: string;
  resolutionJson: string | null;
  mark: string;
  styleJson: string;
  updatedAt?: number;
}

// A save sends the record's own members back with the revision it was read at.
export interface AnnotationSaveCommand
  extends Pick<AnnotationRecord, "annotationId" | "stableId" | "status" | "author" | "createdAt" | "body" | "selectedText" | "anchorJson" | "repliesJson" | "mark" | "styleJson"> {
  expectedRevision: number;
  resolutionJson?: string | null;
  operationId: string;
}

export interface AnnotationDeleteCommand {
  annotationId: string;
  stableId: string;
  expectedRevision: number;
  operationId: string;
}

export interface PropertyField {
  key: string;
  label: string;
  kind: string;
  readOnly: boolean;
  disabled: boolean;
}

export interface PropertySnapshot {
  stableId: string;
  manifestRevision: number;
  sourceHash: string;
  fileName: string;
  document: { values?: Record<string, unknown> };
  fields: PropertyField[];
}

export interface ReaderPdfSelection {
  sessionId: string;
  stableId: string;
  title: string;
  displayPath: string;
  byteSize: number;
  modifiedMs: number;
  revisionHint: string;
  tabraRevisionHint?: string;
  intentItemId: string;
  receivedAt: number;
  origin: string;
}

export interface DrainResult {
  status: "success" | "error";
  selection: ReaderPdfSelection | null;
  errorCode: string | null;
  displayName: string;
}

export interface ClipHistoryState {
  stableId: string;
  pinned: boolean;
  inRecent: boolean;
  visitedAt: number;
  lastPage: number;
  scrollOffset: number;
  zoom: number;
}

export interface ReaderFileRef {
  stableId: string;
  revisionHint: string;
  sessionId?: string | null;
}

export interface ReaderFileMetadata {
  stableId: string;
  title: string;
  displayPath: string;
  revisionHint: string;
}

export type FileAction = "open" | "reveal" | "copy-absolute" | "copy-relative" | "rename";

// The prompt after a file was opened with the program from outside.
export interface PromptOffer {
  promptId: string;
  typeKey: string;
}
