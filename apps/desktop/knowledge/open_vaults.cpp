#include "apps/desktop/knowledge/open_vaults.hpp"

#include "apps/desktop/knowledge/editor_catalog_tracker.hpp"
#include "apps/desktop/knowledge/file_editor_sessions.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/registry/folder_identity_port.hpp"
#include "contexts/knowledge-base/registry/home_vault.hpp"
#include "contexts/knowledge-base/registry/presets.hpp"
#include "contexts/knowledge-base/registry/records.hpp"
#include "contexts/knowledge-base/registry/registry.hpp"
#include "contexts/knowledge-base/registry/starter/starter_installer.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/retrieval/document_store_source.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace reg = ostrel::kb::registry;

// The built-in help vault handed to the registry: key "ostrel-help-v1",
// titled "Ostrel 帮助中心", landing on "由此开始/从这里开始.md".
const reg::starter::StarterSpec& starter_bundle() {
  static const reg::starter::StarterSpec bundle = reg::starter::help_center_spec();
  return bundle;
}

// Registry timestamps are Unix milliseconds; a clock before 1970 counts as 0.
std::int64_t now() {
  const auto ms = core::unix_millis();
  return ms < 0 ? 0 : ms;
}

VaultFailure failure(kb::StoreErrorCode code, std::string_view message) {
  return VaultFailure{code, std::string(message), std::nullopt, std::nullopt};
}

// The guarded value under its lock, or the host-unavailable failure when an
// earlier holder unwound.
template <class G, class Fn>
auto locked(G& guarded, Fn&& fn)
    -> VaultResult<decltype(fn(std::declval<decltype(*guarded.lock().value())>()))> {
  auto lock = guarded.lock();
  if (!lock) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
  return fn(**lock);
}

// A vault failure as the search commands report it: a store error keeps
// its code, message and path; a refusal of the host itself has none.
retrieval::VaultAccessError access_error(const VaultFailure& failure) {
  if (failure.host_refusal()) return {};
  return {failure.path ? kb::StoreError::with_path(failure.code, failure.message, *failure.path)
                       : kb::StoreError::make(failure.code, failure.message)};
}

}  // namespace

std::shared_ptr<OpenVaults> OpenVaults::create(std::filesystem::path app_data_dir,
                                               std::filesystem::path home_dir) {
  return std::shared_ptr<OpenVaults>(new OpenVaults(std::move(app_data_dir), std::move(home_dir)));
}

OpenVaults::OpenVaults(std::filesystem::path app_data_dir, std::filesystem::path home_dir)
    : identities_(std::make_unique<reg::FolderIdentityPort>()),
      app_data_dir_(std::move(app_data_dir)),
      home_dir_(std::move(home_dir)),
      index_root_(app_data_dir_ / "retrieval-indexes"),
      file_editor_sessions_(make_file_editor_sessions()) {}

OpenVaults::~OpenVaults() = default;

// ---- the registry -----------------------------------------------------------

VaultResult<OpenVaults::Registry*> OpenVaults::registry() {
  if (auto* ready = registry_.load(std::memory_order_acquire)) return ready;
  std::lock_guard init(registry_init_lock_);
  if (auto* ready = registry_.load(std::memory_order_acquire)) return ready;
  auto opened = reg::VaultRegistry::open(app_data_dir_, *identities_);
  if (!opened) return core::fail(from_store(opened.error()));
  registry_cell_ =
      std::make_unique<Registry>(std::make_unique<reg::VaultRegistry>(std::move(*opened)));
  registry_.store(registry_cell_.get(), std::memory_order_release);
  if (!registry_.load())
    return core::fail(failure(kb::StoreErrorCode::Internal, kRegistryUnavailable));
  return registry_cell_.get();
}

template <class Fn>
auto OpenVaults::read_registry(Fn&& fn) -> decltype(lift(fn(std::declval<reg::VaultRegistry&>()))) {
  auto cell = OSTREL_TRY(registry());
  auto ran =
      OSTREL_TRY(locked(*cell, [&](std::unique_ptr<reg::VaultRegistry>& r) { return fn(*r); }));
  return lift(std::move(ran));
}

template <class Fn>
auto OpenVaults::with_registry(Fn&& fn) -> decltype(lift(fn(std::declval<reg::VaultRegistry&>()))) {
  return read_registry([&](reg::VaultRegistry& r) {
    registry_generation_.fetch_add(1, std::memory_order_acq_rel);
    auto ran = fn(r);
    registry_generation_.fetch_add(1, std::memory_order_acq_rel);
    return ran;
  });
}

