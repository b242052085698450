#pragma once
// The handle on one open vault: every read, save, creation, listing and
// observation of that vault's documents goes through a DocumentStore.
//
// Reads, saves, creations and listings refuse while a cross-vault move of
// the vault awaits recovery (write-failed, the move's recovery message);
// `document_name`, `document_revision`, `holds` and observation still answer.
// Paths inside ".ostrel" and the identity file are never documents
// (protected).
//
// Locking: the store keeps its state (identity registry, version warnings,
// listing cache) behind one mutex, which is not recursive. Each call takes
// it for its own work, unless it is made through a held handle (`hold`):
// the owner (the vault bridge) holds the store for a whole command and
// makes the calls of that command through the hold's handle, which run
// under that one hold. A thread that holds the store never calls it through
// another handle (that call would wait for its own hold). The self-write
// suppressor's mutex is taken only while the state mutex is held or by a
// watcher alone. Listeners run after the lock: a call's changes are told
// once its own lock, or the hold it was made through, has ended, in the
// order the operations committed (store_changes.hpp). A store whose mutex holder unwound through an
// exception answers internal "the document store is poisoned" to every
// later call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/store/duplicate.hpp"
#include "contexts/knowledge-base/store/navigation_order.hpp"
#include "contexts/knowledge-base/store/rename_move.hpp"
#include "contexts/knowledge-base/store/store_changes.hpp"
#include "contexts/knowledge-base/store/store_creation.hpp"
#include "contexts/knowledge-base/store/store_drafts.hpp"
#include "contexts/knowledge-base/store/store_listener.hpp"
#include "contexts/knowledge-base/store/store_listing.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"
#include "contexts/knowledge-base/store/store_records.hpp"
#include "contexts/knowledge-base/store/store_saves.hpp"
#include "contexts/knowledge-base/store/store_structure.hpp"
#include "contexts/knowledge-base/store/store_trash.hpp"
#include "contexts/knowledge-base/store/store_versions.hpp"
#include "contexts/knowledge-base/store/trash.hpp"
#include "contexts/knowledge-base/store/version_restore.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/versions/file_editor_recovery.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"
#include "contexts/knowledge-base/watch/vault_change.hpp"

namespace ostrel::kb {

namespace identity {
class IdentityRegistry;
}  // namespace identity
namespace properties {
struct PropertySnapshot;
struct PropertyAction;
}  // namespace properties

inline constexpr std::uint64_t kTextBudget = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kByteBudget = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kFingerprintBudget = 16ull * 1024 * 1024;

// A cancelled observation batch: distinct from an empty result.
struct ObservationCancelled {};
using ObservationResult = std::variant<ObservationCancelled, std::vector<VaultDocumentObjectRefV1>>;

using CancelPredicate = std::function<bool()>;

struct StoreState;
struct StoreHold;

class DocumentStore {
 public:
  // Binds the root, loads its identity registry. `listeners` are told of
  // every change in their order (store_listener.hpp); none may be null.
  static StoreResult<std::unique_ptr<DocumentStore>> open(std::string_view root,
                                                          StoreListeners listeners = {});
  ~DocumentStore();
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  // The store's state mutex held by the caller until the hold ends. Its
  // handle (`store`) is the store as the holder calls it: those calls take
  // no lock of their own, and every other caller waits. A hold taken
  // through a held handle is nested: it hands out that same handle and ends
  // nothing. A hold ends on the thread that took it, before the store goes;
  // one unwound by an exception poisons the store. Fails (poisoned) when an
  // earlier holder unwound.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    DocumentStore& store() const { return *store_; }

   private:
    friend class DocumentStore;
    Hold(StoreState& state, std::unique_ptr<StoreHold> hold);
    explicit Hold(DocumentStore& nested) : store_(&nested) {}
    std::unique_ptr<DocumentStore> held_;  // none when nested
    DocumentStore* store_;
  };
  StoreResult<Hold> hold();
  // The hold without waiting: none while another caller holds the store.
  StoreResult<std::optional<Hold>> try_hold();

