#pragma once
// The handle on one open vault: every read, save, creation, listing and
// observation of that vault's documents goes through a DocumentStore.
//
// Locking: the owner (the vault bridge) takes its map mutex only to find the
// store, then its per-vault mutex for the whole command. Inside, the store
// keeps its own state (identity registry, version warnings) behind one
// mutex; the suppressor's mutex is taken only while that one is held or by
// the watcher thread alone. Search hooks run after the state mutex is
// released, so they may call back into the store.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "contexts/knowledge-base/store/search_hooks.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

inline constexpr std::uint64_t kTextBudget = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kByteBudget = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kFingerprintBudget = 16ull * 1024 * 1024;

// "{modifiedMs}:{byteSize}".
std::string hint_of(std::uint64_t modified_ms, std::uint64_t byte_size);
// "{parent}/{leaf}", or the leaf alone under an empty parent.
std::string join_rel(std::string_view parent, std::string_view leaf);
// The regular-file check shared by every read by path.
StoreResult<LeafStat> assert_regular_document(const DirFd& parent, std::string_view leaf,
                                              std::string_view rel_path);
bool is_tree_visible(std::string_view rel_path, bool show_hidden);
bool link_stays_in_vault(std::string_view folder, std::string_view target);

// Result of `read`. JSON keys in field order.
struct VaultDocumentContent {
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  std::string text;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string revision_hint;
  std::string hash;
  core::OrderedJson to_json() const;
};

// Result of the byte reads; `bytes` is written as an array of numbers.
struct VaultBinaryContent {
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  std::vector<std::uint8_t> bytes;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string revision_hint;
  // Streamed: a 64 MiB read never becomes a JSON tree.
  std::string to_json_text() const;
};

// {"outcome":"created", ["propertiesNotice"], "objectRef", "relPath", "hash", "sourceRevision"}
struct CreateReceipt {
  std::optional<std::string> properties_notice;  // key left out when absent
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  std::string hash;
  std::optional<std::string> source_revision;  // null when absent
  core::OrderedJson to_json() const;
};

// {"outcome":"created","relPath"}
struct CreateFolderReceipt {
  std::string rel_path;
  core::OrderedJson to_json() const;
};

// One listed entry; every optional is written as null.
struct VaultTreeNode {
  std::optional<std::uint64_t> created_ms;
  std::string rel_path;
  std::string name;
  bool directory = false;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::string> revision_hint;
  bool symlink = false;
  std::optional<VaultDocumentObjectRefV1> object_ref;
  core::OrderedJson to_json() const;
};
core::OrderedJson to_json(const std::vector<VaultTreeNode>& nodes);

enum class MoveFolderChildren { Present, Empty, Error };
std::string_view children_text(MoveFolderChildren children);

// One offered move destination.
struct VaultMoveFolder {
  std::string rel_path;
  std::string name;
  std::optional<std::uint64_t> created_ms;
  std::optional<std::uint64_t> modified_ms;
  MoveFolderChildren children = MoveFolderChildren::Empty;
  std::optional<std::string> error;
  core::OrderedJson to_json() const;
};
core::OrderedJson to_json(const std::vector<VaultMoveFolder>& folders);

// A cancelled observation batch: distinct from an empty result.
struct ObservationCancelled {};
using ObservationResult =
    std::variant<ObservationCancelled, std::vector<VaultDocumentObjectRefV1>>;

using FileFilter = std::function<bool(std::string_view name)>;
using CancelPredicate = std::function<bool()>;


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
  const std::string& root() const { return root_; }
  const VaultScope& scope() const { return scope_; }
  std::string vault_instance_id();
  std::shared_ptr<SelfWriteSuppressor> suppressor() const { return suppressor_; }
  std::shared_ptr<std::atomic<bool>> show_hidden_flag() const { return show_hidden_; }
  void set_search_hooks(std::shared_ptr<SearchIndexHooks> hooks);

  // Reads.
  StoreResult<VaultDocumentContent> read(std::string_view stable_id);
  StoreResult<VaultBinaryContent> read_bytes_bounded(std::string_view stable_id,
                                                     std::uint64_t budget);
  StoreResult<VaultBinaryContent> read_bytes(std::string_view stable_id);
  StoreResult<std::string> read_text_at(std::string_view rel_path);
  StoreResult<std::string> document_name(std::string_view stable_id);
  StoreResult<std::string> document_revision(std::string_view stable_id);

  // Writes and creation.
  StoreResult<WriteOutcome> write(std::string_view stable_id, std::string_view text,
                                  std::string_view before_hash);
  StoreResult<WriteOutcome> write_bytes(std::string_view stable_id,
                                        std::span<const std::uint8_t> bytes,
                                        std::string_view before_hash);
  StoreResult<WriteOutcome> commit_bytes(std::string_view stable_id,
                                         std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::uint64_t budget);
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

  // Listing one folder (absent or empty sub_path: the root).
  StoreResult<std::vector<VaultTreeNode>> list(std::optional<std::string_view> sub_path);
  StoreResult<std::vector<VaultTreeNode>> list_impl(std::optional<std::string_view> sub_path,
                                                    const FileFilter& file_filter, bool observe);
  StoreResult<std::vector<VaultTreeNode>> scan_filtered(std::optional<std::string_view> sub_path,
                                                        const FileFilter& file_filter);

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

 private:
  friend struct StoreEngine;
  struct State;
  DocumentStore(VaultScope scope, std::string root, std::unique_ptr<State> state,
                std::shared_ptr<SearchIndexHooks> hooks);

  VaultScope scope_;
  std::string root_;
  std::shared_ptr<SelfWriteSuppressor> suppressor_;
  std::shared_ptr<std::atomic<bool>> show_hidden_;
  std::unique_ptr<State> state_;  // behind its own mutex, see State
  std::shared_ptr<SearchIndexHooks> hooks_;
};

}  // namespace ostrel::kb
