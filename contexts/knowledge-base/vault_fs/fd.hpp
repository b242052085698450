#pragma once
// Descriptor-relative access below a vault root. A vault is held as an open
// descriptor of its root; every path below it is walked one segment at a
// time with openat and O_NOFOLLOW, so a symbolic link on the way can never
// lead outside, and a vault moved while open keeps working.
#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace ostrel::kb {

// Retries a system call interrupted by a signal.
template <class F>
auto retry_eintr(F&& call) {
  while (true) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Status queries, retried like every other call of the layer.
inline int retried_fstat(int fd, struct stat* out) {
  return retry_eintr([&] { return sys().fstat(fd, out); });
}
inline int retried_fstatat(int dir, const char* name, struct stat* out, int flags) {
  return retry_eintr([&] { return sys().fstatat(dir, name, out, flags); });
}

// One owned descriptor, closed (through the port) when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; a failing close is ignored, as nothing can be done about it.
  void reset();

 private:
  int fd_ = -1;
};

class DirFd : public OwnedFd {
 public:
  using OwnedFd::OwnedFd;
};

class FileFd : public OwnedFd {
 public:
  using OwnedFd::OwnedFd;
};

// A folder's descriptor, owned, or borrowed from a holder that outlives
// this one: work inside a folder already open need not open it again.
class FolderRef {
 public:
  static FolderRef borrowing(const DirFd& dir) {
    FolderRef out;
    out.borrowed_ = &dir;
    return out;
  }
  static FolderRef owning(DirFd dir) {
    FolderRef out;
    out.own_ = std::move(dir);
    return out;
  }
  const DirFd& get() const { return own_ ? *own_ : *borrowed_; }
  operator const DirFd&() const { return get(); }

 private:
  FolderRef() = default;
  std::optional<DirFd> own_;
  const DirFd* borrowed_ = nullptr;
};

// The operations whose failures go through the descriptor error mapping.
enum class FdOp {
  OpenDirAt,
  OpenLeafRead,
  StatLeaf,
  ReadDir,
  MakeDir,
  CreateLeafExclusive,
  UnlinkLeaf,
  RemoveDirEmpty,
  RenameLeaf,
  RenameBetween,
  RenameExclusive,
  SymlinkAt,
};

// Turns an error number of `op` into a StoreError naming the display path.
StoreError descriptor_error(FdOp op, int error_number, std::string_view display_path);

// Error of an opening or inspecting the vault root itself (no path).
StoreError root_unavailable(int error_number);

// A name as a C string; a NUL byte inside is refused before any call.
StoreResult<std::string> c_name(std::string_view name, std::string_view display_path);

inline constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline constexpr mode_t kNewDirMode = 0700;
inline constexpr mode_t kNewFileMode = 0600;

struct ParentDir {
  DirFd dir;
  std::string leaf;
};

class VaultScope {
 public:
  static StoreResult<VaultScope> bind(std::string_view root_path);

  StoreResult<DirFd> descend_to_dir(std::string_view rel) const;
  StoreResult<ParentDir> descend_to_parent(std::string_view rel, bool create) const;
  StoreResult<bool> is_same_root(std::string_view root_path) const;

  // The walk: every segment opened with O_NOFOLLOW, the first from `start`
  // (no segments: a fresh copy of `start`), creating missing directories
  // when asked. Errors name the whole display path.
  static StoreResult<DirFd> descend(const DirFd& start, std::span<const std::string> segments,
                                    std::string_view display_path, bool create);

  const DirFd& root() const { return root_; }
  // The root's device and inode, taken once when bound: an open folder's
  // never change.
  struct RootId {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  const std::optional<RootId>& root_id() const { return root_id_; }

 private:
  explicit VaultScope(DirFd root);
  DirFd root_;
  std::optional<RootId> root_id_;
};

StoreResult<DirFd> open_dir_at(const DirFd& dir, std::string_view name,
                               std::string_view display_path);
StoreStatus make_dir(const DirFd& dir, std::string_view name, std::string_view display_path);
StoreResult<FileFd> create_leaf_exclusive(const DirFd& dir, std::string_view name,
                                          std::string_view display_path);
StoreStatus unlink_leaf(const DirFd& dir, std::string_view name, std::string_view display_path);
StoreStatus remove_dir_empty(const DirFd& dir, std::string_view name,
                             std::string_view display_path);
StoreStatus rename_leaf(const DirFd& dir, std::string_view from, std::string_view to,
                        std::string_view display_path);
StoreStatus rename_between(const DirFd& from_dir, std::string_view from, const DirFd& to_dir,
                           std::string_view to, std::string_view display_path);
// Never replaces: a taken `to` gives target-exists and is left untouched.
StoreStatus rename_exclusive(const DirFd& from_dir, std::string_view from, const DirFd& to_dir,
                             std::string_view to, std::string_view display_path);
// A second name `to` for the file `from` of the same folder; a taken `to`
// gives target-exists and is left untouched.
StoreStatus link_exclusive(const DirFd& dir, std::string_view from, std::string_view to,
                           std::string_view display_path);
StoreStatus symlink_at(const DirFd& dir, std::string_view name, std::string_view target,
                       std::string_view display_path);
StoreStatus sync_dir(const DirFd& dir, std::string_view display_path);

inline constexpr int kMaxRemovalDepth = 64;

StoreStatus remove_tree(DirFd self, const DirFd& parent, std::string_view name,
                        std::string_view display_path);
StoreStatus remove_tree_contents(const DirFd& dir, std::string_view display_path, int depth);
StoreStatus remove_shallow_dir(const DirFd& parent, std::string_view name,
                               std::string_view display_path);

}  // namespace ostrel::kb
