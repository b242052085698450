/*
 * Opens, creates, moves and removes entries relative to open directory descriptors, so that work
 * below a vault starts from its bound root instead of resolving an absolute path again. VaultScope
 * binds and holds the root; its descend methods walk a relative path and hand back an open
 * directory, which the free functions then take together with a single name. Names become
 * NUL-terminated copies before a system call, and a failed call's errno is turned into a
 * StoreError at once, before another call can overwrite it. Tree removal works from the deepest
 * folders upwards, since a directory can only be removed once it is empty.
 */
#include "contexts/knowledge-base/vault_fs/fd.hpp"

#include <sys/stat.h>
#include <cstdio>

#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

constexpr std::string_view kRootMessage = "cannot open the vault root";
constexpr std::string_view kBoundedRoot = "a vault root must be a bounded directory";
constexpr std::string_view kCannotCreateParent = "cannot create the parent directory";

// The answer for a failure whose errno has no meaning of its own in `descriptor_error`. The
// message is a view, so it must refer to text that outlives the call, as the literals in
// `own_result` do.
struct OwnResult {
  Code code;
  std::string_view message;
};

// There is no default case, so a compiler that checks enum switches can point out an operation
// added without a row here. Until it has one, it is reported as Internal.
OwnResult own_result(FdOp op) {
  switch (op) {
    case FdOp::OpenDirAt: return {Code::ReadFailed, "cannot open the directory"};
    case FdOp::OpenLeafRead: return {Code::ReadFailed, "cannot read the file"};
    case FdOp::StatLeaf: return {Code::ReadFailed, "cannot stat the file"};
    case FdOp::ReadDir: return {Code::ReadFailed, "cannot read the directory"};
    case FdOp::MakeDir: return {Code::WriteFailed, "cannot create the directory"};
    case FdOp::CreateLeafExclusive: return {Code::WriteFailed, "cannot write the file"};
    case FdOp::UnlinkLeaf: return {Code::WriteFailed, "cannot remove the file"};
    case FdOp::RemoveDirEmpty: return {Code::WriteFailed, "cannot remove the directory"};
    case FdOp::RenameLeaf: return {Code::WriteFailed, "cannot replace the file"};
    case FdOp::RenameBetween: return {Code::WriteFailed, "cannot move the file"};
    case FdOp::RenameExclusive: return {Code::WriteFailed, "cannot rename"};
    case FdOp::SymlinkAt: return {Code::WriteFailed, "cannot copy the symlink"};
  }
  return {Code::Internal, "unknown operation"};
}

// Operations for which EEXIST means the wanted name is taken, which `descriptor_error` reports as
// TargetExists. For an operation not listed here, EEXIST falls through to that operation's own
// message.
bool is_exclusive(FdOp op) {
  return op == FdOp::MakeDir || op == FdOp::CreateLeafExclusive || op == FdOp::RenameExclusive;
}

// "/" , "//" and "/." all name the file-system root.
bool is_bounded_absolute(std::string_view path) {
  // Looks for the first piece between slashes that is neither empty nor ".". For "/./a" the pieces
  // are "", "." and "a", and the last one makes it true; for "//" each piece is empty, the loop
  // runs out and the answer is false.
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") return true;
    start = end + 1;
  }
  return false;
}

// Opening "." gives an independent open directory, with its own read position, which a duplicated
// descriptor would share with `start`. The caller owns the result and `start` stays open.
StoreResult<DirFd> reopen_dir(const DirFd& start) {
  const int fd = retry_eintr([&] { return sys().openat(start.get(), ".", kDirOpenFlags, 0); });
  if (fd < 0) return core::fail(StoreError::make(Code::ReadFailed, kRootMessage));
  return DirFd(fd);
}

