/*
 * Reads vault folders and their entries through open descriptors, turning raw kernel status into
 * the LeafStat, StatusStamp and InodeId values callers compare and store. Both folder walks, one
 * over fresh kernel records and one over names kept from an earlier read, pass each name through
 * visit_entry, which filters it, applies the row limit and stats it before the visitor runs.
 * Collecting a listing is that same walk with a visitor that copies rows. A fresh walk moves the
 * folder descriptor's own read position, so a visitor must not start another walk on the same
 * descriptor.
 */
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

// One read of a folder's records takes this much; a folder of a few hundred
// notes fits in one.
inline constexpr std::size_t kDirReadBuffer = 32 * 1024;

// One template serves both JSON types, whose object containers differ. A wrong shape, a missing
// key or a number of the wrong kind gives nothing rather than a partly filled identity.
template <class J>
std::optional<InodeId> inode_from(const J& value) {
  auto as_u64 = [](const J& v) -> std::optional<std::uint64_t> {
    // A non-negative integer may be held as signed, depending on how the value was built, so both
    // forms pass: 7 is taken either way, while -1, 7.0 and "7" are refused before get could
    // convert them.
    if (!v.is_number_unsigned() &&
        !(v.is_number_integer() && v.template get<std::int64_t>() >= 0)) {
      return std::nullopt;
    }
    return v.template get<std::uint64_t>();
  };
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    auto dev = as_u64(value[0]);
    auto ino = as_u64(value[1]);
    if (!dev || !ino) return std::nullopt;
    return InodeId{*dev, *ino};
  }
  if (!value.is_object()) return std::nullopt;
  // Duplicate keys are refused by the parser (parse_json); a DOM holds each once.
  const auto dev_it = value.find("dev");
  const auto ino_it = value.find("ino");
  if (dev_it == value.end() || ino_it == value.end()) return std::nullopt;
  auto dev = as_u64(*dev_it);
  auto ino = as_u64(*ino_it);
  if (!dev || !ino) return std::nullopt;
  return InodeId{*dev, *ino};
}

// An empty `birth` leaves created_ms empty, so an unknown creation time stays distinct from time
// zero.
LeafStat leaf_stat_of(const struct stat& st, const std::optional<struct timespec>& birth) {
  LeafStat out;
  out.is_file = S_ISREG(st.st_mode);
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_symlink = S_ISLNK(st.st_mode);
  // Only a regular file gets a size; for a folder or a link byte_size stays empty, though st_size
  // may hold a number.
  if (out.is_file && st.st_size >= 0) out.byte_size = static_cast<std::uint64_t>(st.st_size);
  out.modified_ms = timespec_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (birth) out.created_ms = timespec_millis(birth->tv_sec, birth->tv_nsec);
  return out;
}

}  // namespace

// Both numbers are stored unsigned, so from_json reads back the full 64-bit range unchanged.
core::OrderedJson InodeId::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["dev"] = dev;
  out["ino"] = ino;
  return out;
}

std::optional<InodeId> InodeId::from_json(const core::OrderedJson& value) {
  return inode_from(value);
}
std::optional<InodeId> InodeId::from_json(const core::Json& value) { return inode_from(value); }

// Whole milliseconds, with the rest of the nanoseconds dropped: 1 s and 999,999,999 ns give 1000 +
// 999 = 1999. The sign is tested on the sum, so -1 s and 500,000,000 ns give -500 and therefore
// nothing.
std::optional<std::uint64_t> timespec_millis(std::int64_t seconds, std::int64_t nanoseconds) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, nanoseconds / 1'000'000, &ms)) return std::nullopt;
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

InodeId inode_of(const struct stat& st) {
  // dev_t is already 64-bit unsigned here; the cast is the sign-extension
  // rule for platforms that report a signed 32-bit device.
  return InodeId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// Status of the name itself, never of what a link points to.
StoreResult<struct stat> status_of(const DirFd& dir, const std::string& c,
                                   std::string_view display_path) {
  struct stat st {};
  if (retried_fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::fail(descriptor_error(FdOp::StatLeaf, errno, display_path));
  }
  return st;
}

}  // namespace

