// What modules outside the store's own steps put in place: a capture
// publication's note gets its identity under the store's lock, in one write
// of the registry, and the listeners hear of what was placed; a document
// task's derived output, written outside, gets its name from the store, so
// that the listeners hear of it at once.
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {

StoreStatus DocumentStore::edit_identity(
    const std::function<StoreStatus(identity::IdentityRegistry&)>& edit) {
  return with_held(*state_, held_lock(), [&](Held& held) -> StoreStatus {
    OSTREL_TRY_VOID(edit(held.data.identity));
    if (!held.data.identity.dirty()) return {};
    return flush_registry(held);
  });
}

void DocumentStore::tell_placed(const WrittenDocument& note) {
  notices().document(note.stable_id, note.rel_path, note.text, true);
}

void DocumentStore::tell_placed(std::string_view rel_path) { notices().touched(rel_path); }

StoreResult<bool> DocumentStore::link_placed(std::string_view rel_path, std::string_view temporary,
                                             const std::function<void()>& after_link) {
  bool linked = false;
  auto synced = with_held(*state_, held_lock(), [&](Held& held) -> StoreResult<bool> {
    OSTREL_TRY_VOID(refuse_private(rel_path));
    OSTREL_TRY(assert_admissible_rel(rel_path));
    auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel_path, false));
    OSTREL_TRY_VOID(link_exclusive(parent.dir, temporary, parent.leaf, rel_path));
    linked = true;
    if (after_link) after_link();
    return static_cast<bool>(sync_dir(parent.dir, rel_path));
  });
  // Its identity comes as a listing's does: the listeners read it. The
  // watcher is not told it is the store's own: the vault's tree hears of
  // the new file only from the watcher.
  if (linked) notices().touched(rel_path);
  return synced;
}

}  // namespace ostrel::kb
