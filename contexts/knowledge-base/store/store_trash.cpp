// The store's trash operations: each runs its own turn on the store's data
// (trash.cpp) and then tells the listeners.
#include "contexts/knowledge-base/store/store_trash.hpp"

#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/store/structure_changes.hpp"

namespace ostrel::kb {

// The document is named by identity, but listeners are told the path from the receipt, once the
// turn on the store is over.
StoreResult<TrashReceipt> StoreTrash::remove(std::string_view stable_id) {
  auto receipt =
      with_held(*state_, held_lock(), [&](Held& held) { return trash_document(held, stable_id); });
  if (receipt) post(path_change(StoreChange::Kind::Removed, receipt->rel_path));
  return receipt;
}

StoreResult<TrashReceipt> StoreTrash::remove_folder(std::string_view rel_path) {
  auto receipt =
      with_held(*state_, held_lock(), [&](Held& held) { return trash_folder(held, rel_path); });
  // One change for the whole subtree, not one per file, so a listener has to apply it to every
  // path below the folder.
  if (receipt) post(path_change(StoreChange::Kind::RemovedSubtree, receipt->rel_path));
  return receipt;
}

// Needs only the scope, yet still runs as a held operation, so this store's own removals and
// restores cannot interleave with the listing.
StoreResult<std::vector<TrashEntry>> StoreTrash::list_trash() {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return list_trash_entries(held.scope()); });
}

StoreResult<TrashPreviewContent> StoreTrash::read_trash(std::string_view trash_id) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return read_trash_entry(held.scope(), trash_id); });
}

StoreResult<RestoreReceipt> StoreTrash::restore(std::string_view trash_id) {
  // What came back, read once by the restore itself.
  return with_files_handed_on(*state_, held_lock(), StoreChange::Kind::Restored,
                              [&](Held& held, std::vector<CopiedFile>* restored) {
                                // Fills the list of restored files during the turn;
                                // with_files_handed_on receives it together with the Restored
                                // kind.
                                return restore_trash_entry(held, trash_id, restored);
                              });
}

// Returns the receipt directly and posts no change here, unlike the two removals.
StoreResult<PurgeReceipt> StoreTrash::purge(std::string_view trash_id, bool force) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return purge_trash_entry(held, trash_id, force); });
}

StoreResult<ReconcileReceipt> StoreTrash::reconcile() {
  return with_held(*state_, held_lock(), [&](Held& held) { return reconcile_trash(held); });
}

}  // namespace ostrel::kb