// One retried call whose failure goes through the descriptor error mapping.
template <class F>
StoreStatus checked(FdOp op, std::string_view display_path, F&& call) {
  // Only for calls that return 0 on success. An open returns a descriptor, usually not 0, so it
  // would be taken for a failure here; the functions that open something test for a negative value
  // themselves.
  if (retry_eintr(std::forward<F>(call)) != 0)
    return core::fail(descriptor_error(op, errno, display_path));
  return {};
}

// Replaces an existing file at `to`, as renameat does. `op` has no effect on the move and only
// selects the error text; the two names are copied because a string_view need not end in a NUL.
StoreStatus rename_as(FdOp op, const DirFd& from_dir, std::string_view from, const DirFd& to_dir,
                      std::string_view to, std::string_view display_path) {
  const auto a = OSTREL_TRY(c_name(from, display_path));
  const auto b = OSTREL_TRY(c_name(to, display_path));
  return checked(op, display_path, [&] {
    return sys().renameat(from_dir.get(), a.c_str(), to_dir.get(), b.c_str());
  });
}

}  // namespace

// Setting the field to -1 makes a second reset do nothing. Without it, a later reset could close
// an unrelated file that had since been given the same number.
void OwnedFd::reset() {
  if (fd_ >= 0) {
    sys().close(fd_);
    fd_ = -1;
  }
}

// The order decides the answer: a taken name for exclusive operations first, then the causes that
// mean the same for every operation, and last the operation's own text. ENOTDIR and ELOOP count as
// leaving the root, because they show that something other than a plain directory stood in the
// path.
StoreError descriptor_error(FdOp op, int error_number, std::string_view display_path) {
  if (is_exclusive(op) && error_number == EEXIST) {
    return rejected(Code::TargetExists, "target already exists", display_path);
  }
  if (error_number == EPERM || error_number == EACCES) {
    return rejected(Code::PermissionDenied, "permission denied", display_path);
  }
  if (error_number == ENOENT) return rejected(Code::NotFound, "path not found", display_path);
  if (error_number == ENOTDIR || error_number == ELOOP) {
    return rejected(Code::PathEscape, kEscapesRoot, display_path);
  }
  if (is_disk_full(error_number)) return disk_full(display_path);
  const OwnResult own = own_result(op);
  return rejected(own.code, own.message, display_path);
}

// The root has its own mapping because the same errno means something else there: ENOENT is a
// missing vault, not a missing path inside one, and ENOTDIR or ELOOP is a root that is not a
// directory, not an escape.
StoreError root_unavailable(int error_number) {
  Code code = Code::ReadFailed;
  if (error_number == ENOENT) code = Code::VaultNotFound;
  else if (error_number == EPERM || error_number == EACCES) code = Code::PermissionDenied;
  else if (error_number == ENOTDIR || error_number == ELOOP) code = Code::NotADirectory;
  return StoreError::make(code, kRootMessage);
}

StoreResult<std::string> c_name(std::string_view name, std::string_view display_path) {
  // The kernel stops reading at the first NUL, so "a\0b" would silently act on "a". Refusing it
  // here keeps the name that was checked and the name that is used the same.
  if (name.find('\0') != std::string_view::npos) {
    return core::fail(rejected(Code::Internal, kInvalidName, display_path));
  }
  return std::string(name);
}

namespace {

// The name of one entry of a directory: never empty, ".", ".." or a path,
// so a name from outside cannot reach the directory itself, its parent or
// anything below another entry.
StoreResult<std::string> entry_name(std::string_view name, std::string_view display_path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return core::fail(rejected(Code::PathEscape, kInvalidName, display_path));
  }
  return c_name(name, display_path);
}

}  // namespace

