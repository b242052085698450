#pragma once
// Reading side of descriptor-relative access: status of one name, identity,
// opening for reading, listings and link targets. Nothing follows a link.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/status_stamp.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

struct InodeId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const InodeId&, const InodeId&) = default;

  core::OrderedJson to_json() const;
  // Accepts {"dev":..,"ino":..} (each once, other keys ignored) or [dev, ino].
  static std::optional<InodeId> from_json(const core::OrderedJson& value);
  static std::optional<InodeId> from_json(const core::Json& value);
};

struct LeafStat {
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::uint64_t> created_ms;
  bool is_file = false;
  bool is_dir = false;
  bool is_symlink = false;
};

struct DirEntryInfo {
  std::string name;
  LeafStat stat;
  // The status the row was read from, so a caller need not take it again.
  StatusStamp stamp;
  // Its st_mode.
  std::uint32_t mode = 0;
};

inline constexpr std::size_t kMaxListingRows = 200'000;
inline constexpr std::size_t kLinkTargetBuffer = 1024;

// seconds × 1000 + nanoseconds ÷ 1e6; nothing on overflow or before 1970.
std::optional<std::uint64_t> timespec_millis(std::int64_t seconds, std::int64_t nanoseconds);

// Reads `size` bytes at `offset` whole, across EINTR and short reads, and
// leaves the descriptor's offset alone; false on an error or on the end of
// the file before them (a file cut meanwhile).
bool read_whole_at(int fd, char* into, std::size_t size, std::uint64_t offset);

InodeId inode_of(const struct stat& st);

StoreResult<LeafStat> stat_leaf(const DirFd& dir, std::string_view name,
                                std::string_view display_path);
StoreResult<InodeId> inode_at(const DirFd& dir, std::string_view name,
                              std::string_view display_path);
StoreResult<FileFd> open_leaf_read_flags(const DirFd& dir, std::string_view name,
                                         std::string_view display_path, int extra_flags);

struct OpenInspection {
  InodeId id;
  bool is_regular_file = false;
};
StoreResult<OpenInspection> inspect_open(const FileFd& file, std::string_view display_path);

StoreResult<std::vector<DirEntryInfo>> read_dir_entries(const DirFd& dir,
                                                        std::string_view display_path);
// The same with another row limit, so the limit can be tested on small trees.
StoreResult<std::vector<DirEntryInfo>> read_dir_entries_limited(const DirFd& dir,
                                                                std::string_view display_path,
                                                                std::size_t max_rows);

// A row as the folder read gives it: the name points into the read's own
// buffer, good only during the visit, so a caller copies what it keeps.
struct DirEntryView {
  std::string_view name;
  LeafStat stat;
  StatusStamp stamp;
  std::uint32_t mode = 0;
};
using DirEntryVisitor = std::function<void(const DirEntryView&)>;
// The rows of read_dir_entries_limited, each handed to `visit` in the
// folder's order instead of being collected.
StoreStatus visit_dir_entries(const DirFd& dir, std::string_view display_path, std::size_t max_rows,
                              const DirEntryVisitor& visit);
// The same for the folder's names as read before (each ending in a NUL,
// in the folder's order) instead of reading them now: each is still
// stat'ed now, and one gone since is not listed.
StoreStatus visit_named_entries(const DirFd& dir, std::string_view display_path,
                                std::string_view names, std::size_t max_rows,
                                const DirEntryVisitor& visit);

std::optional<std::string> read_link_target(const DirFd& dir, std::string_view name);

}  // namespace ostrel::kb
