// Typed wrappers of the vault, trash, navigation and search commands.
import { commands } from "./commands";
import type { TreeNode } from "./wire/vault";

export interface VaultChange {
  changeKind: "created" | "modified" | "removed";
  observedHash: string | null;
  recentId: string;
  relPath: string;
}

export const api = {
  resolveHome: () => commands.knowledge_resolve_home_vault(),
  confirmHome: (disposition: "accept-proposal" | "create-fresh" | "pick") =>
    commands.knowledge_confirm_home_vault({ disposition }),
  initialVault: () => commands.knowledge_initial_vault(),
  helpCenterListed: () => commands.knowledge_help_center_listed(),
  addHelpCenter: () => commands.knowledge_add_help_center(),
  listRecent: () => commands.knowledge_list_recent_vaults(),
  pickVault: () => commands.knowledge_pick_vault(),
  renameVault: (recentId: string, displayName: string) =>
    commands.knowledge_rename_recent_vault({ recentId, displayName }),
  forgetVault: (recentId: string) => commands.knowledge_forget_vault({ recentId }),

  list: (recentId: string, subPath: string) =>
    commands.knowledge_vault_list({ recentId, subPath: subPath === "" ? null : subPath }),
  setShowHidden: (recentId: string, showHidden: boolean) =>
    commands.knowledge_vault_set_show_hidden({ recentId, showHidden }),
  moveFolders: (recentId: string, subPath: string, excludeSubtree: string | null) =>
    commands.knowledge_vault_list_move_folders({
      recentId,
      subPath: subPath === "" ? null : subPath,
      excludeSubtree,
    }),
  read: (recentId: string, stableId: string) => commands.knowledge_vault_read({ recentId, stableId }),
  write: (recentId: string, stableId: string, text: string, beforeHash: string) =>
    commands.knowledge_vault_write({ recentId, stableId, text, beforeHash }),
  create: (recentId: string, relPath: string, text: string) =>
    commands.knowledge_vault_create({
      command: { recentId, relPath, text, exclusive: true },
    }),
  createFolder: (recentId: string, parentPath: string, name: string) =>
    commands.knowledge_vault_create_folder({
      command: { recentId, parentPath: parentPath === "" ? null : parentPath, name },
    }),
  rename: (recentId: string, node: TreeNode, newName: string) =>
    commands.knowledge_vault_rename({
      command: node.objectRef
        ? { stableId: node.objectRef.stableId, recentId, newName }
        : { recentId, relPath: node.relPath, newName },
    }),
  move: (recentId: string, node: TreeNode, destinationPath: string) =>
    commands.knowledge_vault_move({
      command: node.objectRef
        ? { stableId: node.objectRef.stableId, recentId, destinationPath }
        : { recentId, relPath: node.relPath, destinationPath },
    }),
  duplicate: (recentId: string, node: TreeNode) =>
    commands.knowledge_vault_duplicate({
      command: node.objectRef ? { stableId: node.objectRef.stableId, recentId } : { recentId, relPath: node.relPath },
    }),
  remove: (recentId: string, node: TreeNode) =>
    commands.knowledge_vault_remove({
      command: node.objectRef ? { stableId: node.objectRef.stableId, recentId } : { recentId, relPath: node.relPath },
    }),

  listTrash: (recentId: string) => commands.knowledge_vault_list_trash({ recentId }),
  readTrash: (recentId: string, trashId: string) =>
    commands.knowledge_vault_read_trash({ recentId, trashId }),
  restore: (recentId: string, trashId: string) =>
    commands.knowledge_vault_restore({ recentId, trashId }),
  purge: (recentId: string, trashId: string, force: boolean) =>
    commands.knowledge_vault_purge({ recentId, trashId, force }),

  readOrder: (recentId: string) => commands.knowledge_vault_read_navigation_order({ recentId }),
  writeOrder: (recentId: string, folder: string, children: string[], expectedRevision: string) =>
    commands.knowledge_vault_write_navigation_order({ recentId, folder, children, expectedRevision }),

  watchStart: (recentId: string) => commands.knowledge_vault_watch_start({ recentId }),
  watchStop: (recentId: string) => commands.knowledge_vault_watch_stop({ recentId }),
  reconcile: (recentId: string) => commands.knowledge_vault_reconcile({ recentId }),
  search: (recentId: string, query: string, limit = 50, lane = "sidebar") =>
    commands.knowledge_search({ recentId, query, limit, lane }),
};