StoreResult<VaultScope> VaultScope::bind(std::string_view root_path) {
  // Passing this test also means the path starts with '/', so openat below ignores AT_FDCWD and
  // the working directory plays no part.
  if (!is_bounded_absolute(root_path)) {
    return core::fail(rejected(Code::PathEscape, kBoundedRoot, core::utf8_lossy(root_path)));
  }
  if (root_path.find('\0') != std::string_view::npos) {
    return core::fail(StoreError::make(Code::NotADirectory, kRootMessage));
  }
  const std::string path(root_path);
  const int fd =
      retry_eintr([&] { return sys().openat(AT_FDCWD, path.c_str(), kDirOpenFlags, 0); });
  if (fd < 0) return core::fail(root_unavailable(errno));
  return VaultScope(DirFd(fd));
}

// Opens the directory reached from `start` through `segments`, making missing ones when `create`
// is set. The result is a new descriptor even for an empty list. Folders made on the way stay in
// place when a later segment fails.
StoreResult<DirFd> VaultScope::descend(const DirFd& start, std::span<const std::string> segments,
                                       std::string_view display_path, bool create) {
  if (segments.empty()) {
    auto reopened = reopen_dir(start);
    // `reopen_dir` reports without a path, so the error is built again with the one being walked.
    if (!reopened) return core::fail(rejected(Code::ReadFailed, kRootMessage, display_path));
    return reopened;
  }
  // Several names at once where the kernel walks them as below (no link
  // followed, nothing outside `start`). A missing folder is answered as the
  // walk answers one when it creates nothing; anything else goes the walk's
  // way, which answers it as it always has.
  if (segments.size() > 1) {
    std::string joined;
    for (const auto& segment : segments) {
      if (segment.find('\0') != std::string::npos) {
        // An empty `joined` means the shortcut is skipped. The walk below then meets the same
        // segment and reports the NUL through `c_name`.
        joined.clear();
        break;
      }
      if (!joined.empty()) joined.push_back('/');
      joined += segment;
    }
    if (!joined.empty()) {
      const int fd =
          retry_eintr([&] { return sys().open_dir_beneath(start.get(), joined.c_str()); });
      if (fd >= 0) return DirFd(fd);
      // With `create` set, a missing folder is not yet an answer: the walk has to run to find
      // which segment is missing and make it.
      if (errno == ENOENT && !create)
        return core::fail(rejected(Code::NotFound, "path not found", display_path));
    }
  }
  // The first segment is opened from `start` itself: a copy of it first
  // would cost an open and a close on every walk.
  DirFd current;
  for (const auto& segment : segments) {
    const auto name = OSTREL_TRY(c_name(segment, display_path));
    const int from = current.get() >= 0 ? current.get() : start.get();
    auto open_segment = [&] {
      return retry_eintr([&] { return sys().openat(from, name.c_str(), kDirOpenFlags, 0); });
    };
    int fd = open_segment();
    if (fd < 0) {
      // Coarser than `descriptor_error`: within a walk, a failure other than ENOENT is answered as
      // an escape from the root, permission errors included.
      const int error_number = errno;
      if (error_number != ENOENT)
        return core::fail(rejected(Code::PathEscape, kEscapesRoot, display_path));
      if (!create) return core::fail(rejected(Code::NotFound, "path not found", display_path));
      if (retry_eintr([&] { return sys().mkdirat(from, name.c_str(), kNewDirMode); }) != 0) {
        if (is_disk_full(errno)) return core::fail(disk_full(display_path));
        return core::fail(rejected(Code::WriteFailed, kCannotCreateParent, display_path));
      }
      // mkdirat gives no descriptor, so the new folder is opened with the same flags as an
      // existing one. If something else has taken the name by then, it has to pass the same open.
      fd = open_segment();
      if (fd < 0) return core::fail(rejected(Code::PathEscape, kEscapesRoot, display_path));
    }
    current = DirFd(fd);
  }
  return current;
}

StoreResult<DirFd> VaultScope::descend_to_dir(std::string_view rel) const {
  if (rel.empty()) return reopen_dir(root_);
  const auto segments = OSTREL_TRY(split_segments(rel));
  return descend(root_, segments, rel, false);
}

