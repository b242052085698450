// The identity registry edit of a capture publication: the note it renamed
// into place gets its identity under the store's lock, in one write of the
// registry.
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

StoreStatus DocumentStore::edit_identity(
    const std::function<StoreStatus(identity::IdentityRegistry&)>& edit) {
  return with_held(*state_, [&](Held& held) -> StoreStatus {
    OSTREL_TRY_VOID(edit(held.data.identity));
    if (!held.data.identity.dirty()) return {};
    return flush_registry(held);
  });
}

}  // namespace ostrel::kb
