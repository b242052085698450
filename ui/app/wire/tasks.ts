// What the document task, conversion and verifier commands carry.

export interface ConversionJob {
  bytes: string;
  format: "html" | "docx";
}

export interface SaveReceipt {
  operationId: string;
  status: string;
  displayName: string;
  outputStableId: string | null;
  outputRevisionHint?: string | null;
}

export interface RevisionPersistence {
  disposition: string;
  documentId: string;
  receipt: SaveReceipt;
  selection?: unknown;
}

export interface TaskRecord {
  taskId: string;
  jobId: string | null;
  state: string;
  sourceCurrent?: boolean;
}

export interface InspectReply {
  format?: string;
  byteSize?: number;
  visualVerifier?: string;
}

export interface ConversionResult {
  status: "saved" | "cancelled";
  path?: string;
  bytes?: number;
  warnings: unknown;
}

export interface CraftReceipt {
  readerId: string;
  recentId: string;
  relPath: string;
}

export interface CraftFile {
  name: string;
  bytes: number[];
}

export interface TaskEvent {
  sequence: number;
  kind: string;
  jobId?: string;
  payload?: Record<string, unknown>;
}

export interface TaskEventsReply {
  taskId: string;
  state: string;
  events: TaskEvent[];
}

export interface Consent {
  consentId: string;
  title: string;
  sessionId: string;
}

export interface SaveStatusReply {
  receipt: SaveReceipt | null;
  status: string;
}

export interface Facts {
  pages: number;
  overflowCount: number;
  emptyPageCount: number;
  invalidGeometry: boolean;
  textLength: number;
}

export interface SourceMeasurement extends Facts {
  textKey: string;
  sourceDigest: string;
}

export interface VerifierJob {
  action: "verify" | "probe";
  measurementSide?: "source" | "candidate";
  source?: string;
  candidate?: string;
  sourceMeasurement?: SourceMeasurement;
}
