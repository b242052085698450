// The store handle's structural operations: each runs its own turn on the
// store's data in its own module and then tells the listeners.
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/duplicate.hpp"
#include "contexts/knowledge-base/store/navigation_order.hpp"
#include "contexts/knowledge-base/store/rename_move.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/store/trash.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {

namespace {

// Base for the changes built here. It copies the path into the change, so the change does not lean
// on the view passed in. Fields beyond kind and path keep their defaults until a caller fills
// them.
StoreChange path_change(StoreChange::Kind kind, std::string_view rel_path) {
  StoreChange change;
  change.kind = kind;
  change.rel_path = std::string(rel_path);
  return change;
}

// The identities of the files an operation read, looked up under its hold.
std::vector<std::optional<std::string>> identities_of(Held& held,
                                                      const std::vector<CopiedFile>& files) {
  // Entry i belongs to files[i]. A file without an identity keeps an empty slot instead of being
  // skipped, because handed_on pairs the two lists by index.
  std::vector<std::optional<std::string>> ids;
  ids.reserve(files.size());
  for (const auto& file : files) ids.push_back(held.data.identity.id_at(file.rel_path));
  return ids;
}

// The files a duplicate or a restore read, split into the texts handed on
// (an identity and UTF-8 text) and the paths that are not.
StoreChange handed_on(StoreChange::Kind kind, std::string_view rel_path,
                      std::vector<CopiedFile>& files,
                      const std::vector<std::optional<std::string>>& ids) {
  // Expects ids to be as long as files, and uses files up: paths may be moved out, so the caller
  // must not read the list afterwards.
  StoreChange change = path_change(kind, rel_path);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& file = files[i];
    const auto text = as_text(file.bytes);
    // The kept test matters on its own. A file whose bytes were dropped arrives with an empty
    // vector, which is valid UTF-8, so without the test it would be handed on as an empty
    // document. Of three files, one complete, one not kept and one without an identity, the first
    // goes to texts and the other two to unheld.
    if (ids[i] && file.kept && core::is_valid_utf8(text)) {
      change.texts.push_back(ChangedText{*ids[i], file.rel_path, std::string(text)});
    } else {
      change.unheld.push_back(std::move(file.rel_path));
    }
  }
  return change;
}

}  // namespace

// The change's own path is the new one and from holds the old one. Renames and moves share this
// kind, with is_document separating a single document from a folder.
void DocumentStore::tell_moved(std::string_view from, std::string_view to, bool is_document) {
  StoreChange change = path_change(StoreChange::Kind::Moved, to);
  change.from = std::string(from);
  change.is_document = is_document;
  post(std::move(change));
}

StoreResult<RenameReceipt> DocumentStore::rename_document(std::string_view stable_id,
                                                          std::string_view new_name) {
  // The null pointer means no expected snapshot is handed down; rename_document_checked makes the
  // same call with one.
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return rename_document_at(held, stable_id, new_name, nullptr);
  });
  // Told only after with_held has returned a receipt, so a failed rename posts nothing. Both paths
  // come from the receipt because the caller supplied just an identity and a name.
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, true);
  return receipt;
}

StoreResult<RenameReceipt> DocumentStore::rename_document_checked(
    std::string_view stable_id, std::string_view new_name, const FileIdentitySnapshot& expected) {
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return rename_document_at(held, stable_id, new_name, &expected);
  });
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, true);
  return receipt;
}

StoreResult<RenameReceipt> DocumentStore::rename_folder(std::string_view rel_path,
                                                        std::string_view new_name) {
  auto receipt = with_held(*state_, held_lock(),
                           [&](Held& held) { return rename_folder_at(held, rel_path, new_name); });
  // One change carries the folder's old and new path; the documents beneath it are not posted one
  // by one here.
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, false);
  return receipt;
}

StoreResult<MoveReceipt> DocumentStore::move_document(std::string_view stable_id,
                                                      std::optional<std::string_view> destination) {
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return move_document_to(held, stable_id, destination);
  });
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, true);
  return receipt;
}

StoreResult<MoveReceipt> DocumentStore::move_folder(std::string_view rel_path,
                                                    std::optional<std::string_view> destination) {
  auto receipt = with_held(*state_, held_lock(),
                           [&](Held& held) { return move_folder_to(held, rel_path, destination); });
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, false);
  return receipt;
}

