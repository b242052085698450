// The knowledge workspace's notes as other areas reach them, declared
// apart from the workspace so those areas need not import it.
import type { SearchDocument, TreeNode } from "./wire/vault";

// What quick notes, the web clipper, the trash and the property filter reach
// of the knowledge workspace: the shown vault and its notes.
export interface NoteAccess {
  vault(): string | null;
  documents(): Promise<TreeNode[]>;
  // Files came or went: the walked file list is taken again when next asked.
  forgetFiles(): void;
  reloadTree(): Promise<void>;
  open(doc: SearchDocument): Promise<void>;
  openNote(stableId: string, relPath: string): Promise<void>;
}