VaultResult<OpenVaults::RegistryStamp> OpenVaults::registry_stamp() {
  const std::uint64_t generation = registry_generation_.load(std::memory_order_acquire);
  const std::uint64_t version =
      OSTREL_TRY(read_registry([](reg::VaultRegistry& r) { return r.data_version(); }));
  return RegistryStamp{generation, version};
}

VaultResult<reg::VaultEntry> OpenVaults::ensure_preset(std::string_view key,
                                                       const std::filesystem::path& root) {
  return with_registry(
      [&](reg::VaultRegistry& r) { return reg::ensure_preset(r, key, root, now()); });
}

VaultResult<std::vector<reg::VaultEntry>> OpenVaults::list_recent() {
  return read_registry([](reg::VaultRegistry& r) { return r.list_recent(); });
}

VaultResult<std::filesystem::path> OpenVaults::vault_root(std::string_view recent_id) {
  return read_registry([&](reg::VaultRegistry& r) { return r.resolve_root(recent_id); });
}

VaultResult<std::pair<std::filesystem::path, std::string>> OpenVaults::resolve_vault(
    std::string_view recent_id) {
  return read_registry([&](reg::VaultRegistry& r) { return r.resolve_vault(recent_id); });
}

VaultResult<reg::ResolvedVault> OpenVaults::resolve_registered(std::string_view recent_id) {
  return read_registry([&](reg::VaultRegistry& r) { return r.resolve_registered(recent_id); });
}

VaultResult<std::monostate> OpenVaults::drop_cached(std::string_view recent_id) {
  CachedStore removed;
  OSTREL_TRY(locked(stores_, [&](std::map<std::string, CachedStore, std::less<>>& stores) {
    if (auto it = stores.find(recent_id); it != stores.end()) {
      removed = std::move(it->second);
      stores.erase(it);
    }
    return std::monostate{};
  }));
  OSTREL_TRY(locked(catalogs_, [&](auto& catalogs) {
    catalogs.erase(std::string(recent_id));
    return std::monostate{};
  }));
  // The removed store (and its watch) ends when its last holder lets go.
  return std::monostate{};
}

VaultResult<reg::VaultEntry> OpenVaults::register_vault(const std::filesystem::path& root) {
  std::lock_guard membership(membership_lock_);
  auto entry = OSTREL_TRY(
      with_registry([&](reg::VaultRegistry& r) { return r.register_vault(root, now()); }));
  OSTREL_TRY(drop_cached(entry.recent_id));
  return entry;
}

VaultResult<std::optional<reg::VaultEntry>> OpenVaults::rename_vault(
    std::string_view recent_id, std::string_view display_name) {
  return with_registry([&](reg::VaultRegistry& r) { return r.rename(recent_id, display_name); });
}

VaultResult<std::monostate> OpenVaults::forget(std::string_view recent_id) {
  std::lock_guard membership(membership_lock_);
  auto listed = OSTREL_TRY(list_recent());
  OSTREL_TRY(refuse_during_cross_vault_move(listed));
  OSTREL_TRY(with_registry([&](reg::VaultRegistry& r) { return r.forget(recent_id); }));
  return drop_cached(recent_id);
}

// No vault may leave the list while any listed vault awaits the recovery of
// a cross-vault move: the move's other side may be the vault being forgotten.
// A vault that cannot be opened has no move to wait for.
VaultResult<std::monostate> OpenVaults::refuse_during_cross_vault_move(
    const std::vector<reg::VaultEntry>& listed) {
  for (const auto& entry : listed) {
    auto store = store_for(entry.recent_id);
    if (!store) continue;
    auto pending = OSTREL_TRY(run_on(*store, [](kb::DocumentStore& s) {
      return kb::cross_vault_move::pending_operation(s.scope());
    }));
    if (pending) return core::fail(failure(kb::StoreErrorCode::WriteFailed, kForgetDuringMove));
  }
  return std::monostate{};
}

VaultResult<reg::HomeVaultState> OpenVaults::home_state() {
  return with_registry(
      [&](reg::VaultRegistry& r) { return reg::ensure_home(r, home_dir_, now()); });
}

VaultResult<reg::HomeVaultReceipt> OpenVaults::confirm_home(
    const std::optional<std::filesystem::path>& root) {
  auto receipt = OSTREL_TRY(with_registry(
      [&](reg::VaultRegistry& r) { return reg::confirm_home(r, home_dir_, root, now()); }));
  OSTREL_TRY(drop_cached(receipt.vault.recent_id));
  return receipt;
}

