// The store's structural operations: each runs its own turn on the store's
// data in its own module and then tells the listeners.
#include "contexts/knowledge-base/store/store_structure.hpp"

#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/store/structure_changes.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"

namespace ostrel::kb {

// The null snapshot means there is no earlier state of the file to compare with before renaming.
StoreResult<RenameReceipt> StoreStructure::rename_document(std::string_view stable_id,
                                                           std::string_view new_name) {
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return rename_document_at(held, stable_id, new_name, nullptr);
  });
  // Runs after with_held has returned, so without a caller's hold the store's lock is already free
  // when the notice is made. A failed rename tells nothing.
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, true);
  return receipt;
}

// Differs from rename_document only in the snapshot handed down; it is passed by address, which is
// sound because with_held runs the work before returning.
StoreResult<RenameReceipt> StoreStructure::rename_document_checked(
    std::string_view stable_id, std::string_view new_name, const FileIdentitySnapshot& expected) {
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return rename_document_at(held, stable_id, new_name, &expected);
  });
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, true);
  return receipt;
}

StoreResult<RenameReceipt> StoreStructure::rename_folder(std::string_view rel_path,
                                                         std::string_view new_name) {
  auto receipt = with_held(*state_, held_lock(),
                           [&](Held& held) { return rename_folder_at(held, rel_path, new_name); });
  // The false marks a folder: one notice with the old and new folder path stands for everything
  // below it.
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, false);
  return receipt;
}

// Both paths in the notice come from the receipt, not from the arguments, so listeners hear where
// the document really ended up.
StoreResult<MoveReceipt> StoreStructure::move_document(
    std::string_view stable_id, std::optional<std::string_view> destination) {
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return move_document_to(held, stable_id, destination);
  });
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, true);
  return receipt;
}

// Takes a path where move_document takes an identity, so the notice again carries the folder mark.
StoreResult<MoveReceipt> StoreStructure::move_folder(std::string_view rel_path,
                                                     std::optional<std::string_view> destination) {
  auto receipt = with_held(*state_, held_lock(),
                           [&](Held& held) { return move_folder_to(held, rel_path, destination); });
  if (receipt) tell_moved(receipt->previous_rel_path, receipt->rel_path, false);
  return receipt;
}

StoreResult<DuplicateReceipt> StoreStructure::duplicate_document(std::string_view stable_id) {
  // Declared outside the lambda so the copy's bytes outlive the store's turn; the notice below can
  // then carry the text without reading the file again.
  std::vector<std::uint8_t> bytes;
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    return duplicate_document_at(held, stable_id, &bytes);
  });
  // A copy may succeed without an identity. With no stable id to name it by, listeners get only
  // its path and no text.
  if (receipt && receipt->object_ref) {
    tell_document(receipt->object_ref->stable_id, receipt->rel_path, as_text(bytes));
  } else if (receipt) {
    tell_touched(receipt->rel_path);
  }
  return receipt;
}

StoreResult<DuplicateReceipt> StoreStructure::duplicate_folder(std::string_view rel_path) {
  // The copies as written; one without an identity or UTF-8 text is told
  // by its path.
  return with_files_handed_on(*state_, held_lock(), StoreChange::Kind::Copied,
                              [&](Held& held, std::vector<CopiedFile>* copied) {
                                // Only copies and fills the list it is given. The telling is left
                                // to with_files_handed_on, which is why no notice call follows
                                // here as it does for a single document.
                                return duplicate_folder_at(held, rel_path, copied);
                              });
}

StoreResult<NavigationOrder> StoreStructure::read_navigation_order() {
  // The kb:: is required: inside this member, the bare name would find the member itself and not
  // the free function.
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return kb::read_navigation_order(held.scope()); });
}

// The expected revision goes down with the order, so it is handled in the same turn as the write.
// No notice is posted from here.
StoreResult<NavigationOrder> StoreStructure::write_navigation_order(
    std::string_view folder, const std::vector<std::string>& children,
    std::string_view expected_revision) {
  return with_held(*state_, held_lock(), [&](Held& held) {
    return kb::write_navigation_order(held, folder, children, expected_revision);
  });
}

}  // namespace ostrel::kb
