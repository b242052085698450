#pragma once
// What the search index needs from a vault's document store: folder
// listings, text and byte reads, identity observation. The index depends on
// this port alone, so the store's own layout can change without touching the
// matching and maintenance logic; DocumentStoreSource adapts the real store.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/retrieval/retrieval_error.hpp"

namespace ostrel::retrieval {

// A check that answers false once the work has been superseded.
using IsCurrent = std::function<bool()>;

// One row of a folder listing.
// What tells one state of a file or folder from another: writing a file,
// or adding, removing or renaming a folder's entries, changes at least one
// field (the change time cannot be set back by a program).
struct EntryStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const EntryStamp&) const = default;
};

struct ListedEntry {
  std::string rel_path;
  std::string name;
  bool directory = false;
  bool symlink = false;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> modified_ms;
  // A file's stamp from the status it was listed with, when the source
  // has it: the same as `stamp` of its path at that moment.
  std::optional<EntryStamp> stamp;
};

// A bounded byte read by identity: where the file is now, and its bytes.
struct FileBytes {
  std::string rel_path;
  std::vector<std::uint8_t> bytes;
};

// `read_text_at` and `stamp` may be called from several threads at once;
// every other call comes from one thread at a time.
class VaultSource {
 public:
  virtual ~VaultSource() = default;
  virtual std::string vault_instance_id() = 0;
  // One folder (none: the root); files only when `file_filter` accepts their
  // name, folders always. Never records observed identities.
  virtual RetrievalResult<std::vector<ListedEntry>> list(
      std::optional<std::string_view> folder,
      const std::function<bool(std::string_view)>& file_filter) = 0;
  // `list` of several folders, in their order; the first failing folder's
  // error. A source may read them on several threads at once, so
  // `file_filter` must allow calls from them.
  virtual RetrievalResult<std::vector<std::vector<ListedEntry>>> list_each(
      std::span<const std::optional<std::string>> folders,
      const std::function<bool(std::string_view)>& file_filter) {
    std::vector<std::vector<ListedEntry>> out;
    out.reserve(folders.size());
    for (const auto& folder : folders) {
      out.push_back(OSTREL_TRY(
          list(folder ? std::optional<std::string_view>(*folder) : std::nullopt, file_filter)));
    }
    return out;
  }
  // UTF-8 text of at most 16 MiB.
  virtual RetrievalResult<std::string> read_text_at(std::string_view rel_path) = 0;
  // The stableId of each path, in order; unknown files get an identity.
  virtual RetrievalResult<std::vector<std::string>> observe_paths(
      std::span<const std::string> paths) = 0;
  // The same; none when `is_current` turned false.
  virtual RetrievalResult<std::optional<std::vector<std::string>>> observe_paths_cancellable(
      std::span<const std::string> paths, const IsCurrent& is_current) = 0;
  virtual RetrievalResult<FileBytes> read_bytes_bounded(std::string_view stable_id,
                                                        std::uint64_t budget) = 0;
  // The stamp of a vault path (empty: the root), a final symbolic link not
  // followed. None when it cannot be taken: whoever asked then lists, reads
  // and observes as if it had never seen the path.
  virtual std::optional<EntryStamp> stamp(std::string_view /*rel_path*/) { return std::nullopt; }
  // What else a folder listing depends on (such as whether hidden entries
  // are shown); listings are reused only while it stays the same.
  virtual std::string listing_context() { return {}; }
};

}  // namespace ostrel::retrieval