namespace {

// One status call for the row and its birth time; `c` is NUL-terminated.
StoreResult<std::pair<LeafStat, StatusStamp>> stat_row_c(const DirFd& dir, const char* c,
                                                         std::string_view display_path,
                                                         std::uint32_t* mode = nullptr) {
  struct stat st {};
  struct timespec bt {};
  bool has_birth = false;
  if (retry_eintr([&] { return sys().stat_with_birth(dir.get(), c, &st, &bt, &has_birth); }) != 0) {
    return core::fail(descriptor_error(FdOp::StatLeaf, errno, display_path));
  }
  // `bt` carries a meaning only when the call set has_birth; otherwise its zeroes would pass for a
  // birth at the epoch.
  std::optional<struct timespec> birth;
  if (has_birth) birth = bt;
  // Written only after the call succeeded, so on failure the caller's mode keeps its earlier
  // value.
  if (mode) *mode = static_cast<std::uint32_t>(st.st_mode);
  return std::pair{leaf_stat_of(st, birth), status_stamp(st)};
}

StoreResult<std::pair<LeafStat, StatusStamp>> stat_row(const DirFd& dir, std::string_view name,
                                                       std::string_view display_path) {
  const auto c = OSTREL_TRY(c_name(name, display_path));
  return stat_row_c(dir, c.c_str(), display_path);
}

}  // namespace

// The change time goes in beside the modification time: a program can set the latter back after an
// edit, but doing so moves the former.
StatusStamp status_stamp(const struct stat& st) {
  return StatusStamp{static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec};
}

StoreResult<LeafStat> stat_leaf(const DirFd& dir, std::string_view name,
                                std::string_view display_path) {
  return OSTREL_TRY(stat_row(dir, name, display_path)).first;
}

StoreResult<InodeId> inode_at(const DirFd& dir, std::string_view name,
                              std::string_view display_path) {
  const auto c = OSTREL_TRY(c_name(name, display_path));
  const struct stat st = OSTREL_TRY(status_of(dir, c, display_path));
  return inode_of(st);
}

// O_NOFOLLOW covers the last segment only, which is the whole of `name` when it is a single
// segment below `dir`. Opening a FIFO waits for a writer unless extra_flags holds O_NONBLOCK.
StoreResult<FileFd> open_leaf_read_flags(const DirFd& dir, std::string_view name,
                                         std::string_view display_path, int extra_flags) {
  const auto c = OSTREL_TRY(c_name(name, display_path));
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extra_flags;
  const int fd = retry_eintr([&] { return sys().openat(dir.get(), c.c_str(), flags, 0); });
  if (fd < 0) return core::fail(descriptor_error(FdOp::OpenLeafRead, errno, display_path));
  return FileFd(fd);
}

// Asks the descriptor, not the name, so the answer describes the file actually opened even if the
// name has since been given to another. Something other than a regular file is reported in the
// result, not as an error.
StoreResult<OpenInspection> inspect_open(const FileFd& file, std::string_view display_path) {
  struct stat st {};
  if (retried_fstat(file.get(), &st) != 0) {
    return core::fail(rejected(Code::ReadFailed, "cannot stat the open document", display_path));
  }
  return OpenInspection{inode_of(st), S_ISREG(st.st_mode)};
}

StoreResult<std::vector<DirEntryInfo>> read_dir_entries(const DirFd& dir,
                                                        std::string_view display_path) {
  return read_dir_entries_limited(dir, display_path, kMaxListingRows);
}

StoreResult<std::vector<DirEntryInfo>> read_dir_entries_limited(const DirFd& dir,
                                                                std::string_view display_path,
                                                                std::size_t max_rows) {
  std::vector<DirEntryInfo> rows;
  OSTREL_TRY_VOID(visit_dir_entries(dir, display_path, max_rows, [&](const DirEntryView& row) {
    // The name must be copied here, as the view dies with the walk's buffer.
    rows.push_back(DirEntryInfo{std::string(row.name), row.stat, row.stamp, row.mode});
  }));
  return rows;
}

