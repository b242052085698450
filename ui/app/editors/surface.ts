// What an editor surface (the board, a workbook's grid, a CSV table) offers
// the tab that hosts it: its element, its unsaved state, what a save sends,
// and the snapshot that a crash leaves behind.
import type { CellPatch } from "../wire/file-editors";

export type Candidate = { bytes: number[] } | { patches: CellPatch[] };

export interface Surface {
  readonly element: HTMLElement;
  dirty(): boolean;
  candidate(): Candidate;
  // The save of `candidate` was written.
  saved(candidate: Candidate): void;
  snapshot(): string;
  restore(snapshot: string): void;
  // The file as it is on disk now, edits dropped.
  reload(bytes: Uint8Array): Promise<void>;
  setReadOnly(readOnly: boolean): void;
  focus(): void;
  destroy(): void;
}

export interface SurfaceHost {
  changed(): void;
  // Opens a vault document by path (a note card).
  openPath(relPath: string, stableId: string | null): void;
  recentId: string;
}
