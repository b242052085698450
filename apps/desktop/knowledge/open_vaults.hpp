#pragma once
// OpenVaults: the desktop program's single owner of vaults: the vault
// registry (opened on first use), one DocumentStore per open vault and the
// per-vault open locks. It speaks the knowledge base's records; JSON is the
// command edge's business.
//
// Lock order: a vault's open lock, then the registry-init lock and the
// registry mutex (each only around one registry call), then the map mutexes
// (one lookup or insertion each, never held while another lock is awaited),
// then a vault's search index mutex, then its store hold
// (`DocumentStore::hold`: the store's own state mutex, held for all the work
// of one `with_store`; the store's calls in that work take no lock of their
// own). Nothing holds the registry mutex while it awaits another lock, so a
// save and the move runner may take it under a store hold, for one registry
// call. No code holds a map mutex while taking a store hold, and no work
// under a store hold waits for another thread that calls into that store.
// No thread waits for a vault's index mutex while it holds that vault's
// store: the store's changes reach the index once the hold has ended, in the
// order the operations committed (store_changes.hpp), an outside change's
// update is asked in the turn of those changes, and a search on an open,
// current index reads the store call by call under the index mutex alone;
// only a search that opens or rebuilds the index holds both, the index mutex
// first, so that no operation moves files in the middle of its scan. A
// poisoned mutex (an earlier holder unwound) is the host-unavailable
// failure.
// `with_store_unheld` takes no hold: each store call in its work takes the
// store's mutex for itself, as when no hold is taken.
//
// Of these a save takes three: the map mutex, the store hold and, once
// that has ended, the index mutex. A command on a cached store asks the
// registry for its vault only when the registry may have changed since the
// store's binding was last checked: every registry call of this process that
// may change it moves a generation on, and SQLite's data version moves on
// with every commit of another process. Else the root as registered is bound
// afresh and compared with the store's.
//
// Each vault's search index lives in "<app data>/retrieval-indexes/<recentId>"
// and is created on first use; the vault's store updates it after each save.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/desktop/knowledge/change_queue.hpp"
#include "apps/desktop/knowledge/feed_capture.hpp"
#include "apps/desktop/knowledge/vault_failure.hpp"
#include "apps/desktop/ports/vault_documents.hpp"
#include "contexts/knowledge-base/registry/records.hpp"
#include "contexts/retrieval/search_command.hpp"
#include "contexts/retrieval/search_hooks_port.hpp"
#include "platform/core/guarded.hpp"

namespace ostrel::kb {
class DocumentStore;
struct WriteOutcome;
namespace registry {
class FolderIdentityPort;
class VaultRegistry;
struct ResolvedVault;
}  // namespace registry
}  // namespace ostrel::kb

namespace ostrel::kb::editor_catalog {
struct EditorCatalogProjection;
}  // namespace ostrel::kb::editor_catalog

namespace ostrel::desktop {
class FileEditorOwner;
}  // namespace ostrel::desktop