namespace {

// One name of a folder's read, NUL-terminated as the kernel gives it:
// visited with its status, passed over when it is no listed name or is
// gone; false past `max_rows` listed rows.
bool visit_entry(const DirFd& dir, const char* c_name, std::string_view display_path,
                 std::size_t max_rows, std::size_t& rows, const DirEntryVisitor& visit) {
  const std::string_view name(c_name);
  // These names are passed over before the limit is tested, so they never use up a row.
  if (name == "." || name == ".." || !core::is_valid_utf8(name)) return true;
  // Tested before the status call: with max_rows 2 and two rows listed, the next acceptable name
  // ends the walk without being stat'ed, while a folder of exactly two succeeds.
  if (rows >= max_rows) return false;
  // An entry removed since the folder was read is simply not listed.
  std::uint32_t mode = 0;
  auto stat = stat_row_c(dir, c_name, display_path, &mode);
  if (!stat) return true;
  ++rows;
  visit(DirEntryView{name, stat->first, stat->second, mode});
  return true;
}

StoreError too_many_entries(std::string_view display_path) {
  return rejected(Code::ReadFailed, "the directory has too many entries", display_path);
}

}  // namespace

// The row limit counts as in a fresh walk, and rows already visited before a failure are not taken
// back.
StoreStatus visit_named_entries(const DirFd& dir, std::string_view display_path,
                                std::string_view names, std::size_t max_rows,
                                const DirEntryVisitor& visit) {
  std::size_t rows = 0;
  for (std::size_t at = 0; at < names.size();) {
    // Finding the NUL first is what lets the name be passed on as a C string in place. For "a",
    // NUL, "bc", NUL the names start at 0 and 2, and the loop ends at 5; a tail with no NUL is
    // ignored.
    const std::size_t end = names.find('\0', at);
    if (end == std::string_view::npos) break;
    if (!visit_entry(dir, names.data() + at, display_path, max_rows, rows, visit)) {
      return core::fail(too_many_entries(display_path));
    }
    at = end + 1;
  }
  return {};
}

StoreStatus visit_dir_entries(const DirFd& dir, std::string_view display_path, std::size_t max_rows,
                              const DirEntryVisitor& visit) {
  const auto unreadable = [&] {
    return rejected(Code::ReadFailed, "cannot read the directory", display_path);
  };
  // The folder's records come straight into a buffer on the stack, read
  // from the first entry on: no directory stream, no allocation for them.
  if (::lseek(dir.get(), 0, SEEK_SET) != 0) return core::fail(unreadable());
  // Aligned for the record type, since records are read in place through a cast pointer.
  alignas(struct dirent64) std::array<char, kDirReadBuffer> buffer;
  std::size_t rows = 0;
  for (;;) {
    const ssize_t got =
        retry_eintr([&] { return ::getdents64(dir.get(), buffer.data(), buffer.size()); });
    if (got < 0) return core::fail(descriptor_error(FdOp::ReadDir, errno, display_path));
    if (got == 0) break;
    // Records vary in length, so each step is the record's own d_reclen; one call returns only
    // whole records.
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      // The kernel's name is NUL-terminated and holds no NUL: used as it is.
      if (!visit_entry(dir, entry->d_name, display_path, max_rows, rows, visit)) {
        return core::fail(too_many_entries(display_path));
      }
    }
  }
  return {};
}

std::optional<std::string> read_link_target(const DirFd& dir, std::string_view name) {
  // A NUL inside would cut the C string short and read the link of a different name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c(name);
  std::array<char, kLinkTargetBuffer> buffer{};
  const ssize_t length = retry_eintr(
      [&] { return sys().readlinkat(dir.get(), c.c_str(), buffer.data(), buffer.size()); });
  // A full buffer may hold a cut target.
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  // readlinkat writes no terminating NUL, so the length alone bounds the target; with a 1024-byte
  // buffer the longest one accepted is 1023 bytes.
  std::string target(buffer.data(), static_cast<std::size_t>(length));
  if (!core::is_valid_utf8(target)) return std::nullopt;
  return target;
}

// Each short read moves all three values on: 10 bytes wanted at 100 with 4 received leaves 6
// wanted at 104. A size of zero succeeds without a call. After a false result `into` may already
// hold the first part.
bool read_whole_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got =
        retry_eintr([&] { return sys().pread(fd, into, size, static_cast<off_t>(offset)); });
    // Zero means the end of the file; treating it as progress would loop forever.
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace ostrel::kb