  // Handle.
  StoreResult<bool> is_bound_to(std::string_view root) const;
  bool holds(std::string_view stable_id);
  // work(store) when this store issued `stable_id`, asked and done in one
  // operation on its data: the registry is locked and merged once for both,
  // and work's calls on `store` (a held handle) run inside it. False, with
  // nothing done, as `holds` answers false.
  bool run_if_issued(std::string_view stable_id, const std::function<void(DocumentStore&)>& work);
  bool set_show_hidden(bool flag);
  bool show_hidden() const;
  const std::string& root() const;
  const VaultScope& scope() const;
  std::string vault_instance_id();

  // Reads. `read` gives the text (at most 16 MiB, valid UTF-8) with its
  // content hash, the value a later save passes as `before_hash`; the byte
  // reads give up to `budget` (at most 64 MiB) bytes unhashed.
  StoreResult<VaultDocumentContent> read(std::string_view stable_id);
  StoreResult<VaultBinaryContent> read_bytes_bounded(std::string_view stable_id,
                                                     std::uint64_t budget);
  StoreResult<VaultBinaryContent> read_bytes(std::string_view stable_id);
  StoreResult<std::string> read_text_at(std::string_view rel_path);
  StoreResult<std::string> document_name(std::string_view stable_id);
  StoreResult<std::string> document_revision(std::string_view stable_id);

  // Saves (store_saves.hpp): this handle's StoreSaves, and its calls by
  // name. `write` is the editor's text save with its property commit;
  // `write_bytes` the bytes as given, at most 64 MiB.
  StoreSaves saves() const;
  StoreResult<WriteOutcome> write(std::string_view stable_id, std::string_view text,
                                  std::string_view before_hash) {
    return saves().write(stable_id, text, before_hash);
  }
  StoreResult<std::optional<WriteOutcome>> write_if_issued(std::string_view stable_id,
                                                           std::string_view text,
                                                           std::string_view before_hash) {
    return saves().write_if_issued(stable_id, text, before_hash);
  }
  StoreResult<WriteOutcome> write_bytes(std::string_view stable_id,
                                        std::span<const std::uint8_t> bytes,
                                        std::string_view before_hash) {
    return saves().commit_bytes(stable_id, bytes, before_hash, kByteBudget);
  }
  StoreResult<WriteOutcome> commit_bytes(std::string_view stable_id,
                                         std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::uint64_t budget) {
    return saves().commit_bytes(stable_id, bytes, before_hash, budget);
  }

  // Creations (store_creation.hpp): this handle's StoreCreation, and its
  // calls by name.
  StoreCreation creation() const;
  StoreResult<CreateReceipt> create_with_initial_identity(
      std::string_view rel_path, std::string_view text, bool exclusive,
      std::optional<std::string> source_revision, std::optional<std::string> object_type,
      std::optional<std::string> initial_stable_id) {
    return creation().create_with_initial_identity(
        rel_path, text, exclusive, std::move(source_revision), std::move(object_type),
        std::move(initial_stable_id));
  }
  StoreResult<CreateReceipt> create_bytes_with_initial_identity(
      std::string_view rel_path, std::span<const std::uint8_t> bytes, bool exclusive,
      std::optional<std::string> source_revision, std::optional<std::string> object_type,
      std::optional<std::string> initial_stable_id) {
    return creation().create_bytes_with_initial_identity(
        rel_path, bytes, exclusive, std::move(source_revision), std::move(object_type),
        std::move(initial_stable_id));
  }
  StoreResult<bool> adopt_interrupted_creation(std::string_view rel_path,
                                               std::string_view stable_id,
                                               std::string_view expected_hash,
                                               std::optional<std::string> object_type) {
    return creation().adopt_interrupted_creation(rel_path, stable_id, expected_hash,
                                                 std::move(object_type));
  }
  StoreResult<std::string> create_folder(std::optional<std::string_view> parent_path,
                                         std::string_view name) {
    return creation().create_folder(parent_path, name);
  }

