// The knowledge workspace as its areas receive it: the owners the shell
// (app.ts) composes, each keeping the state of one area (state owners:
// tabs.ts). Areas take these, or the part they use, never the shell itself.
import type { SearchDocument, TreeNode } from "./api";
import type { KeyValueStore } from "./drafts";
import type { EditorSession } from "./editor-session";
import type { FileTree } from "./file-tree";
import type { LinkHost } from "./panels/links";
import type { SearchBox } from "./search-panel";
import type { Columns } from "./shell/layout";
import type { Shell } from "./shell/navbar";
import type { RightPanel } from "./shell/right-panel";
import type { TabStrip } from "./tabs";
import type { VaultSession } from "./vault-session";

export interface KnowledgeWorkspace {
  readonly root: HTMLElement;
  readonly storage: KeyValueStore | null;
  readonly vaults: VaultSession;
  readonly tree: FileTree;
  readonly tabs: TabStrip;
  readonly session: EditorSession;
  readonly search: SearchBox;
  readonly panel: RightPanel;
  readonly columns: Columns;
  readonly shell: Shell;
  readonly links: LinkHost;
  readonly notes: NoteAccess;
  // After an edit: the outline follows the text, a moment later.
  readonly noteEdited: () => void;
  // A note's tree entry, its folder listed first when needed.
  nodeAt(relPath: string): Promise<TreeNode | undefined>;
}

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
