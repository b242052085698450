/*
 * Carries out one conversion call on a file below a root directory. conversion_file checks the
 * root's identity, walks the path one directory at a time, and passes the last directory's
 * descriptor and the leaf name to read_file, exists or save. Each directory is opened relative to
 * the one before it without following symbolic links, so a link among them ends the call with an
 * error. Missing directories are created only for a save.
 */
#include "apps/native-host/fs_conversion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "apps/native-host/fs_publish.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::native_host::native_fs {

namespace {

std::unexpected<ErrorCode> code(ErrorCode c) { return std::unexpected(c); }

// Compares text with text: "42" matches an expected 42, while the JSON number 42 does not.
bool member_is(const Json& input, const char* name, const std::string& expected) {
  auto found = input.find(name);
  return found != input.end() && found->is_string() && *found == expected;
}

Outcome read_file(int directory, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, so the type check
  // below gets its turn. O_NOFOLLOW makes a symbolic link fail here.
  Fd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return code(ErrorCode::conversion_path_denied);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return code(ErrorCode::scope_denied);
  // Checked on the open descriptor, so the answer concerns the very file that is read. A directory
  // or a file with a second hard link gets the same code as one that is too large.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) > kConversionLimit) {
    return code(ErrorCode::conversion_source_size);
  }
  Fd reading(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!reading.valid()) return code(ErrorCode::conversion_read_failed);
  std::string bytes;
  std::array<char, 65536> chunk{};
  while (true) {
    ssize_t got = ::read(reading.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return code(ErrorCode::conversion_read_failed);
    }
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    // The file may grow after fstat, so the limit is enforced again while reading; the buffer
    // passes it by at most one 65536-byte chunk.
    if (bytes.size() > kConversionLimit) return code(ErrorCode::conversion_source_size);
  }
  return Json{{"base64", core::base64_encode(bytes)}};
}

// A symbolic link counts as existing even when its target is missing, because the question is
// whether the name is taken.
Outcome exists(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Json{{"exists", true}};
  }
  if (errno == ENOENT) return Json{{"exists", false}};
  return code(ErrorCode::conversion_path_denied);
}

Outcome save(int directory, const std::string& name, const Json& input) {
  auto text = input.find("base64");
  if (text == input.end() || !text->is_string()) return code(ErrorCode::protocol_error);
  auto bytes = core::base64_decode(text->get_ref<const std::string&>());
  if (!bytes) return code(ErrorCode::protocol_error);
  // Measured on the decoded bytes; an empty output is refused like one that is too large.
  if (bytes->empty() || bytes->size() > kConversionLimit) {
    return code(ErrorCode::conversion_output_size);
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto published = publish_new(directory, name, view, kConversionTempPrefix);
  if (!published) {
    return code(published.error().failure == PublishFailure::exists
                    ? ErrorCode::conversion_target_exists
                    : ErrorCode::conversion_write_failed);
  }
  return Json{{"bytes", bytes->size()}, {"digest", core::content_hash(*bytes)}};
}

}  // namespace

std::string device_text(dev_t device) { return std::to_string(static_cast<std::uint64_t>(device)); }

Outcome conversion_file(std::string_view root, std::string_view path, std::string_view tool,
                        const Json& input) {
  auto opened = root_fd(root);
  if (!opened) return code(opened.error());
  struct stat st {};
  // Taken from the descriptor the walk starts from, so the identity compared is that of the
  // directory actually used.
  if (::fstat(opened->fd.get(), &st) != 0) return code(ErrorCode::scope_denied);
  if (!member_is(input, "rootDevice", device_text(st.st_dev)) ||
      !member_is(input, "rootInode", std::to_string(static_cast<std::uint64_t>(st.st_ino)))) {
    return code(ErrorCode::conversion_root_changed);
  }
  auto names = relative_parts(opened->path, path);
  if (!names) return code(names.error());
  // No parts means that the path names the root itself, which cannot be a conversion file.
  if (names->empty()) return code(ErrorCode::conversion_path_denied);
  Fd directory(::fcntl(opened->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!directory.valid()) return code(ErrorCode::conversion_path_denied);
  const bool saving = tool == "conversion.save@1";
  // Must precede the loop, which already creates directories for a save.
  if (saving && !may_write(opened->path, *names)) return code(ErrorCode::scope_denied);
  // Covers all parts but the last: for "a/b/c.txt" it opens a, then b, and leaves c.txt as the
  // leaf.
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    auto name = cstring((*names)[i]);
    if (!name) return code(name.error());
    // An existing name is accepted here, and the openat below decides whether it is a directory.
    if (saving && ::mkdirat(directory.get(), name->c_str(), 0700) != 0 && errno != EEXIST) {
      return code(ErrorCode::conversion_path_denied);
    }
    Fd next(
        ::openat(directory.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // Without its parent directory the leaf cannot exist, so this is an answer and not an error.
      if (tool == "conversion.exists@1" && errno == ENOENT) return Json{{"exists", false}};
      return code(ErrorCode::conversion_path_denied);
    }
    directory = std::move(next);
  }
  auto leaf = cstring(names->back());
  if (!leaf) return code(leaf.error());
  if (tool == "conversion.read@1") return read_file(directory.get(), *leaf);
  if (tool == "conversion.exists@1") return exists(directory.get(), *leaf);
  return save(directory.get(), *leaf, input);
}

}  // namespace ostrel::native_host::native_fs