StoreResult<DuplicateReceipt> DocumentStore::duplicate_document(std::string_view stable_id) {
  // Declared outside the lambda so the bytes outlive the turn and can be passed to the listeners
  // below. duplicate_document_at fills it as its last step before returning success.
  std::vector<std::uint8_t> bytes;
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return duplicate_document_at(held, stable_id, &bytes);
  });
  // A successful copy can still lack an object reference. With one, listeners get identity, path
  // and text; without one, there is no identity to name, so only the path is told.
  if (receipt && receipt->object_ref) {
    tell_document(receipt->object_ref->stable_id, receipt->rel_path, as_text(bytes));
  } else if (receipt) {
    tell_touched(receipt->rel_path);
  }
  return receipt;
}

StoreResult<DuplicateReceipt> DocumentStore::duplicate_folder(std::string_view rel_path) {
  std::vector<CopiedFile> copied;
  std::vector<std::optional<std::string>> ids;
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    auto made = duplicate_folder_at(held, rel_path, &copied);
    // The identities are looked up in the same turn that made the copies, so they match the paths
    // just written. After a failure the list stays empty, and it is not read because posting
    // depends on the receipt.
    if (made) ids = identities_of(held, copied);
    return made;
  });
  // The copies as written, so no listener reads them back; one without
  // an identity or UTF-8 text is told by its path.
  if (receipt) post(handed_on(StoreChange::Kind::Copied, receipt->rel_path, copied, ids));
  return receipt;
}

StoreResult<TrashReceipt> DocumentStore::remove(std::string_view stable_id) {
  auto receipt =
      with_held(*state_, held_lock(), [&](Held& held) { return trash_document(held, stable_id); });
  // The receipt supplies the path, since the caller named the document by identity only.
  if (receipt) post(path_change(StoreChange::Kind::Removed, receipt->rel_path));
  return receipt;
}

StoreResult<TrashReceipt> DocumentStore::remove_folder(std::string_view rel_path) {
  auto receipt =
      with_held(*state_, held_lock(), [&](Held& held) { return trash_folder(held, rel_path); });
  // A folder gets its own kind and a single path, so a listener has to apply the removal to
  // everything below that path itself.
  if (receipt) post(path_change(StoreChange::Kind::RemovedSubtree, receipt->rel_path));
  return receipt;
}

StoreResult<std::vector<TrashEntry>> DocumentStore::list_trash() {
  // Reading the trash needs only the scope, not the whole held state, and posts no change.
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return list_trash_entries(held.scope()); });
}

StoreResult<TrashPreviewContent> DocumentStore::read_trash(std::string_view trash_id) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return read_trash_entry(held.scope(), trash_id); });
}

StoreResult<RestoreReceipt> DocumentStore::restore(std::string_view trash_id) {
  // What came back, read once by the restore itself, so no listener reads
  // it again.
  std::vector<CopiedFile> restored;
  // Filled inside the turn and read after it, in step with restored, just as duplicate_folder
  // does.
  std::vector<std::optional<std::string>> ids;
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    auto made = restore_trash_entry(held, trash_id, &restored);
    if (made) ids = identities_of(held, restored);
    return made;
  });
  if (receipt) post(handed_on(StoreChange::Kind::Restored, receipt->rel_path, restored, ids));
  return receipt;
}

StoreResult<PurgeReceipt> DocumentStore::purge(std::string_view trash_id, bool force) {
  // Purging posts no change from here, unlike remove and restore; the result goes to the caller
  // alone.
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return purge_trash_entry(held, trash_id, force); });
}

StoreResult<ReconcileReceipt> DocumentStore::reconcile() {
  return with_held(*state_, held_lock(), [&](Held& held) { return reconcile_trash(held); });
}

StoreResult<NavigationOrder> DocumentStore::read_navigation_order() {
  // The kb:: qualifier is required: inside this member the bare name finds the member itself,
  // which hides the namespace function.
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return kb::read_navigation_order(held.scope()); });
}

StoreResult<NavigationOrder> DocumentStore::write_navigation_order(
    std::string_view folder, const std::vector<std::string>& children,
    std::string_view expected_revision) {
  // Qualified for the same reason as the read. The expected revision is passed through unexamined,
  // and no change is posted from this level.
  return with_held(*state_, held_lock(), [&](Held& held) {
    return kb::write_navigation_order(held, folder, children, expected_revision);
  });
}

}  // namespace ostrel::kb
