/*
 * Puts one staged file in place through checks, renames and directory syncs. The present file is
 * compared with the stamps and before-image kept in the change, which decide whether the work is
 * done, can go on, or must stop with a recovery error. Nothing is renamed until the staged file
 * has been verified too.
 */
#include "contexts/knowledge-base/moves/move_publish.hpp"

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/identity_persistence.hpp"

namespace ostrel::kb::cross_vault_move::io {

StoreResult<std::string> aside_path(const Change& change) {
  if (change.rel_path != identity::kRegistryPath) return change.stage_path + ".before";
  const auto slash = change.stage_path.rfind('/');
  if (slash == std::string::npos) return core::fail(recovery("invalid stage path"));
  return change.stage_path.substr(0, slash + 1) + std::string(identity::kMoveSnapshotLeaf);
}

StoreStatus apply(const VaultAccess& vault, const Change& change) {
  auto current = OSTREL_TRY(read(vault, change.rel_path));
  if (!change.staged) return core::fail(recovery("missing staged after-image"));
  if (current && current->stamp() == *change.staged) return {};
  // Once a stamp is recorded as applied, the change is only verified against it and never renamed
  // again.
  if (change.applied) return verify_stamp(vault, change.rel_path, change.applied);
  const auto aside = OSTREL_TRY(aside_path(change));
  bool as_prepared = false;
  if (change.before && current) {
    as_prepared = *current == *change.before;
  } else if (change.before) {
    // The path is empty although a file was there before: an earlier call may have stopped between
    // the two renames, which the old file at the aside path proves.
    auto at_aside = OSTREL_TRY(read(vault, aside));
    as_prepared = at_aside && *at_aside == *change.before;
  } else {
    as_prepared = !current;
  }
  if (!as_prepared) {
    return core::fail(recovery("目标或引用已变化：" + change.rel_path + "；保留材料等待恢复"));
  }
  OSTREL_TRY_VOID(verify_stamp(vault, change.stage_path, change.staged));
  auto to = OSTREL_TRY(vault.scope.descend_to_parent(change.rel_path, !change.before));
  auto from = OSTREL_TRY(vault.scope.descend_to_parent(change.stage_path, false));
  if (change.before) {
    OSTREL_TRY_VOID(isolate(vault, change.rel_path, aside, *change.before));
  } else {
    OSTREL_TRY_VOID(verify(vault, change.rel_path, std::nullopt));
  }
  // Registered ahead of the rename, so the hash is known before the file appears.
  vault.suppressor.register_content(change.rel_path, change.after_hash);
  OSTREL_TRY_VOID(rename_exclusive(from.dir, from.leaf, to.dir, to.leaf, change.rel_path));
  OSTREL_TRY_VOID(sync_dir(from.dir, change.stage_path));
  OSTREL_TRY_VOID(sync_dir(to.dir, change.rel_path));
  OSTREL_TRY_VOID(sync_ancestors(vault, change.rel_path));
  return verify_stamp(vault, change.rel_path, change.staged);
}

}  // namespace ostrel::kb::cross_vault_move::io
