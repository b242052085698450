// The reader tables that revision persistence reaches into: the held
// session of an in-place write, the vault bindings, the session put back
// when an output cannot be opened and the leases of opened outputs.
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/reply_codes.hpp"

namespace ostrel::desktop {
namespace {

// A copy of the entry under `key`, none when absent ("source_unavailable"
// when the table is poisoned).
template <class Map>
core::Result<std::optional<typename Map::mapped_type>> entry_copy(core::Guarded<Map>& guarded,
                                                                  const std::string& key) {
  // The copy is made inside the callback, so no reference or iterator into the table leaves the
  // guard and later changes to the table cannot reach the caller's value.
  auto found = guarded.with([&](Map& table) -> std::optional<typename Map::mapped_type> {
    auto at = table.find(key);
    if (at == table.end()) return std::nullopt;
    return at->second;
  });
  // There are two layers of absence: an empty outer value means the table could not be used and
  // becomes an error, while an empty inner one means the key is absent and is returned as a
  // success.
  if (!found) return code("source_unavailable");
  return std::move(*found);
}

}  // namespace

// Runs body with both the authorization and the session table locked, so neither the activation
// nor the session can change between the checks and the end of body. Body must therefore not call
// bridge methods that lock the same tables, such as holds_session.
core::Status<> ReaderBridge::with_session_held(const std::string& session_id,
                                               const PdfSession& expected,
                                               const std::function<core::Status<>()>& body) {
  auto auth = drop_authorization_.lock();
  if (!auth) return code("reader_activation_unavailable");
  if (!(*auth)->activation || *(*auth)->activation != expected.activation)
    return code("reader_generation_retired");
  auto sessions = sessions_.lock();
  if (!sessions) return code("reader_session_unavailable");
  const auto found = (*sessions)->find(session_id);
  // An id that now stands for a session unequal to the expected one is refused just like an id
  // that is gone.
  if (found == (*sessions)->end() || !(found->second == expected))
    return code("reader_file_changed");
  return body();
}

core::Result<bool> ReaderBridge::holds_session(const std::string& session_id) {
  auto held = sessions_.with([&](auto& table) { return table.contains(session_id); });
  if (!held) return code("source_unavailable");
  return *held;
}

core::Result<std::optional<VaultTabraSource>> ReaderBridge::registered_vault_source(
    const std::string& session_id) {
  return entry_copy(vault_sources_, session_id);
}

core::Result<std::shared_ptr<VaultDocuments>> ReaderBridge::vault_owner() {
  auto owner = vault_owner_.with([](auto& weak) { return weak.lock(); });
  // The first test catches an unusable guard, the second an owner that has already been destroyed.
  // On success the shared pointer keeps the owner alive while the caller uses it.
  if (!owner || !*owner) return code("source_unavailable");
  return std::move(*owner);
}

core::Status<> ReaderBridge::restore_session(const std::string& session_id,
                                             const PdfSession& session,
                                             const std::optional<VaultTabraSource>& binding) {
  if (!sessions_.with([&](auto& table) { table[session_id] = session; }))
    return code("source_unavailable");
  // Reached only once the session is back. Without a binding the vault table is left as it is.
  if (binding && !vault_sources_.with([&](auto& table) { table[session_id] = *binding; }))
    return code("source_unavailable");
  return {};
}

core::Result<std::optional<PersistenceLease>> ReaderBridge::persistence_lease(
    const std::string& operation_id) {
  return entry_copy(persistence_leases_, operation_id);
}

core::Status<> ReaderBridge::keep_persistence_lease(const std::string& operation_id,
                                                    PersistenceLease lease) {
  const auto kept = persistence_leases_.with([&](auto& table) {
    // The new lease's own time serves as the present, so no clock is read; a lease whose age
    // equals kPersistenceLeaseLife already counts as expired.
    const auto at = lease.taken_at;
    std::erase_if(table, [&](const auto& entry) {
      return at - entry.second.taken_at >= kPersistenceLeaseLife;
    });
    // Evicts the oldest leases until there is room for one more, so the insertion below cannot
    // push the table past the limit: with a full table one entry goes and one comes.
    while (table.size() >= kPersistenceLeaseLimit) {
      auto oldest = table.begin();
      for (auto it = table.begin(); it != table.end(); ++it)
        if (it->second.taken_at < oldest->second.taken_at) oldest = it;
      table.erase(oldest);
    }
    // Keeping a lease again under the same operation id replaces the earlier one.
    table[operation_id] = std::move(lease);
  });
  if (!kept) return code("source_unavailable");
  return {};
}

}  // namespace ostrel::desktop
