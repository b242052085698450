// The store's side of a capture publication: the note it renamed into place
// gets its identity under the store's lock, in one write of the registry,
// and the listeners hear of what was placed.
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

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
  tell_document(note.stable_id, note.rel_path, note.text, true);
}

void DocumentStore::tell_placed(std::string_view rel_path) { tell_touched(rel_path); }

}  // namespace ostrel::kb