VaultResult<reg::HomeVaultReceipt> OpenVaults::create_fresh_home() {
  return with_registry(
      [&](reg::VaultRegistry& r) { return reg::create_fresh_home(r, home_dir_, now()); });
}

VaultResult<std::optional<reg::StarterVaultReceipt>> OpenVaults::initial_vault() {
  return with_registry([&](reg::VaultRegistry& r) {
    return reg::starter::initial_content(r, starter_bundle(), now());
  });
}

VaultResult<bool> OpenVaults::help_center_listed() {
  return with_registry(
      [&](reg::VaultRegistry& r) { return reg::starter::is_listed(r, starter_bundle()); });
}

VaultResult<reg::StarterVaultReceipt> OpenVaults::add_help_center() {
  return with_registry(
      [&](reg::VaultRegistry& r) { return reg::starter::add_again(r, starter_bundle(), now()); });
}

// ---- the stores -------------------------------------------------------------

VaultResult<std::shared_ptr<std::mutex>> OpenVaults::open_lock(std::string_view recent_id) {
  return locked(open_locks_, [&](auto& locks) {
    auto& slot = locks[std::string(recent_id)];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  });
}

VaultResult<OpenVaults::SharedStore> OpenVaults::store_for(std::string_view recent_id) {
  auto lock = OSTREL_TRY(open_lock(recent_id));
  std::lock_guard opening(*lock);
  return open_store(recent_id);
}

