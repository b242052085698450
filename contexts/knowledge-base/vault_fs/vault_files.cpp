/*
 * Opens, reads and replaces whole files named by a path relative to the vault root. Opening tries
 * a direct call first and falls back to the scope's own descent; a missing file or folder comes
 * back as an empty optional, while other failures are errors. read_at builds on that open and adds
 * a type check and a size budget. write_file_atomic fills a temporary file beside the target and
 * renames it into place, so a reader opening the path finds the old content or the new, never a
 * part.
 */
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <span>
#include <vector>

#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_leaf.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace ostrel::kb {

using Code = StoreErrorCode;

namespace {

// Names the kernel walks as descend does: none empty, "." or "..".
bool plain_names(std::string_view rel) {
  auto segments = split_segments(rel);
  // An embedded NUL would end the C string early, and the kernel would open a shorter path than
  // the one checked: "a/b" in place of "a/b", NUL, "c".
  if (!segments || rel.find('\0') != std::string_view::npos) return false;
  return std::none_of(segments->begin(), segments->end(), [](const std::string& segment) {
    return segment.empty() || segment == "." || segment == "..";
  });
}

}  // namespace

StoreResult<std::optional<FileFd>> open_if_present(const VaultScope& scope,
                                                   std::string_view rel_path, int extra_flags) {
  // A file at the root opens from the root itself, without a copy of it
  // made first; one not found there goes the walk's way, which answers for
  // a root gone meanwhile as before.
  if (rel_path.find('/') == std::string_view::npos) {
    const auto leaf = OSTREL_TRY(checked_leaf(rel_path));
    auto file = open_leaf_read_flags(scope.root(), leaf, rel_path, extra_flags);
    if (file) return std::optional<FileFd>(std::move(*file));
    if (file.error().code() != Code::NotFound) return core::fail(file.error());
  } else if (plain_names(rel_path)) {
    // Below a folder, the whole path in one call where the kernel walks it
    // as descend does; a missing name anywhere is absence, anything else
    // goes the walk's way and is answered as it always was.
    const std::string path(rel_path);
    const int fd = retry_eintr(
        [&] { return sys().open_file_beneath(scope.root().get(), path.c_str(), extra_flags); });
    if (fd >= 0) return std::optional<FileFd>(FileFd(fd));
    // ENOSYS from a port or kernel without the call, or ELOOP from a symbolic link, falls through
    // to the walk below, which decides the result.
    if (errno == ENOENT) return std::optional<FileFd>{};
  }
  auto parent = scope.descend_to_parent(rel_path, false);
  if (!parent) {
    if (parent.error().code() == Code::NotFound) return std::optional<FileFd>{};
    return core::fail(parent.error());
  }
  auto file = open_leaf_read_flags(parent->dir, parent->leaf, rel_path, extra_flags);
  if (!file) {
    if (file.error().code() == Code::NotFound) return std::optional<FileFd>{};
    return core::fail(file.error());
  }
  return std::optional<FileFd>(std::move(*file));
}

StoreResult<std::optional<std::string>> read_at(const VaultScope& scope, std::string_view rel_path,
                                                std::uint64_t budget) {
  // Without O_NONBLOCK, opening a FIFO for reading would hang until a writer came. The type is
  // checked afterwards on the open descriptor, so the file inspected is the file read, even if the
  // name is replaced meanwhile.
  auto file = OSTREL_TRY(open_if_present(scope, rel_path, O_NONBLOCK));
  if (!file) return std::optional<std::string>{};
  auto inspected = OSTREL_TRY(inspect_open(*file, rel_path));
  if (!inspected.is_regular_file) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "the file is not a regular file", rel_path));
  }
  std::vector<std::uint8_t> bytes;
  if (!read_fd_bounded(file->get(), budget, bytes)) {
    return core::fail(StoreError::with_path(Code::ReadFailed, "cannot read the file", rel_path));
  }
  // Judged by the bytes actually read, since the file may grow after it was inspected; one of
  // exactly `budget` bytes is accepted.
  if (bytes.size() > budget) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "the file exceeds its size budget", rel_path));
  }
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

StoreStatus write_file_atomic(const VaultScope& scope, std::string_view rel_path,
                              std::string_view bytes) {
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel_path, true));
  // The temporary sits in the target's own folder because rename cannot cross file systems. The
  // process id lets the sweep tell a dead writer's leftovers from a live one's, and the sequence
  // number separates writes within this process.
  const std::string temp = temporary_name(parent.leaf, ::getpid(), next_write_sequence());
  auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, rel_path));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The data is synced before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk. A failed write skips the sync, so errno still describes
  // the write.
  const bool written = write_all(file.get(), std::span<const std::uint8_t>(data, bytes.size())) &&
                       full_sync(file.get());
  // Saved at once, because the close and the unlink below may overwrite errno, and the error
  // returned depends on whether the disk was full.
  const int error_number = errno;
  file.reset();
  if (!written) {
    (void)unlink_leaf(parent.dir, temp, rel_path);
    return core::fail(unless_disk_full(
        error_number, StoreError::with_path(Code::WriteFailed, "cannot write the file", rel_path)));
  }
  // The rename replaces an existing target in one step. If it fails, the target stays as it was
  // and only the temporary is cleaned up.
  if (auto renamed = rename_leaf(parent.dir, temp, parent.leaf, rel_path); !renamed) {
    (void)unlink_leaf(parent.dir, temp, rel_path);
    return renamed;
  }
  (void)sync_dir(parent.dir, rel_path);
  return {};
}

}  // namespace ostrel::kb
