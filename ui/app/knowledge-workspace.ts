// The knowledge workspace as the shell (app.ts) composes it: the owners of
// each area's state (state owners: tabs.ts) and the steps one area starts in
// another. Each area declares the part it uses beside its code and takes
// only that; this is their sum, so the shell is checked to offer them all.
import type { CrossVaultHost } from "./cross-vault";
import type { DraftKeeperHost } from "./draft-keeper";
import type { KeyValueStore } from "./drafts";
import type { DropHost } from "./drag-drop";
import type { EditorPaneHost } from "./editor-pane";
import type { EditorSession } from "./editor-session";
import type { FileEditorHost } from "./editors/host";
import type { FileTree } from "./file-tree";
import type { LinkRewriteHost } from "./link-rewrite";
import type { PendingMovesHost } from "./moves/pending-moves";
import type { LinkHost } from "./panels/links";
import type { ReaderHost } from "./reader/reader-workspace";
import type { RevisionHost } from "./revision-mode";
import type { SearchBox, SearchHost } from "./search-panel";
import type { Columns, Shell } from "./shell/workspaces";
import type { RightPanel } from "./shell/right-panel";
import type { TabStrip } from "./tabs";
import type { TreeViewHost } from "./tree-view";
import type { VaultListHost } from "./vault-list";
import type { VaultSession } from "./vault-session";
import type { WatchHost } from "./watch";
import type { WindowSession } from "./window-session";
import type { NoteAccess } from "./note-access";

export interface KnowledgeWorkspace
  extends TreeViewHost,
    DropHost,
    EditorPaneHost,
    DraftKeeperHost,
    RevisionHost,
    FileEditorHost,
    VaultListHost,
    SearchHost,
    WatchHost,
    LinkRewriteHost,
    CrossVaultHost,
    PendingMovesHost,
    ReaderHost {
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
  readonly windowSession: WindowSession;
}