std::optional<OpenVaults::SharedStore> OpenVaults::store_without_waiting(
    std::string_view recent_id) {
  auto cached = cached_store(recent_id);
  if (!cached) return std::nullopt;
  if (*cached) return *cached;
  auto lock = open_lock(recent_id);
  if (!lock) return std::nullopt;
  std::unique_lock opening(**lock, std::try_to_lock);
  if (!opening.owns_lock()) return std::nullopt;
  // Cached by the thread that held the lock a moment ago: that store, whose
  // binding the caller checks under its hold.
  cached = cached_store(recent_id);
  if (!cached) return std::nullopt;
  if (*cached) return *cached;
  auto opened = open_store(recent_id);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

VaultResult<OpenVaults::SharedStore> OpenVaults::open_store(std::string_view recent_id) {
  const RegistryStamp stamp = OSTREL_TRY(registry_stamp());
  auto entry = OSTREL_TRY(cached_entry(recent_id));
  SharedStore cached = entry.store;
  // While the registry stands as it did when the cached store's binding was
  // checked, the root as registered is bound afresh without asking it.
  if (cached) {
    const bool bound = OSTREL_TRY(run_on(cached, [&](kb::DocumentStore& s) {
      if (entry.checked->stamp != stamp) return false;
      auto same = s.is_bound_to(entry.checked->registered_root);
      return same && *same;
    }));
    if (bound) return cached;
  }
  auto resolved = OSTREL_TRY(resolve_registered(recent_id));
  if (cached) {
    const std::string root = resolved.root.string();
    const bool bound = OSTREL_TRY(run_on(cached, [&](kb::DocumentStore& s) {
      auto same = s.is_bound_to(root);
      if (same && *same) *entry.checked = CheckedBinding{resolved.registered_root, stamp};
      return same;
    }));
    if (bound) return cached;
  }
  auto index = OSTREL_TRY(search_index_for(recent_id));
  // A replaced store may have changed the vault behind the index's back.
  if (cached)
    OSTREL_TRY(locked(*index, [](retrieval::SearchIndex& i) {
      i.set_needs_rebuild();
      return std::monostate{};
    }));
  auto tracker = std::make_shared<EditorCatalogTracker>();
  auto opened = OSTREL_TRY(lift(kb::DocumentStore::open(
      resolved.root.string(),
      {std::make_shared<retrieval::SearchIndexMaintenance>(index), tracker})));
  const RegistryStamp opened_at = OSTREL_TRY(registry_stamp());
  auto again = OSTREL_TRY(resolve_registered(recent_id));
  const bool bound = OSTREL_TRY(lift(opened->is_bound_to(again.root.string())));
  if (opened->vault_instance_id() != again.instance_id || !bound) {
    return core::fail(failure(
        kb::StoreErrorCode::IdentityConflict,
        "the registered vault path now contains a different vault; register it explicitly"));
  }
  SharedStore fresh(std::move(opened));
  auto checked =
      std::make_shared<CheckedBinding>(CheckedBinding{std::move(again.registered_root), opened_at});
  OSTREL_TRY(locked(catalogs_, [&](auto& catalogs) {
    catalogs[std::string(recent_id)] = tracker;
    return std::monostate{};
  }));
  OSTREL_TRY(locked(stores_, [&](auto& stores) {
    stores[std::string(recent_id)] = CachedStore{fresh, std::move(checked)};
    return std::monostate{};
  }));
  return fresh;
}

VaultResult<OpenVaults::CachedStore> OpenVaults::cached_entry(std::string_view recent_id) {
  return locked(stores_, [&](auto& stores) {
    auto it = stores.find(recent_id);
    return it != stores.end() ? it->second : CachedStore();
  });
}

VaultResult<OpenVaults::SharedStore> OpenVaults::cached_store(std::string_view recent_id) {
  auto entry = OSTREL_TRY(cached_entry(recent_id));
  return std::move(entry.store);
}

VaultResult<bool> OpenVaults::cached_store_is_current(kb::DocumentStore& store,
                                                      std::string_view recent_id) {
  auto resolved = OSTREL_TRY(resolve_vault(recent_id));
  return lift(store.is_bound_to(resolved.first.string()));
}

std::shared_ptr<EditorCatalogTracker> OpenVaults::catalog_tracker(std::string_view recent_id) {
  auto catalogs = catalogs_.lock();
  if (!catalogs) return nullptr;
  auto it = (*catalogs)->find(recent_id);
  return it == (*catalogs)->end() ? nullptr : it->second;
}

VaultResult<kb::editor_catalog::EditorCatalogProjection> OpenVaults::editor_catalog(
    std::string_view recent_id, bool md_only, bool include_reading) {
  auto store = OSTREL_TRY(store_for(recent_id));
  auto tracker = catalog_tracker(recent_id);
  // The changes other commands committed are marked in the kept catalog
  // before it answers.
  store->deliver_changes();
  return run_on(store, [&](kb::DocumentStore& s) {
    return tracker ? tracker->catalog(s, md_only, include_reading)
                   : kb::editor_catalog::editor_catalog_options(s, md_only, include_reading);
  });
}

VaultResult<bool> OpenVaults::holds(const SharedStore& store, std::string_view stable_id) {
  return run_on(store, [&](kb::DocumentStore& s) { return s.holds(stable_id); });
}

VaultFailure OpenVaults::not_issued() {
  return failure(kb::StoreErrorCode::NotFound,
                 "the selected vault does not own this document identity");
}

VaultResult<kb::WriteOutcome> OpenVaults::write_document(std::string_view recent_id,
                                                         std::string_view stable_id,
                                                         std::string_view text,
                                                         std::string_view before_hash) {
  using Saved = kb::StoreResult<std::optional<kb::WriteOutcome>>;
  const auto answer = [](Saved saved) -> VaultResult<kb::WriteOutcome> {
    auto lifted = OSTREL_TRY(lift(std::move(saved)));
    if (!lifted) return core::fail(not_issued());
    return std::move(*lifted);
  };
  const auto save = [&](kb::DocumentStore& s) {
    return s.write_if_issued(stable_id, text, before_hash);
  };
  // The cached store, when it is still bound to the registered root: the
  // binding is checked under the hold the save takes. While the registry
  // has not changed since the binding was last checked, the root as
  // registered is bound afresh without the registry. Anything else (no
  // store yet, another root, a poisoned store) goes the opening way, which
  // answers those cases.
  auto stamp = registry_stamp();
  auto cached = cached_entry(recent_id);
  if (stamp && cached && cached->store) {
    CheckedBinding& checked = *cached->checked;
    if (auto held = cached->store->hold()) {
      kb::DocumentStore& store = held->store();
      if (checked.stamp == *stamp) {
        auto bound = store.is_bound_to(checked.registered_root);
        if (bound && *bound) return answer(save(store));
      }
      if (auto resolved = resolve_registered(recent_id)) {
        auto bound = store.is_bound_to(resolved->root.string());
        if (bound && *bound) {
          checked = CheckedBinding{std::move(resolved->registered_root), *stamp};
          return answer(save(store));
        }
      }
    }
  }
  auto store = OSTREL_TRY(store_for(recent_id));
  auto held = store->hold();
  if (!held) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
  return answer(save(held->store()));
}

VaultResult<std::string> OpenVaults::recent_holding(std::string_view stable_id,
                                                    const std::optional<std::string>& recent_id) {
  std::string resolved;
  OSTREL_TRY(store_holding(stable_id, recent_id, &resolved));
  return resolved;
}

VaultResult<OpenVaults::SharedStore> OpenVaults::store_holding(
    std::string_view stable_id, const std::optional<std::string>& recent_id,
    std::string* resolved) {
  if (recent_id) {
    if (resolved) *resolved = *recent_id;
    auto store = OSTREL_TRY(store_for(*recent_id));
    if (!OSTREL_TRY(holds(store, stable_id))) return core::fail(not_issued());
    return store;
  }
  auto listed = OSTREL_TRY(list_recent());
  SharedStore found;
  for (const auto& entry : listed) {
    auto store = store_for(entry.recent_id);
    if (!store) {
      if (store.error().code == kb::StoreErrorCode::IdentityConflict)
        return core::fail(std::move(store).error());
      continue;
    }
    if (!OSTREL_TRY(holds(*store, stable_id))) continue;
    if (found)
      return core::fail(failure(kb::StoreErrorCode::IdentityConflict,
                                "more than one live vault issued this document identity"));
    found = std::move(*store);
    if (resolved) *resolved = entry.recent_id;
  }
  if (!found)
    return core::fail(
        failure(kb::StoreErrorCode::NotFound, "no readable vault issued this document identity"));
  return found;
}

// ---- the search indexes -----------------------------------------------------

// Made outside the map mutex (it loads the extraction cache); the first one
// inserted wins.
VaultResult<OpenVaults::SharedIndex> OpenVaults::search_index_for(std::string_view recent_id) {
  auto existing = OSTREL_TRY(locked(indexes_, [&](auto& indexes) {
    auto it = indexes.find(recent_id);
    return it != indexes.end() ? it->second : SharedIndex();
  }));
  if (existing) return existing;
  auto made = std::make_shared<retrieval::GuardedSearchIndex>(std::in_place,
                                                              index_root_ / std::string(recent_id));
  return locked(indexes_, [&](auto& indexes) {
    return indexes.try_emplace(std::string(recent_id), made).first->second;
  });
}

retrieval::SearchGenerations::Ticket OpenVaults::begin_search(std::string_view recent_id,
                                                              std::string_view lane) {
  return generations_.begin_search(recent_id, lane);
}

core::Status<retrieval::VaultAccessError> OpenVaults::with_vault(
    std::string_view recent_id,
    const std::function<void(retrieval::VaultSource&, retrieval::SearchIndex&)>& work) {
  auto store = store_for(recent_id);
  if (!store) return core::fail(access_error(store.error()));
  auto index = search_index_for(recent_id);
  if (!index) return core::fail(access_error(index.error()));
  // What other commands committed reaches the index first, so the work
  // sees it.
  (*store)->deliver_changes();
  auto held_index = (*index)->lock();
  if (!held_index) return core::fail(retrieval::VaultAccessError{});
  // An open, current index works without the store's lock: what it reads
  // of the store takes the lock for that read, and the store's changes
  // meanwhile wait for the index, not the other way round.
  if ((*held_index)->ready() && !(*held_index)->needs_rebuild()) {
    retrieval::DocumentStoreSource source(**store);
    work(source, **held_index);
    return {};
  }
  // One that opens or rebuilds scans the vault under the store's hold as
  // well, taken after the index's lock as every thread that holds both
  // takes them, so that no operation moves files in the middle of the scan.
  auto held_store = (*store)->hold();
  if (!held_store) return core::fail(retrieval::VaultAccessError{});
  retrieval::DocumentStoreSource source(held_store->store());
  work(source, **held_index);
  return {};
}

void OpenVaults::read_saved_ahead(std::string_view recent_id) {
  // Only for a registered vault: an index handle is never made for another.
  if (!resolve_vault(recent_id)) return;
  auto index = search_index_for(recent_id);
  if (!index) return;
  if (auto held = (*index)->lock()) (**held).read_saved_ahead();
}

void OpenVaults::open_ahead(std::string_view recent_id) {
  try {
    (void)store_for(recent_id);
  } catch (...) {
    // As a failed open: the vault's first command opens it again.
  }
}

std::size_t OpenVaults::cached_store_count() {
  auto count = locked(stores_, [](auto& stores) { return stores.size(); });
  return count ? *count : 0;
}

}  // namespace ostrel::desktop::knowledge
