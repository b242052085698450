// The store's side of cross-vault moves: access to its suppressor and to its
// identity registry, which a move rewrites on disk outside the store.
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

SelfWriteSuppressor& DocumentStore::self_write_suppressor() { return state_->suppressor; }

StoreResult<std::string> DocumentStore::ensure_identity_persisted() {
  return with_held(*state_, held_lock(), [](Held& held) -> StoreResult<std::string> {
    return in_registry_hold(held, [&](identity::RegistryLock& lock) {
      return held.data.identity.ensure_persisted(held.scope(), lock);
    });
  });
}

StoreStatus DocumentStore::reload_identity() {
  return with_held(*state_, held_lock(), [](Held& held) -> StoreStatus {
    auto loaded = OSTREL_TRY(identity::IdentityRegistry::load(held.scope()));
    held.data.identity = std::move(loaded);
    held.data.fingerprints_pending_since.reset();
    return {};
  });
}

}  // namespace ostrel::kb