  // Listings (store_listing.hpp): this handle's StoreListing, and its
  // calls by name.
  StoreListing listing() const;
  StoreResult<std::vector<VaultTreeNode>> list(std::optional<std::string_view> sub_path) {
    return listing().list(sub_path);
  }
  StoreResult<ListingReply> list_text(std::optional<std::string_view> sub_path,
                                      std::string buffer) {
    return listing().list_text(sub_path, std::move(buffer));
  }
  StoreResult<std::vector<VaultTreeNode>> list_unobserved(std::optional<std::string_view> sub_path,
                                                          const FileFilter& filter) {
    return listing().list_unobserved(sub_path, filter);
  }
  StoreResult<std::vector<std::vector<ListedRow>>> list_unobserved_each(
      std::span<const std::optional<std::string>> sub_paths, const FileFilter& filter) {
    return listing().list_unobserved_each(sub_paths, filter);
  }

  // Observation of a batch of file paths: all or nothing.
  StoreResult<std::vector<VaultDocumentObjectRefV1>> observe_paths(
      std::span<const std::string> paths);
  StoreResult<ObservationResult> observe_paths_cancellable(std::span<const std::string> paths,
                                                           const CancelPredicate& should_cancel);

  StoreResult<std::vector<VaultMoveFolder>> list_move_folders(
      std::optional<std::string_view> sub_path, std::optional<std::string_view> exclude_subtree) {
    return listing().list_move_folders(sub_path, exclude_subtree);
  }

  // Structural operations (store_structure.hpp) and the trash
  // (store_trash.hpp): this handle's StoreStructure and StoreTrash, and
  // their calls by name.
  StoreStructure structure() const;
  StoreTrash trash() const;
  StoreResult<RenameReceipt> rename_document(std::string_view stable_id,
                                             std::string_view new_name) {
    return structure().rename_document(stable_id, new_name);
  }
  StoreResult<RenameReceipt> rename_document_checked(std::string_view stable_id,
                                                     std::string_view new_name,
                                                     const FileIdentitySnapshot& expected) {
    return structure().rename_document_checked(stable_id, new_name, expected);
  }
  StoreResult<RenameReceipt> rename_folder(std::string_view rel_path, std::string_view new_name) {
    return structure().rename_folder(rel_path, new_name);
  }
  StoreResult<MoveReceipt> move_document(std::string_view stable_id,
                                         std::optional<std::string_view> destination) {
    return structure().move_document(stable_id, destination);
  }
  StoreResult<MoveReceipt> move_folder(std::string_view rel_path,
                                       std::optional<std::string_view> destination) {
    return structure().move_folder(rel_path, destination);
  }
  StoreResult<DuplicateReceipt> duplicate_document(std::string_view stable_id) {
    return structure().duplicate_document(stable_id);
  }
  StoreResult<DuplicateReceipt> duplicate_folder(std::string_view rel_path) {
    return structure().duplicate_folder(rel_path);
  }
  StoreResult<TrashReceipt> remove(std::string_view stable_id) { return trash().remove(stable_id); }
  StoreResult<TrashReceipt> remove_folder(std::string_view rel_path) {
    return trash().remove_folder(rel_path);
  }
  StoreResult<std::vector<TrashEntry>> list_trash() { return trash().list_trash(); }
  StoreResult<TrashPreviewContent> read_trash(std::string_view trash_id) {
    return trash().read_trash(trash_id);
  }
  StoreResult<RestoreReceipt> restore(std::string_view trash_id) {
    return trash().restore(trash_id);
  }
  StoreResult<PurgeReceipt> purge(std::string_view trash_id, bool force) {
    return trash().purge(trash_id, force);
  }
  StoreResult<ReconcileReceipt> reconcile() { return trash().reconcile(); }
  StoreResult<NavigationOrder> read_navigation_order() {
    return structure().read_navigation_order();
  }
  StoreResult<NavigationOrder> write_navigation_order(std::string_view folder,
                                                      const std::vector<std::string>& children,
                                                      std::string_view expected_revision) {
    return structure().write_navigation_order(folder, children, expected_revision);
  }

