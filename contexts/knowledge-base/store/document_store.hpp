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
// Locking: the owner (the vault bridge) takes its map mutex only to find the
// store, then its per-vault mutex for the whole command. Inside, the store
// keeps its own state (identity registry, version warnings, listing cache)
// behind one mutex; the self-write suppressor's mutex is taken only while
// that one is held or by a watcher alone. Search hooks run after the state
// mutex is released, so they may call back into the store. A store whose
// mutex holder unwound through an exception answers internal "the document
// store is poisoned" to every later call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contexts/knowledge-base/store/search_hooks.hpp"
#include "contexts/knowledge-base/store/store_records.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/error.hpp"
#include "contexts/knowledge-base/watch/vault_change.hpp"

namespace ostrel::kb {

inline constexpr std::uint64_t kTextBudget = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kByteBudget = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kFingerprintBudget = 16ull * 1024 * 1024;

// A cancelled observation batch: distinct from an empty result.
struct ObservationCancelled {};
using ObservationResult = std::variant<ObservationCancelled, std::vector<VaultDocumentObjectRefV1>>;

using FileFilter = std::function<bool(std::string_view name)>;
using CancelPredicate = std::function<bool()>;

struct StoreState;

class DocumentStore {
 public:
  // Binds the root, loads its identity registry. `hooks` may be null (no-op).
  static StoreResult<std::unique_ptr<DocumentStore>> open(
      std::string_view root, std::shared_ptr<SearchIndexHooks> hooks = nullptr);
  ~DocumentStore();
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  // Handle.
  StoreResult<bool> is_bound_to(std::string_view root) const;
  bool holds(std::string_view stable_id);
  bool set_show_hidden(bool flag);
  bool show_hidden() const;
  const std::string& root() const;
  const VaultScope& scope() const;
  std::string vault_instance_id();
  void set_search_hooks(std::shared_ptr<SearchIndexHooks> hooks);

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

  // Saves. Each replaces the document's bytes only while the file still
  // holds the bytes whose hash is `before_hash`, through a synced temporary
  // file renamed over it. A conflict is an answer, not an error: the file
  // another writer left stays as it is, no temporary file remains, and the
  // conflict tells whether the new bytes had already been renamed into place
  // (`committed`) when the change was seen. Before the first overwrite of a
  // document its current bytes are kept as its first version; a failure
  // there only sets `version_warning`. A written save tells the search hooks.
  //
  // `write`: the editor's text save. Files that a managed editor owns
  // (".canvas", ".csv", ".xlsx", any case) are refused (permission-denied).
  // When the text changes, the property manifest's entry for the document is
  // stamped in the same journalled commit: after a crash the next save or
  // creation finishes or rolls it back; a conflict clears the journal and
  // leaves the manifest alone. At most 16 MiB.
  StoreResult<WriteOutcome> write(std::string_view stable_id, std::string_view text,
                                  std::string_view before_hash);
  // The bytes as given, without the property commit; at most 64 MiB.
  StoreResult<WriteOutcome> write_bytes(std::string_view stable_id,
                                        std::span<const std::uint8_t> bytes,
                                        std::string_view before_hash);
  // `write_bytes` under a caller's budget (over it: write-failed, nothing
  // written).
  StoreResult<WriteOutcome> commit_bytes(std::string_view stable_id,
                                         std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::uint64_t budget);

  // Creation of a document at `rel_path` (at most 16 MiB) with a fresh
  // identity, or `initial_stable_id` when given (exclusive only). With
  // `exclusive` an existing file is refused (target-exists) and nothing is
  // touched; without it the existing file keeps its identity, its bytes
  // become its first version and the new bytes replace it. A creation whose
  // identity cannot be persisted removes the file again. The property audit
  // of a new document failing leaves the document and a `properties_notice`.
  StoreResult<CreateReceipt> create_with_initial_identity(
      std::string_view rel_path, std::string_view text, bool exclusive,
      std::optional<std::string> source_revision, std::optional<std::string> object_type,
      std::optional<std::string> initial_stable_id);
  StoreResult<CreateReceipt> create_bytes_with_initial_identity(
      std::string_view rel_path, std::span<const std::uint8_t> bytes, bool exclusive,
      std::optional<std::string> source_revision, std::optional<std::string> object_type,
      std::optional<std::string> initial_stable_id);
  StoreResult<std::string> create_folder(std::optional<std::string_view> parent_path,
                                         std::string_view name);

  // Listing one folder (absent or empty sub_path: the root), sorted by name,
  // hidden entries only with `show_hidden`. `list` observes: every file gets
  // its identity (issued and persisted when new). `list_unobserved` keeps
  // the files `filter` accepts and issues nothing (objectRef null).
  StoreResult<std::vector<VaultTreeNode>> list(std::optional<std::string_view> sub_path);
  StoreResult<std::vector<VaultTreeNode>> list_unobserved(std::optional<std::string_view> sub_path,
                                                          const FileFilter& filter);

  // Observation of a batch of file paths: all or nothing.
  StoreResult<std::vector<VaultDocumentObjectRefV1>> observe_paths(
      std::span<const std::string> paths);
  StoreResult<ObservationResult> observe_paths_cancellable(std::span<const std::string> paths,
                                                           const CancelPredicate& should_cancel);

  // Move destinations: one level of real folders.
  StoreResult<std::vector<VaultMoveFolder>> list_move_folders(
      std::optional<std::string_view> sub_path, std::optional<std::string_view> exclude_subtree);

  // Version warnings kept in memory (set by the versioning operations).
  std::optional<std::string> version_warning(std::string_view stable_id);

  // Listing fingerprint cache statistics (for tests and benchmarks).
  struct FingerprintCacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  FingerprintCacheStats fingerprint_cache_stats();

  // Watching for outside changes (watch/store_watch.cpp). `start_watch`
  // starts the vault's watcher unless one runs (then it succeeds and the new
  // callbacks are dropped); errors: internal "watch_unavailable:{reason}".
  // `stop_watch` stops the watcher and waits for its thread; true when the
  // store had one. Dropping the store stops it too.
  StoreStatus start_watch(WatchCallbacks callbacks);
  bool stop_watch();

 private:
  DocumentStore(std::unique_ptr<StoreState> state, std::shared_ptr<SearchIndexHooks> hooks);
  void tell_written(const StoreResult<WriteOutcome>& outcome);

  std::unique_ptr<StoreState> state_;
  std::shared_ptr<SearchIndexHooks> hooks_;
};

}  // namespace ostrel::kb
