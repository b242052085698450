// What the index extraction commands carry.

export interface ExtractionJob {
  relPath: string;
  stableId: string;
  sourceHash: string;
  bytes: number[];
}

export interface IndexIssue {
  relPath: string;
  state: string;
  message: string;
}

export type SearchLocation =
  | { kind: "text"; line: number; column: number }
  | { kind: "pdf"; page: number; quote: string; occurrence: number }
  | { kind: "csv"; row: number; column: number; quote: string; occurrence: number }
  | { kind: "xlsx"; sheet: string; address: string; quote: string; occurrence: number }
  | { kind: "pptx"; slide: number; block: number; quote: string; occurrence: number }
  | { kind: "docx"; paragraph: number | null; table: number | null; row: number | null; cell: number | null; quote: string; occurrence: number };

export interface Segment {
  text: string;
  location: SearchLocation;
}

export interface ExtractionResult {
  segments: Segment[];
  warnings: string[];
  error: string | null;
}

// A job as the core hands it out: which file, at which content.
export interface JobHead {
  relPath: string;
  stableId: string;
  sourceHash: string;
}
