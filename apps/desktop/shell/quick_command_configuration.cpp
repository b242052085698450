/*
 * Keeps one JSON document on disk together with a decimal revision that guards against lost
 * updates. A caller reads the value and its revision, then passes that revision back when writing;
 * the write goes through only if the file still carries it, and returns the next one. The check
 * and the replacement run under one lock, and the new content is built in a temporary file that is
 * renamed over the old.
 */
#include "apps/desktop/shell/quick_command_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/core/fd_io.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::desktop::quick_command_configuration {
namespace {

using core::fail;
using core::Json;

// One lock for the whole process, made on first use; the int inside carries no data. Writers in
// another process are not held off by it.
core::Guarded<int>& write_lock() {
  static core::Guarded<int> lock(0);
  return lock;
}

// Digits only: a sign, a space or an empty string gives nullopt, and so does overflow, as with
// 18446744073709551616. Leading zeros pass.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A 2.0 in the JSON is a floating-point number and does not count.
bool is_integer_two(const Json& v) {
  return (v.is_number_integer() || v.is_number_unsigned()) && v.get<std::int64_t>() == 2;
}

// Checks these members and their types only; the entries of the arrays are not looked at, and
// extra members are accepted and stored.
bool has_required_shape(const Json& value) {
  if (!value.is_object()) return false;
  auto version = value.find("version");
  auto commands = value.find("commands");
  auto deleted = value.find("deletedPresetIds");
  auto initialized = value.find("presetsInitialized");
  return version != value.end() && is_integer_two(*version) && commands != value.end() &&
         commands->is_array() && deleted != value.end() && deleted->is_array() &&
         initialized != value.end() && initialized->is_boolean();
}

// The size hint only reserves memory. Reading goes on to the real end, because the file may change
// between the caller's lstat and this open; O_NOFOLLOW likewise refuses a symlink put there in
// between.
core::Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                          std::size_t size_hint) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::string(text::kReadFailed));
  std::string bytes;
  bytes.reserve(size_hint);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(std::string(text::kReadFailed));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The file grew past the limit after the size check.
    if (bytes.size() > kMaxFileBytes) {
      ::close(fd);
      return fail(std::string(text::kFileUnusable));
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

core::Result<std::filesystem::path> config_path(
    const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir || app_data_dir->empty()) return fail(std::string(text::kDirUnavailable));
  return *app_data_dir / kFileName;
}

// A missing file is no error: it reads as revision "0" with a null value, so a first write that
// expects "0" succeeds and returns "1". A document that is returned has a string revision that
// parses as a 64-bit number, which the write relies on.
core::Result<Json> read(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Json{{"revision", "0"}, {"value", nullptr}};
    return fail(std::string(text::kReadFailed));
  }
  // lstat does not follow links, so a symlink fails the regular-file test even when its target is
  // a regular file.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return fail(std::string(text::kFileUnusable));
  }
  auto bytes = OSTREL_TRY(read_file_bytes(path, static_cast<std::size_t>(st.st_size)));
  core::JsonParseOptions options;
  options.reject_duplicate_keys = false;  // the last member wins, as when it was written
  auto doc = core::parse_json(bytes, options);
  if (!doc) return fail(std::string(text::kCorrupt));
  if (!doc->is_object()) return fail(std::string(text::kBadFormat));
  auto revision = doc->find("revision");
  if (revision == doc->end() || !revision->is_string() ||
      !parse_u64(revision->get_ref<const std::string&>()) || !doc->contains("value")) {
    return fail(std::string(text::kBadFormat));
  }
  return std::move(*doc);
}

core::Result<std::string> write(const std::filesystem::path& path, const Json& value,
                                std::string_view expected_revision) {
  return write_with_lock(write_lock(), path, value, expected_revision);
}

core::Result<std::string> write_with_lock(core::Guarded<int>& write_lock,
                                          const std::filesystem::path& path, const Json& value,
                                          std::string_view expected_revision) {
  // Taken before the read, so no other writer using this lock can replace the file between the
  // revision check and the rename.
  auto lock = write_lock.lock();
  if (!lock) return fail(std::string(text::kBusy));

  auto current = OSTREL_TRY(read(path));
  // Compared as text, so "01" does not match "1".
  if (current["revision"].get_ref<const std::string&>() != expected_revision) {
    return fail(std::string(text::kStale));
  }
  if (!has_required_shape(value)) return fail(std::string(text::kBadFormat));
  auto expected = parse_u64(expected_revision);
  // The largest value is refused because adding one would wrap the revision round to 0.
  if (!expected || *expected == UINT64_MAX) return fail(std::string(text::kBadRevision));
  std::string next = std::to_string(*expected + 1);

  auto encoded = core::dump_compact(Json{{"revision", next}, {"value", value}});
  if (!encoded) return fail(std::string(text::kEncodeFailed));
  // Checked on the encoded text, revision included, against the same limit read applies, so a file
  // too large to be read back is never put in place.
  if (encoded->size() > kMaxFileBytes) return fail(std::string(text::kTooLarge));

  auto dir = path.parent_path();
  std::error_code ec;
  if (dir.empty()) return fail(std::string(text::kWriteDirUnavailable));
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(std::string(text::kWriteDirUnavailable));

  auto uuid = core::new_uuid_v4();
  if (!uuid) return fail(std::string(text::kWriteFailed));
  // Placed beside the target because rename cannot cross file systems.
  auto tmp = dir / (".quick-commands-" + *uuid + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::string(text::kWriteFailed));
  // Synced before the rename, so the final name does not come to point at content that has not
  // reached the disk.
  bool ok = core::write_all(fd, *encoded).has_value() && ::fsync(fd) == 0;
  // The close comes first in the expression so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  // The rename replaces the old file in one step, and it is skipped after any earlier failure,
  // which leaves the old file as it was.
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());  // gone already after a successful rename
  if (!ok) return fail(std::string(text::kWriteFailed));
  return next;
}

}  // namespace ostrel::desktop::quick_command_configuration
