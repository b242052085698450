// The bridge's store half: a vault's recentId to its cached, checked
// DocumentStore, and identities to the vault that holds them.
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"

#include <stdexcept>
#include <vector>

#if OSTREL_HAVE_DOCUMENT_STORE
#include "apps/desktop/knowledge/store_failure.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#endif

namespace ostrel::desktop::knowledge {

#if OSTREL_HAVE_DOCUMENT_STORE
namespace {

template <class T>
VaultResult<T> lift(kb::StoreResult<T> result) {
  if (!result) return core::fail(from_store(result.error()));
  return std::move(*result);
}

[[noreturn]] void poisoned(std::string_view what) { throw std::runtime_error(std::string(what) + " poisoned"); }

template <class G>
auto lock_or_fault(G& guarded, std::string_view what) {
  auto lock = guarded.lock();
  if (!lock) poisoned(what);
  return std::move(*lock);
}

}  // namespace

VaultResult<SharedStore> KnowledgeVaultBridge::store_for(std::string_view recent_id) {
  std::shared_ptr<std::mutex> open_lock;
  {
    auto locks = lock_or_fault(open_locks_, "open-lock map");
    auto& slot = (*locks)[std::string(recent_id)];
    if (!slot) slot = std::make_shared<std::mutex>();
    open_lock = slot;
  }
  std::lock_guard opening(*open_lock);

  auto resolved = OSTREL_TRY(resolve_vault(recent_id));
  SharedStore cached;
  {
    auto stores = lock_or_fault(stores_, "store cache");
    if (auto it = stores->find(recent_id); it != stores->end()) cached = it->second;
  }
  if (cached) {
    auto store = lock_or_fault(*cached, "vault store");
    const bool bound = OSTREL_TRY(lift((*store)->is_bound_to(resolved.first.string())));
    if (bound) return cached;
  }
  auto opened = OSTREL_TRY(lift(kb::DocumentStore::open(resolved.first.string())));
  auto again = OSTREL_TRY(resolve_vault(recent_id));
  const bool bound = OSTREL_TRY(lift(opened->is_bound_to(again.first.string())));
  if (opened->vault_instance_id() != again.second || !bound) {
    return core::fail(VaultFailure{"identity-conflict",
                                   "the registered vault path now contains a different vault; register it explicitly",
                                   std::nullopt});
  }
  auto fresh = std::make_shared<core::Guarded<std::unique_ptr<kb::DocumentStore>>>(std::move(opened));
  {
    auto stores = lock_or_fault(stores_, "store cache");
    (*stores)[std::string(recent_id)] = fresh;
  }
  return fresh;
}

VaultResult<std::pair<std::string, SharedStore>> KnowledgeVaultBridge::store_entry_in_scope(
    std::string_view stable_id, const std::optional<std::string>& recent_id) {
  if (!recent_id) return store_entry_holding(stable_id);
  auto store = OSTREL_TRY(store_for(*recent_id));
  bool held = false;
  {
    auto locked = lock_or_fault(*store, "vault store");
    held = (*locked)->holds(stable_id);
  }
  if (!held) {
    return core::fail(
        VaultFailure{"not-found", "the selected vault does not own this document identity", std::nullopt});
  }
  return std::pair{*recent_id, std::move(store)};
}

VaultResult<std::pair<std::string, SharedStore>> KnowledgeVaultBridge::store_entry_holding(
    std::string_view stable_id) {
  auto listed = OSTREL_TRY(list_recent());
  std::optional<std::pair<std::string, SharedStore>> found;
  for (const auto& entry : listed) {
    const std::string id = entry["recentId"].get<std::string>();
    auto store = store_for(id);
    if (!store) {
      if (store.error().code == "identity-conflict") return core::fail(std::move(store).error());
      continue;
    }
    bool held = false;
    {
      auto locked = lock_or_fault(**store, "vault store");
      held = (*locked)->holds(stable_id);
    }
    if (!held) continue;
    if (found) {
      return core::fail(
          VaultFailure{"identity-conflict", "more than one live vault issued this document identity", std::nullopt});
    }
    found.emplace(id, std::move(*store));
  }
  if (!found) {
    return core::fail(VaultFailure{"not-found", "no readable vault issued this document identity", std::nullopt});
  }
  return std::move(*found);
}

#else

// Built without the document store: every store command answers this.
VaultResult<SharedStore> KnowledgeVaultBridge::store_for(std::string_view) {
  return core::fail(VaultFailure{"unsupported", "the document store is not part of this build", std::nullopt});
}
VaultResult<std::pair<std::string, SharedStore>> KnowledgeVaultBridge::store_entry_in_scope(
    std::string_view, const std::optional<std::string>&) {
  return core::fail(VaultFailure{"unsupported", "the document store is not part of this build", std::nullopt});
}
VaultResult<std::pair<std::string, SharedStore>> KnowledgeVaultBridge::store_entry_holding(std::string_view) {
  return core::fail(VaultFailure{"unsupported", "the document store is not part of this build", std::nullopt});
}

#endif

}  // namespace ostrel::desktop::knowledge
