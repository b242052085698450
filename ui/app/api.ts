// Typed wrappers of the vault, trash, navigation and search commands.
import { call } from "./bridge";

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

export interface VaultChange {
  changeKind: "created" | "modified" | "removed";
  observedHash: string | null;
  recentId: string;
  relPath: string;
}

export const api = {
  resolveHome: () => call<{ state: string; vault: VaultEntry }>("knowledge_resolve_home_vault"),
  confirmHome: (disposition: "accept-proposal" | "create-fresh" | "pick") =>
    call<{ vault: VaultEntry; created: boolean } | null>("knowledge_confirm_home_vault", { disposition }),
  initialVault: () => call<{ vault: VaultEntry; documentPath: string } | null>("knowledge_initial_vault"),
  listRecent: () => call<VaultEntry[]>("knowledge_list_recent_vaults"),
  pickVault: () => call<VaultEntry | null>("knowledge_pick_vault"),
  renameVault: (recentId: string, displayName: string) =>
    call<VaultEntry | null>("knowledge_rename_recent_vault", { recentId, displayName }),
  forgetVault: (recentId: string) => call<null>("knowledge_forget_vault", { recentId }),

  list: (recentId: string, subPath: string) =>
    call<TreeNode[]>("knowledge_vault_list", { recentId, subPath: subPath === "" ? null : subPath }),
  setShowHidden: (recentId: string, showHidden: boolean) =>
    call<{ recentId: string; showHidden: boolean }>("knowledge_vault_set_show_hidden", { recentId, showHidden }),
  moveFolders: (recentId: string, subPath: string, excludeSubtree: string | null) =>
    call<MoveFolder[]>("knowledge_vault_list_move_folders", {
      recentId,
      subPath: subPath === "" ? null : subPath,
      excludeSubtree,
    }),
  read: (recentId: string, stableId: string) => call<DocumentContent>("knowledge_vault_read", { recentId, stableId }),
  write: (recentId: string, stableId: string, text: string, beforeHash: string) =>
    call<WriteOutcome>("knowledge_vault_write", { recentId, stableId, text, beforeHash }),
  create: (recentId: string, relPath: string, text: string) =>
    call<{ relPath: string; objectRef: ObjectRef; hash: string }>("knowledge_vault_create", {
      command: { recentId, relPath, text, exclusive: true },
    }),
  createFolder: (recentId: string, parentPath: string, name: string) =>
    call<{ relPath: string }>("knowledge_vault_create_folder", {
      command: { recentId, parentPath: parentPath === "" ? null : parentPath, name },
    }),
  rename: (recentId: string, node: TreeNode, newName: string) =>
    call<{ relPath: string; previousRelPath: string }>("knowledge_vault_rename", {
      command: node.objectRef
        ? { stableId: node.objectRef.stableId, recentId, newName }
        : { recentId, relPath: node.relPath, newName },
    }),
  move: (recentId: string, node: TreeNode, destinationPath: string) =>
    call<{ relPath: string; previousRelPath: string }>("knowledge_vault_move", {
      command: node.objectRef
        ? { stableId: node.objectRef.stableId, recentId, destinationPath }
        : { recentId, relPath: node.relPath, destinationPath },
    }),
  duplicate: (recentId: string, node: TreeNode) =>
    call<{ relPath: string }>("knowledge_vault_duplicate", {
      command: node.objectRef ? { stableId: node.objectRef.stableId, recentId } : { recentId, relPath: node.relPath },
    }),
  remove: (recentId: string, node: TreeNode) =>
    call<{ relPath: string; trashId: string }>("knowledge_vault_remove", {
      command: node.objectRef ? { stableId: node.objectRef.stableId, recentId } : { recentId, relPath: node.relPath },
    }),

  listTrash: (recentId: string) => call<TrashEntry[]>("knowledge_vault_list_trash", { recentId }),
  readTrash: (recentId: string, trashId: string) =>
    call<{ bytes: number[]; [key: string]: unknown }>("knowledge_vault_read_trash", { recentId, trashId }),
  restore: (recentId: string, trashId: string) =>
    call<{ outcome: string; relPath: string }>("knowledge_vault_restore", { recentId, trashId }),
  purge: (recentId: string, trashId: string, force: boolean) =>
    call<{ outcome: string }>("knowledge_vault_purge", { recentId, trashId, force }),

  readOrder: (recentId: string) => call<NavigationOrder>("knowledge_vault_read_navigation_order", { recentId }),
  writeOrder: (recentId: string, folder: string, children: string[], expectedRevision: string) =>
    call<NavigationOrder>("knowledge_vault_write_navigation_order", { recentId, folder, children, expectedRevision }),

  watchStart: (recentId: string) => call<null>("knowledge_vault_watch_start", { recentId }),
  watchStop: (recentId: string) => call<boolean>("knowledge_vault_watch_stop", { recentId }),
  reconcile: (recentId: string) => call<unknown>("knowledge_vault_reconcile", { recentId }),
  search: (recentId: string, query: string, limit = 50, lane = "sidebar") =>
    call<SearchResponse | null>("knowledge_search", { recentId, query, limit, lane }),
};