  // Saved versions (store_versions.hpp): this handle's StoreVersions, and
  // its calls by name. Restores clear the document's warning when they
  // succeed and set it when history could not be kept although the
  // document was.
  StoreVersions saved_versions() const;
  std::optional<std::string> version_warning(std::string_view stable_id) {
    return saved_versions().version_warning(stable_id);
  }
  StoreResult<std::vector<versions::DocumentVersion>> versions(std::string_view stable_id) {
    return saved_versions().versions(stable_id);
  }
  StoreResult<versions::DocumentVersionList> list_versions(std::string_view stable_id) {
    return saved_versions().list_versions(stable_id);
  }
  void version_warning(std::string_view stable_id, std::optional<std::string> warning) {
    saved_versions().version_warning(stable_id, std::move(warning));
  }
  StoreResult<std::optional<versions::DocumentVersion>> record_version(
      std::string_view stable_id, std::span<const std::uint8_t> bytes,
      versions::VersionSource source) {
    return saved_versions().record_version(stable_id, bytes, source);
  }
  StoreResult<versions::DocumentVersionBytes> read_version_bytes(std::string_view stable_id,
                                                                 std::string_view version_id) {
    return saved_versions().read_version_bytes(stable_id, version_id);
  }
  StoreResult<versions::DocumentVersionContent> read_version(std::string_view stable_id,
                                                             std::string_view version_id) {
    return saved_versions().read_version(stable_id, version_id);
  }
  StoreStatus pin_version(std::string_view stable_id, std::string_view version_id, bool pinned) {
    return saved_versions().pin_version(stable_id, version_id, pinned);
  }
  // Records the current text while it still hashes to `expected_hash`.
  StoreResult<std::optional<versions::DocumentVersion>> checkpoint_version(
      std::string_view stable_id, std::string_view expected_hash, versions::VersionSource source);
  void establish_binary_version_baseline(std::string_view stable_id,
                                         std::string_view expected_hash) {
    saved_versions().establish_binary_version_baseline(stable_id, expected_hash);
  }
  // A text restore through `write` (managed editor files refused first);
  // the current content is kept ("auto") before, the restored ("restore")
  // after. The byte form goes through `commit_bytes`.
  StoreResult<DocumentVersionRestore> restore_version(std::string_view stable_id,
                                                      std::string_view version_id,
                                                      std::string_view before_hash);
  StoreResult<WriteOutcome> restore_binary_version(std::string_view stable_id,
                                                   std::string_view version_id,
                                                   std::string_view before_hash);

  // Revision drafts and file-editor recovery records (store_drafts.hpp):
  // this handle's StoreDrafts, and its calls by name.
  StoreDrafts drafts() const;
  StoreResult<std::optional<versions::RevisionDraftReceipt>> read_revision_at(
      std::string_view rel_path) {
    return drafts().read_revision_at(rel_path);
  }
  StoreResult<std::optional<versions::RevisionDraftReceipt>> read_revision_draft(
      std::string_view stable_id) {
    return drafts().read_revision_draft(stable_id);
  }
  StoreResult<versions::RevisionDraftReceipt> write_revision_draft(
      std::string_view stable_id, const versions::RevisionDraft& snapshot,
      const std::optional<std::string>& expected_token) {
    return drafts().write_revision_draft(stable_id, snapshot, expected_token);
  }
  StoreResult<versions::FileEditorRecoveryReceipt> preserve_file_editor_recovery(
      std::string_view stable_id, const versions::FileEditorRecovery& recovery) {
    return drafts().preserve_file_editor_recovery(stable_id, recovery);
  }
  StoreResult<std::optional<versions::FileEditorRecoveryReceipt>> read_file_editor_recovery(
      std::string_view stable_id, std::string_view editor_id) {
    return drafts().read_file_editor_recovery(stable_id, editor_id);
  }
  StoreStatus dismiss_file_editor_recovery(std::string_view stable_id, std::string_view editor_id,
                                           std::string_view recovery_ref) {
    return drafts().dismiss_file_editor_recovery(stable_id, editor_id, recovery_ref);
  }
  // Content properties (store_properties.cpp). Each settles an interrupted
  // property transaction of the vault first; a journal that matches none of
  // its states is set aside once (both snapshots kept) and reported as the
  // next save's or creation's properties notice, so the vault goes on.
  // `recover_properties` also runs the move fence.
  StoreStatus recover_properties();
  // The lifecycle hooks, for operations outside the store's modules; inside
  // them the same steps are functions of the held store
  // (store_properties.hpp).
  StoreStatus validate_property_manifest();
  StoreStatus initialize_property_audit(std::string_view stable_id);
  StoreStatus touch_property_audit(std::string_view stable_id);
  StoreStatus copy_properties(std::string_view source_id, std::string_view copy_id);
  // One document's properties; a patch checks the revision and source the
  // caller read, applies the action and commits front matter and manifest
  // together; the listing covers at most 100 folders and 500 documents.
  StoreResult<properties::PropertySnapshot> read_properties(std::string_view stable_id);
  StoreResult<properties::PropertySnapshot> patch_properties(
      std::string_view stable_id, std::uint64_t expected_revision, std::string_view expected_source,
      const properties::PropertyAction& action);
  StoreResult<std::vector<properties::PropertySnapshot>> list_properties();

