/*
 * Reads a file whole under a size bound, and replaces one by writing a temporary beside it and
 * renaming that over the target. Both work on descriptors closed by their holders on every return,
 * and report the errno of the step that failed.
 */
#include "platform/core/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/checked_open.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::core {

Result<std::optional<std::string>, int> read_small_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  RegularFileCheck check;
  check.max_bytes = max_bytes;
  check.non_blocking = true;
  auto fd = open_regular_at(AT_FDCWD, path.native(), check);
  if (!fd) {
    if (fd.error() == ENOENT) return std::optional<std::string>{};
    return fail(fd.error());
  }
  std::string bytes;
  char buffer[16384];
  // The size check at opening covers only that moment, so the bound is tested again after each
  // piece; a file of exactly max_bytes passes.
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // It grew past the bound after it was opened.
    if (bytes.size() > max_bytes) return fail(EFBIG);
  }
  return std::optional<std::string>(std::move(bytes));
}

Status<int> replace_small_file(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
  auto suffix = random_hex(8);
  if (!suffix) return fail(EIO);
  // The temporary must share the target's folder, since rename cannot cross file systems. A bare
  // "state" has no parent, so "." is used.
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  const std::filesystem::path temp =
      dir / ("." + path.filename().string() + "." + *suffix + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(errno);
  // Keeps the first failure, which the later close and unlink could overwrite in errno. The flush
  // comes before the rename, so the name never points at data not yet on disk.
  int error = 0;
  if (auto written = write_all(fd.get(), bytes); !written) error = written.error();
  else if (::fsync(fd.get()) != 0) error = errno;
  fd = UniqueFd();
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(error);
  }
  // The new name is made durable too; a folder that cannot be flushed leaves
  // the file replaced all the same.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  return {};
}

}  // namespace ostrel::core