namespace ostrel::desktop::knowledge {

class EditorCatalogTracker;
class FileEditorSessions;

inline constexpr std::string_view kRegistryUnavailable =
    "vault registry initialization unavailable";
inline constexpr std::string_view kForgetDuringMove = "有跨库移动等待恢复；处理后再移除知识库";

class OpenVaults final : public retrieval::SearchVaults,
                         public KnowledgeCapturePort,
                         public VaultDocuments {
 public:
  // Touches nothing on disk; never fails.
  static std::shared_ptr<OpenVaults> create(std::filesystem::path app_data_dir,
                                            std::filesystem::path home_dir);
  ~OpenVaults() override;
  OpenVaults(const OpenVaults&) = delete;
  OpenVaults& operator=(const OpenVaults&) = delete;

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::filesystem::path& home_dir() const { return home_dir_; }
  const std::filesystem::path& index_root() const { return index_root_; }

  // The list of vaults and the Home vault, each under the registry mutex.
  VaultResult<std::vector<kb::registry::VaultEntry>> list_recent() override;
  VaultResult<std::filesystem::path> vault_root(std::string_view recent_id) override;
  VaultResult<kb::registry::VaultEntry> register_vault(const std::filesystem::path& root);
  // The preset vault of `key`, created and registered at `root` on first use.
  VaultResult<kb::registry::VaultEntry> ensure_preset(std::string_view key,
                                                      const std::filesystem::path& root);
  // None when there is no such vault.
  VaultResult<std::optional<kb::registry::VaultEntry>> rename_vault(std::string_view recent_id,
                                                                    std::string_view display_name);
  // Refused while any listed vault awaits the recovery of a cross-vault move.
  VaultResult<std::monostate> forget(std::string_view recent_id);
  VaultResult<kb::registry::HomeVaultState> home_state();
  VaultResult<kb::registry::HomeVaultReceipt> confirm_home(
      const std::optional<std::filesystem::path>& root);
  VaultResult<kb::registry::HomeVaultReceipt> create_fresh_home();
  // The built-in help vault: written once, its receipt on a first install
  // while it is listed, else none.
  VaultResult<std::optional<kb::registry::StarterVaultReceipt>> initial_vault();
  // Whether the help vault is in the list; and the way back once it was
  // removed from it: listed again, its folder written anew when it is gone.
  VaultResult<bool> help_center_listed();
  VaultResult<kb::registry::StarterVaultReceipt> add_help_center();

  // Runs fn(kb::DocumentStore&) on the vault's store, opened and checked on
  // first use, under its store hold. fn answers a value, a StoreResult or a
  // VaultResult; the answer is the matching VaultResult.
  template <class Fn>
  auto with_store(std::string_view recent_id, Fn&& fn) {
    using Out = decltype(lift(fn(std::declval<kb::DocumentStore&>())));
    auto store = store_for(recent_id);
    if (!store) return Out(core::fail(std::move(store).error()));
    return run_on(*store, std::forward<Fn>(fn));
  }

  // fn(kb::DocumentStore&) on the vault's store through its owner's handle,
  // no hold around it: each store call in fn takes the store's lock for its
  // own steps only. For work that reads the vault mostly without that lock
  // (a folder's listing), so that several such commands run side by side.
  template <class Fn>
  auto with_store_unheld(std::string_view recent_id, Fn&& fn) {
    using Out = decltype(lift(fn(std::declval<kb::DocumentStore&>())));
    auto store = store_for(recent_id);
    if (!store) return Out(core::fail(std::move(store).error()));
    return lift(fn(**store));
  }

  // The same on the store that issued `stable_id`: the vault `recent_id`
  // when given (not-found unless it holds the identity), else the one live
  // vault that does (identity-conflict when two do).
  template <class Fn>
  auto with_store_holding(std::string_view stable_id, const std::optional<std::string>& recent_id,
                          Fn&& fn) {
    using Out = decltype(lift(fn(std::declval<kb::DocumentStore&>())));
    if (recent_id) {
      // The identity asked and fn run in one operation on the store's data.
      auto store = store_for(*recent_id);
      if (!store) return Out(core::fail(std::move(store).error()));
      return run_if_issued_on(*store, stable_id, std::forward<Fn>(fn));
    }
    auto store = store_holding(stable_id, recent_id);
    if (!store) return Out(core::fail(std::move(store).error()));
    return run_on(*store, std::forward<Fn>(fn));
  }

  // The editor's text save on the vault `recent_id`, answered as
  // `with_store_holding` answers `DocumentStore::write` there, in one hold of
  // the store: a cached store is checked to be bound to the registered root,
  // to hold the identity and saves, under that one hold; the identity is
  // looked up once.
  VaultResult<kb::WriteOutcome> write_document(std::string_view recent_id,
                                               std::string_view stable_id, std::string_view text,
                                               std::string_view before_hash);

  // The recentId of the vault `with_store_holding` runs on.
  VaultResult<std::string> recent_holding(std::string_view stable_id,
                                          const std::optional<std::string>& recent_id);

  // The search commands' access to a vault: its store and its index,
  // locked in that order around `work`.
  retrieval::SearchGenerations::Ticket begin_search(std::string_view recent_id,
                                                    std::string_view lane) override;
  core::Status<retrieval::VaultAccessError> with_vault(
      std::string_view recent_id,
      const std::function<void(retrieval::VaultSource&, retrieval::SearchIndex&)>& work) override;
  void read_saved_ahead(std::string_view recent_id) override;

  // The vault documents port (open_vaults_documents.cpp): the document-task
  // sources of tabra_sources.hpp, the craft library and the reader's
  // annotation key (reader_file.hpp), on this owner.
  TabraResult<std::string> context_tabra_version(const std::string& recent_id,
                                                 const std::string& stable_id) override;
  TabraResult<std::string> tabra_document(const std::string& recent_id,
                                          const std::string& stable_id, const std::string& revision,
                                          const std::string& digest) override;
  TabraResult<std::optional<kb::versions::RevisionDraftReceipt>> tabra_revision_draft(
      const std::string& recent_id, const std::string& stable_id) override;
  TabraResult<std::monostate> persist_tabra_revision_bytes(
      const std::string& recent_id, const std::string& stable_id, const std::string& digest,
      std::span<const std::uint8_t> bytes, const std::optional<std::string>& expected_token,
      const std::optional<kb::versions::RevisionDraft>& draft) override;
  TabraResult<std::monostate> reconcile_tabra_revision_draft(
      const std::string& recent_id, const std::string& stable_id, const std::string& digest,
      const std::optional<std::string>& expected_token,
      const kb::versions::RevisionDraft& draft) override;
  TabraResult<std::string> initialize_derived_markdown_revision(
      const std::string& recent_id, const std::filesystem::path& path,
      const kb::versions::RevisionDraft& draft) override;
  VaultResult<CraftLibraryBundle> save_craft_bundle(
      std::string_view folder, std::span<const kb::capture::CraftFile> files) override;
  core::Result<std::string> annotation_identity(std::string_view recent_id,
                                                std::string_view stable_id,
                                                std::string_view expected_revision) override;
  core::Status<std::string> context_identity(const std::string& recent_id, const std::string& id,
                                             const std::string& kind) override;
  core::Result<core::Json> context_document(const std::string& recent_id,
                                            const std::string& stable_id) override;
  core::Result<std::string> context_file_name(const std::string& recent_id,
                                              const std::string& id) override;
  core::Result<std::string> context_revision(const std::string& recent_id,
                                             const std::string& stable_id) override;
  core::Result<core::Json> context_scope(const std::string& recent_id, const std::string& operation,
                                         const core::Json& request,
                                         const std::optional<std::string>& folder) override;
  TabraResult<std::string> output_document(const std::string& recent_id,
                                           const std::string& rel_path,
                                           const std::string& digest) override;
  VaultResult<bool> link_placed(std::string_view recent_id, std::string_view rel_path,
                                std::string_view temporary,
                                const std::function<void()>& after_link) override;
  VaultResult<ListedRename> rename_listed(std::string_view recent_id, std::string_view rel_path,
                                          std::string_view new_name,
                                          const kb::FileIdentitySnapshot& snapshot) override;

  // The feed capture port (feed_capture.cpp), and where a stored capture's
  // note is now: its outcome record with the note's current relPath and
  // the given recentId.
  core::Result<core::Json> targets(const feed::EffectPermit& permit) override;
  core::Result<core::Json> target(std::string_view recent_id,
                                  const feed::EffectPermit& permit) override;
  core::Result<core::Json> publish(const core::Json& request,
                                   const feed::EffectPermit& permit) override;
  core::Result<core::Json> capture_location(std::string_view recent_id,
                                            std::string_view publication_id,
                                            const feed::EffectPermit& permit) override;

  // The file editors' sessions (file_editor_sessions.hpp), and one pass of
  // their reconciliation with the extension runtime (file_editor_reconcile.cpp;
  // the runtime's health loop runs it every 500 ms): an error text when the
  // pass ended early.
  FileEditorSessions& file_editor_sessions() const { return *file_editor_sessions_; }
  core::Status<std::string> reconcile_file_editor_effects(
      const std::shared_ptr<FileEditorOwner>& vesko);
  // fn(store) on the vault's store under its lock; none when the store is
  // busy, poisoned or cannot be opened, so the caller skips that vault (a
  // cached store is re-checked under the lock it got). It never waits for
  // the store lock, nor for a thread opening the vault.
  template <class Fn>
  auto try_with_store(std::string_view recent_id, Fn&& fn)
      -> std::optional<decltype(fn(std::declval<kb::DocumentStore&>()))>;
  // The vault's editor catalog, kept between calls while its watcher runs.
  VaultResult<kb::editor_catalog::EditorCatalogProjection> editor_catalog(
      std::string_view recent_id, bool md_only, bool include_reading);

  // Number of cached stores (tests).
  std::size_t cached_store_count();
  // Opens and caches the vault's store ahead of its first command (the
  // registry's decode and the sweep of dead temporaries), so that the
  // command waits only for what is left of it. A failure is left for that
  // command to report.
  void open_ahead(std::string_view recent_id);

  // Outside changes (open_vaults_watch.cpp). One vault is watched at a
  // time: starting a watch first stops the watchers of the other cached
  // stores, each under its own store hold. `stop_watch` opens nothing:
  // false for a vault without a cached store or without a watcher.
  VaultResult<std::monostate> start_watch(std::string_view recent_id, kb::WatchCallbacks callbacks);
  VaultResult<bool> stop_watch(std::string_view recent_id);
  // Queues the index update of one outside change; one queue per vault, so
  // a vault's updates run in the order reported. Never fails: what cannot
  // be applied leaves the index marked for a rebuild.
  void apply_external_search_change(std::string_view recent_id, kb::VaultChangeEvent change);
  // Changes were lost: the vault's index is rebuilt at its next search.
  void mark_index_stale(std::string_view recent_id);
  // Waits until the vault's queued index updates have run (tests).
  void wait_for_index_updates(std::string_view recent_id);

 private:
  // The cross-vault move runner (move_commands.cpp) takes the membership
  // lock and the participants' store holds itself.
  friend class MoveRunner;
  friend class PendingMoves;
  OpenVaults(std::filesystem::path app_data_dir, std::filesystem::path home_dir);

  // A vault's store; its own hold (DocumentStore::hold) is the vault's
  // store lock, and the hold's handle the store its holder calls.
  using SharedStore = std::shared_ptr<kb::DocumentStore>;
  using Registry = core::Guarded<std::unique_ptr<kb::registry::VaultRegistry>>;
  using SharedIndex = std::shared_ptr<retrieval::GuardedSearchIndex>;

  // `Store` is kb::DocumentStore, named late so that this header needs only
  // its declaration.
  template <class Fn, class Store>
  static auto run_on(const std::shared_ptr<Store>& store, Fn&& fn) {
    using Out = decltype(lift(fn(std::declval<Store&>())));
    auto held = store->hold();
    if (!held) return Out(core::fail(VaultFailure::host(HostRefusal::HostUnavailable)));
    return lift(fn(held->store()));
  }

  // run_on when the store issued `stable_id`, asked in the same operation
  // on its data as fn runs; else the not-issued failure.
  template <class Fn, class Store>
  static auto run_if_issued_on(const std::shared_ptr<Store>& store, std::string_view stable_id,
                               Fn&& fn) {
    using Out = decltype(lift(fn(std::declval<Store&>())));
    auto held = store->hold();
    if (!held) return Out(core::fail(VaultFailure::host(HostRefusal::HostUnavailable)));
    std::optional<Out> out;
    if (!held->store().run_if_issued(stable_id, [&](Store& s) { out.emplace(lift(fn(s))); }))
      return Out(core::fail(not_issued()));
    return std::move(*out);
  }

  // fn(store) under the store's hold if it is free at once; none when it
  // is busy or poisoned. fn answers an optional.
  template <class Fn, class Store>
  static auto try_run_on(const std::shared_ptr<Store>& store, Fn&& fn)
      -> decltype(fn(std::declval<Store&>())) {
    auto held = store->try_hold();
    if (!held || !*held) return std::nullopt;
    return fn((*held)->store());
  }

  // fn(VaultRegistry&) under the registry mutex, lifted like with_store.
  // `with_registry` may change the registry: it moves the generation on
  // before and after fn; `read_registry` is for the calls that only read.
  template <class Fn>
  auto with_registry(Fn&& fn) -> decltype(lift(fn(std::declval<kb::registry::VaultRegistry&>())));
  template <class Fn>
  auto read_registry(Fn&& fn) -> decltype(lift(fn(std::declval<kb::registry::VaultRegistry&>())));

  VaultResult<Registry*> registry();
  VaultResult<std::pair<std::filesystem::path, std::string>> resolve_vault(
      std::string_view recent_id);
  VaultResult<kb::registry::ResolvedVault> resolve_registered(std::string_view recent_id);
  VaultResult<SharedStore> store_for(std::string_view recent_id);
  // The store for a caller that never waits (reconciliation): the cached
  // one, else one opened now; none while another thread opens it.
  std::optional<SharedStore> store_without_waiting(std::string_view recent_id);
  // The body of store_for, under the vault's opening lock.
  VaultResult<SharedStore> open_store(std::string_view recent_id);
  VaultResult<std::shared_ptr<std::mutex>> open_lock(std::string_view recent_id);
  VaultResult<SharedStore> store_holding(std::string_view stable_id,
                                         const std::optional<std::string>& recent_id,
                                         std::string* resolved = nullptr);
  VaultResult<SharedIndex> search_index_for(std::string_view recent_id);
  VaultResult<bool> holds(const SharedStore& store, std::string_view stable_id);
  // The selected vault's answer for an identity it did not issue.
  static VaultFailure not_issued();
  VaultResult<std::monostate> drop_cached(std::string_view recent_id);
  VaultResult<std::monostate> refuse_during_cross_vault_move(
      const std::vector<kb::registry::VaultEntry>& listed);

  std::mutex membership_lock_;
  std::unique_ptr<kb::registry::FolderIdentityPort> identities_;
  std::unique_ptr<Registry> registry_cell_;  // filled once, under registry_init_lock_
  std::atomic<Registry*> registry_{nullptr};
  std::mutex registry_init_lock_;
  std::filesystem::path app_data_dir_;
  std::filesystem::path home_dir_;
  std::filesystem::path index_root_;
  // Moved on by every registry call that may change it.
  std::atomic<std::uint64_t> registry_generation_{0};
  // Where the registry stood: this process's generation and the database's
  // data version, which another process's commit moves on.
  struct RegistryStamp {
    std::uint64_t generation = 0;
    std::uint64_t data_version = 0;
    bool operator==(const RegistryStamp&) const = default;
  };
  VaultResult<RegistryStamp> registry_stamp();
  // The root a cached store was last found bound to, as registered, and
  // the registry's stamp read before it was resolved; under the store's
  // hold. A command binds that root afresh instead of asking the registry
  // while the stamp stands.
  struct CheckedBinding {
    std::string registered_root;
    RegistryStamp stamp;
  };
  struct CachedStore {
    SharedStore store;
    std::shared_ptr<CheckedBinding> checked;
  };
  core::Guarded<std::map<std::string, CachedStore, std::less<>>> stores_;
  core::Guarded<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> open_locks_;
  core::Guarded<std::map<std::string, SharedIndex, std::less<>>> indexes_;
  retrieval::SearchGenerations generations_;

  std::shared_ptr<EditorCatalogTracker> catalog_tracker(std::string_view recent_id);
  core::Guarded<std::map<std::string, std::shared_ptr<EditorCatalogTracker>, std::less<>>>
      catalogs_;

  std::shared_ptr<ChangeQueue> change_queue(std::string_view recent_id);
  void apply_change_now(std::string_view recent_id, const kb::VaultChangeEvent& change);
  std::shared_ptr<FileEditorSessions> file_editor_sessions_;
  VaultResult<SharedStore> cached_store(std::string_view recent_id);
  VaultResult<CachedStore> cached_entry(std::string_view recent_id);
  VaultResult<bool> cached_store_is_current(kb::DocumentStore& store, std::string_view recent_id);

  // Last: the queues' threads end before the stores and indexes they use.
  core::Guarded<std::map<std::string, std::shared_ptr<ChangeQueue>, std::less<>>> change_queues_;
};

template <class Fn>
auto OpenVaults::try_with_store(std::string_view recent_id, Fn&& fn)
    -> std::optional<decltype(fn(std::declval<kb::DocumentStore&>()))> {
  using Out = std::optional<decltype(fn(std::declval<kb::DocumentStore&>()))>;
  auto store = store_without_waiting(recent_id);
  if (!store) return std::nullopt;
  return try_run_on(*store, [&](auto& s) -> Out {
    auto current = cached_store_is_current(s, recent_id);
    if (!current || !*current) return Out();
    return Out(fn(s));
  });
}

}  // namespace ostrel::desktop::knowledge