  // Cross-vault moves (contexts/knowledge-base/moves/): the suppressor the
  // move's own file operations tell; the identity registry written when its
  // file is missing (the vault instance id); the registry reloaded from disk
  // after a move replaced its file.
  SelfWriteSuppressor& self_write_suppressor();
  StoreResult<std::string> ensure_identity_persisted();
  StoreStatus reload_identity();
  // Feed capture (capture/capture_registration.cpp): `edit` on the identity
  // registry under the store's lock, then a changed registry written.
  StoreStatus edit_identity(const std::function<StoreStatus(identity::IdentityRegistry&)>& edit);
  // What such a module put in place under its own steps, told to the
  // listeners as a save tells them: a note with its identity and text, a
  // file by its path.
  void tell_placed(const WrittenDocument& note);
  void tell_placed(std::string_view rel_path);
  // A file a caller outside the store wrote and synced as `temporary` in the
  // folder of `rel_path`, given the name `rel_path` by the store: never over
  // a file (target-exists), the listeners told after, as for a creation. The
  // watcher still reports it (the vault's tree hears of the file from it).
  // `after_link` runs once the name stands, before the folder is synced.
  // True once the folder synced; false when the name stands but the sync
  // failed. The temporary name stays for the caller to remove.
  StoreResult<bool> link_placed(std::string_view rel_path, std::string_view temporary,
                                const std::function<void()>& after_link);

  // The change sets other threads' operations committed and have not yet
  // delivered, delivered now, so what follows sees them (a search). Does
  // nothing through a held handle: nothing waits for the delivery turn
  // under the store's lock.
  void deliver_changes();
  // `work(owner's handle)` in the turn of the changes, after those the
  // operations before it committed and before any later one's: a step that
  // reads the vault after an outside change, in order with the store's own
  // changes. Run once the hold it was asked under ends (or at once, asked
  // through the owner's handle).
  void after_changes(std::function<void(DocumentStore&)> work);

  // Until the quiet-period fold of the registry log (registry_fold.hpp) is
  // neither due nor running; false when `timeout` passed first (tests).
  bool wait_registry_quiet(std::chrono::milliseconds timeout);

  using FingerprintCacheStats = kb::FingerprintCacheStats;
  FingerprintCacheStats fingerprint_cache_stats() { return listing().fingerprint_cache_stats(); }

  // Watching for outside changes (store_watch.cpp). `start_watch`
  // starts the vault's watcher unless one runs (then it succeeds and the new
  // callbacks are dropped); errors: internal "watch_unavailable:{reason}".
  // `stop_watch` stops the watcher and waits for its thread; true when the
  // store had one. Dropping the store stops it too.
  StoreStatus start_watch(WatchCallbacks callbacks);
  bool stop_watch();

 private:
  explicit DocumentStore(std::unique_ptr<StoreState> state);
  // A held handle on the owner's state.
  DocumentStore(StoreState& state, std::unique_ptr<StoreHold> held);
  // What this handle's calls change, told to the listeners
  // (store_notices.hpp).
  StoreNotices notices() const;
  // The hold this handle's calls run under; none for the owner's handle.
  StoreHold* held_lock() const { return held_.get(); }

  std::unique_ptr<StoreState> owned_;  // the owner's handle only
  StoreState* state_;
  std::unique_ptr<StoreHold> held_;  // a held handle only; released first
};

}  // namespace ostrel::kb