// For "notes/img/a.png" this opens "notes/img" and returns it with the leaf "a.png"; for "a.png"
// the list is empty after the pop and the root itself is reopened. The leaf is neither opened nor
// checked for existence, and `create` makes only the folders above it.
StoreResult<ParentDir> VaultScope::descend_to_parent(std::string_view rel, bool create) const {
  auto segments = OSTREL_TRY(split_segments(rel));
  // A path that splits at all has a leaf.
  OSTREL_ASSERT(!segments.empty());
  std::string leaf = std::move(segments.back());
  segments.pop_back();
  auto dir = OSTREL_TRY(descend(root_, segments, rel, create));
  return ParentDir{std::move(dir), std::move(leaf)};
}

VaultScope::VaultScope(DirFd root) : root_(std::move(root)) {
  struct stat st {};
  // The identity can be kept for the life of the scope: while the root is open, its inode number
  // cannot be given to another directory. A failed fstat leaves it unset, and `is_same_root` then
  // asks again.
  if (retried_fstat(root_.get(), &st) == 0) root_id_ = RootId{st.st_dev, st.st_ino};
}

StoreResult<bool> VaultScope::is_same_root(std::string_view root_path) const {
  struct stat mine {};
  struct stat theirs {};
  if (root_id_) {
    mine.st_dev = root_id_->dev;
    mine.st_ino = root_id_->ino;
  } else if (retried_fstat(root_.get(), &mine) != 0) {
    return core::fail(root_unavailable(errno));
  }
  // The path's own status names this root's directory: binding it would
  // open that same directory, so the open and close are saved. Anything
  // else is answered by binding it, errors included.
  if (is_bounded_absolute(root_path) && root_path.find('\0') == std::string_view::npos) {
    const std::string path(root_path);
    // Device and inode are compared together, since inode numbers are unique only within one file
    // system. With AT_SYMLINK_NOFOLLOW a final link is seen as a link, not a directory, so it goes
    // on to `bind`.
    if (retried_fstatat(AT_FDCWD, path.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(theirs.st_mode) && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
      return true;
  }
  auto fresh = OSTREL_TRY(bind(root_path));
  if (!fresh.root_id_) return core::fail(root_unavailable(errno));
  return mine.st_dev == fresh.root_id_->dev && mine.st_ino == fresh.root_id_->ino;
}

StoreResult<DirFd> open_dir_at(const DirFd& dir, std::string_view name,
                               std::string_view display_path) {
  const auto c = OSTREL_TRY(entry_name(name, display_path));
  const int fd = retry_eintr([&] { return sys().openat(dir.get(), c.c_str(), kDirOpenFlags, 0); });
  if (fd < 0) return core::fail(descriptor_error(FdOp::OpenDirAt, errno, display_path));
  return DirFd(fd);
}

StoreStatus make_dir(const DirFd& dir, std::string_view name, std::string_view display_path) {
  const auto c = OSTREL_TRY(c_name(name, display_path));
  return checked(FdOp::MakeDir, display_path,
                 [&] { return sys().mkdirat(dir.get(), c.c_str(), kNewDirMode); });
}

StoreResult<FileFd> create_leaf_exclusive(const DirFd& dir, std::string_view name,
                                          std::string_view display_path) {
  const auto c = OSTREL_TRY(c_name(name, display_path));
  // O_CREAT with O_EXCL fails on any existing entry, even a dangling link, and that EEXIST becomes
  // TargetExists. The descriptor is write-only, so reading the file back needs another open.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd =
      retry_eintr([&] { return sys().openat(dir.get(), c.c_str(), flags, kNewFileMode); });
  if (fd < 0) return core::fail(descriptor_error(FdOp::CreateLeafExclusive, errno, display_path));
  return FileFd(fd);
}

// Removes the entry itself, so a symbolic link goes and its target stays. With flags 0 a directory
// is refused; that is the work of `remove_dir_empty`.
StoreStatus unlink_leaf(const DirFd& dir, std::string_view name, std::string_view display_path) {
  const auto c = OSTREL_TRY(entry_name(name, display_path));
  return checked(FdOp::UnlinkLeaf, display_path,
                 [&] { return sys().unlinkat(dir.get(), c.c_str(), 0); });
}

StoreStatus remove_dir_empty(const DirFd& dir, std::string_view name,
                             std::string_view display_path) {
  const auto c = OSTREL_TRY(entry_name(name, display_path));
  return checked(FdOp::RemoveDirEmpty, display_path,
                 [&] { return sys().unlinkat(dir.get(), c.c_str(), AT_REMOVEDIR); });
}

StoreStatus rename_leaf(const DirFd& dir, std::string_view from, std::string_view to,
                        std::string_view display_path) {
  return rename_as(FdOp::RenameLeaf, dir, from, dir, to, display_path);
}

StoreStatus rename_between(const DirFd& from_dir, std::string_view from, const DirFd& to_dir,
                           std::string_view to, std::string_view display_path) {
  return rename_as(FdOp::RenameBetween, from_dir, from, to_dir, to, display_path);
}

// Moves an entry without ever replacing one at `to`. A taken name is TargetExists, whether
// renameat2 or the hard link in the fallback finds it.
StoreStatus rename_exclusive(const DirFd& from_dir, std::string_view from, const DirFd& to_dir,
                             std::string_view to, std::string_view display_path) {
  const auto a = OSTREL_TRY(c_name(from, display_path));
  const auto b = OSTREL_TRY(c_name(to, display_path));
  const int rc = retry_eintr([&] {
    return sys().renameat2(from_dir.get(), a.c_str(), to_dir.get(), b.c_str(), RENAME_NOREPLACE);
  });
  if (rc == 0) return {};
  // Only EINVAL leads to the fallback. Any other errno, EEXIST above all, is already the final
  // answer.
  if (errno != EINVAL)
    return core::fail(descriptor_error(FdOp::RenameExclusive, errno, display_path));

  // The file system has no exclusive rename. A file (or link) can still move
  // without replacing anything: a hard link fails on a taken name. A
  // directory cannot be hard-linked, so it fails.
  struct stat st {};
  if (retried_fstatat(from_dir.get(), a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::fail(descriptor_error(FdOp::RenameExclusive, errno, display_path));
  }
  if (S_ISDIR(st.st_mode)) {
    return core::fail(descriptor_error(FdOp::RenameExclusive, EINVAL, display_path));
  }
  // From here until the unlink both names refer to the same file, so unlike renameat2 this is not
  // one atomic step, and another process may see the two.
  OSTREL_TRY_VOID(checked(FdOp::RenameExclusive, display_path, [&] {
    return sys().linkat(from_dir.get(), a.c_str(), to_dir.get(), b.c_str(), 0);
  }));
  if (retry_eintr([&] { return sys().unlinkat(from_dir.get(), a.c_str(), 0); }) != 0) {
    // Saved first because the cleanup unlink may overwrite errno, and the caller should learn why
    // the source could not be removed.
    const int error_number = errno;
    // Leave one name, not two: drop the link just made.
    retry_eintr([&] { return sys().unlinkat(to_dir.get(), b.c_str(), 0); });
    return core::fail(descriptor_error(FdOp::RenameExclusive, error_number, display_path));
  }
  return {};
}

// Gives the file a second name and keeps `from`, which the caller must remove if it wants a move.
// Reporting as RenameExclusive makes a taken `to` come back as TargetExists.
StoreStatus link_exclusive(const DirFd& dir, std::string_view from, std::string_view to,
                           std::string_view display_path) {
  const auto a = OSTREL_TRY(c_name(from, display_path));
  const auto b = OSTREL_TRY(c_name(to, display_path));
  return checked(FdOp::RenameExclusive, display_path,
                 [&] { return sys().linkat(dir.get(), a.c_str(), dir.get(), b.c_str(), 0); });
}

// The target is stored as plain text and not resolved, so it may contain slashes or point at
// nothing; only a NUL is refused. Note that symlinkat takes the target before the directory and
// name.
StoreStatus symlink_at(const DirFd& dir, std::string_view name, std::string_view target,
                       std::string_view display_path) {
  const auto c = OSTREL_TRY(c_name(name, display_path));
  const auto t = OSTREL_TRY(c_name(target, display_path));
  return checked(FdOp::SymlinkAt, display_path,
                 [&] { return sys().symlinkat(t.c_str(), dir.get(), c.c_str()); });
}

// Makes created, renamed or removed names durable. Syncing a file covers its content, but its
// entry belongs to the directory and can be lost in a crash without this.
StoreStatus sync_dir(const DirFd& dir, std::string_view display_path) {
  if (retry_eintr([&] { return sys().fsync(dir.get()); }) != 0) {
    if (is_disk_full(errno)) return core::fail(disk_full(display_path));
    return core::fail(
        rejected(Code::WriteFailed, "cannot sync the parent directory", display_path));
  }
  return {};
}

StoreStatus remove_tree(DirFd self, const DirFd& parent, std::string_view name,
                        std::string_view display_path) {
  // Checked before anything is deleted, so a bad name fails with the contents untouched instead of
  // after they are gone.
  OSTREL_TRY(entry_name(name, display_path));
  auto contents = remove_tree_contents(self, display_path, 1);
  self.reset();
  if (!contents) return contents;
  // The contents were reached through `self`, but the directory itself goes by name. The kernel
  // refuses one that still has entries, so a file added in the meantime is not lost.
  return remove_dir_empty(parent, name, display_path);
}

StoreStatus remove_tree_contents(const DirFd& dir, std::string_view display_path, int depth) {
  // `remove_tree` starts at 1 and each nested folder adds 1. Each level keeps a descriptor open
  // and a stack frame in use while its subfolders are emptied, so the limit bounds both.
  if (depth > kMaxRemovalDepth) {
    return core::fail(
        rejected(Code::WriteFailed, "the directory is nested too deeply to remove", display_path));
  }
  // The whole listing is taken before the first removal, so deleting entries cannot disturb the
  // reading of the directory. The first failure stops the work, and what was removed before it
  // stays removed.
  const auto rows = OSTREL_TRY(read_dir_entries(dir, display_path));
  for (const auto& row : rows) {
    const std::string child = std::string(display_path) + "/" + row.name;
    // A link to a directory is unlinked like a file. Descending through it would delete contents
    // that lie outside this tree.
    if (row.stat.is_dir && !row.stat.is_symlink) {
      auto sub = OSTREL_TRY(open_dir_at(dir, row.name, child));
      auto inner = remove_tree_contents(sub, child, depth + 1);
      sub.reset();
      if (!inner) return inner;
      OSTREL_TRY_VOID(remove_dir_empty(dir, row.name, child));
    } else {
      OSTREL_TRY_VOID(unlink_leaf(dir, row.name, child));
    }
  }
  return {};
}

// Removes a folder that holds only files or links, and never recurses. The rows are tested one at
// a time, so a refusal over a nested directory can come after files listed before it have gone.
StoreStatus remove_shallow_dir(const DirFd& parent, std::string_view name,
                               std::string_view display_path) {
  auto child = OSTREL_TRY(open_dir_at(parent, name, display_path));
  const auto rows = OSTREL_TRY(read_dir_entries(child, display_path));
  for (const auto& row : rows) {
    if (row.stat.is_dir && !row.stat.is_symlink) {
      return core::fail(rejected(
          Code::WriteFailed, "the directory to roll back holds a nested directory", display_path));
    }
    OSTREL_TRY_VOID(unlink_leaf(child, row.name, display_path));
  }
  child.reset();
  return remove_dir_empty(parent, name, display_path);
}

}  // namespace ostrel::kb
