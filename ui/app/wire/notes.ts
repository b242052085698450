// What the note panels' commands carry: properties, versions and drafts,
// and media brought into a note.

export type PropertyField = FieldDefinition;

export interface PropertySnapshot {
  manifestRevision: number;
  sourceHash: string;
  fileName: string;
  format: string;
  byteSize: number;
  modifiedMs: number;
  markdown?: string | null;
  document: Presentation & { values: Record<string, unknown>; overrides: string[]; audit?: { createdAt?: number; updatedAt?: number; createdBy?: string; updatedBy?: string } };
  fields: PropertyField[];
  profiles: { id: string; label: string; fields: string[] }[];
}

// A field of the vault's property manifest, and how a note presents its fields.
export interface FieldDefinition {
  id: string;
  key: string;
  label: string;
  kind: string;
  layer: string;
  readOnly: boolean;
  multi: boolean;
  options: string[];
  disabled: boolean;
}

export interface Presentation {
  hidden: string[];
  shown: string[];
  pinned: string[];
  order: string[];
  summaryHidden: boolean;
}

// The seven changes a note's properties take, each one patch of the core.
export type PropertyAction =
  | { action: "setValue"; key: string; value: unknown }
  | { action: "restoreExtracted"; key: string }
  | { action: "createField"; field: FieldDefinition }
  | { action: "disableField"; key: string; disabled: boolean }
  | { action: "present"; hidden: string[]; shown: string[]; pinned: string[]; order: string[] | null; summaryHidden: boolean }
  | { action: "typeProfile"; id: string; fields: string[] }
  | { action: "import"; fields: FieldDefinition[]; values: Record<string, unknown>; unknownFrontmatter: Record<string, unknown> };

export interface DocumentVersion {
  versionId: string;
  createdMs: number;
  hash: string;
  byteSize: number;
  source: string;
  pinned: boolean;
}

// A revision draft as the store keeps it: the text the edit started from,
// the edited text, the hash of the note's bytes it was based on.
export interface RevisionDraftState {
  version: number;
  mode: string;
  baseline: string;
  draft: string;
  baseHash: string;
  reviewedBaseline?: string;
  revisionAnchors?: unknown[];
}

export interface RevisionDraftReceipt {
  state: RevisionDraftState;
  token: string;
}

export interface ImportedImage {
  relPath: string;
  byteSize: number;
}

export interface MediaReceipt {
  leaseId: string;
  mimeType: string;
  byteSize: number;
}
