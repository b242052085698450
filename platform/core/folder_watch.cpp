#include "platform/core/folder_watch.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

namespace ostrel::core {
namespace {

// Content writes are left out: they change no name, and a busy folder would
// flood the queue with them.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t kReadBuffer = 16 * 1024;

// File systems whose every change passes through this kernel, so inotify
// sees it, and that look names up exactly as they are spelt unless a folder
// asks otherwise (checked apart). Network and user-space file systems, and
// those that ignore case (FAT, exFAT, NTFS, ISO 9660), are missing on
// purpose: an event names a file as stored, which need not be the spelling
// the watcher knows it by.
bool reports_every_change(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case 0xca451a4eUL:  // bcachefs
      return true;
    default: return false;
  }
}

// A folder whose names are looked up without regard to case.
bool folds_case(const std::string& self) {
  const int fd = ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;  // the watch itself needs the same read access
  int flags = 0;
  const bool folded = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  ::close(fd);
  return folded;
}

NotifierError io_error(int error_number) {
  if (error_number == ENOSPC)
    return {NotifierErrorKind::TooManyWatches, error_number, "the inotify watch limit was reached"};
  return {NotifierErrorKind::Io, error_number, std::strerror(error_number)};
}

class InotifyFolderWatch final : public FolderWatch {
 public:
  InotifyFolderWatch(int fd, int mounts) : fd_(fd), mounts_(mounts) {}
  InotifyFolderWatch(const InotifyFolderWatch&) = delete;
  InotifyFolderWatch& operator=(const InotifyFolderWatch&) = delete;
  ~InotifyFolderWatch() override {
    ::close(fd_);
    ::close(mounts_);
  }

  Result<int, NotifierError> watch(int dir_fd) override {
    struct statfs fs {};
    if (::fstatfs(dir_fd, &fs) != 0) return fail(io_error(errno));
    if (!reports_every_change(fs.f_type)) {
      return fail(NotifierError{NotifierErrorKind::InvalidConfig, 0,
                                "the file system does not report every change"});
    }
    // The descriptor's own link, so the watch lands on the folder it holds.
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    if (folds_case(self)) {
      return fail(NotifierError{NotifierErrorKind::InvalidConfig, 0,
                                "the folder looks names up without regard to case"});
    }
    const int id = ::inotify_add_watch(fd_, self.c_str(), kWatchMask);
    if (id < 0) return fail(io_error(errno));
    ++refs_[id];
    return id;
  }

  void unwatch(int id) override {
    auto found = refs_.find(id);
    if (found == refs_.end()) return;  // the kernel ended it already
    if (--found->second > 0) return;
    refs_.erase(found);
    (void)::inotify_rm_watch(fd_, id);
  }

  bool drain(const std::function<void(int, std::string_view)>& changed) override {
    bool complete = true;
    pollfd mounts{.fd = mounts_, .events = POLLPRI, .revents = 0};
    if (::poll(&mounts, 1, 0) != 0) complete = false;  // a mount change, or poll failed
    alignas(inotify_event) char buffer[kReadBuffer];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) complete = false;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          complete = false;
          continue;
        }
        auto known = refs_.find(event->wd);
        if (known == refs_.end()) continue;  // ended by us; its last events trail
        if (event->mask & IN_IGNORED) refs_.erase(known);
        const std::string_view name =
            event->len ? std::string_view(event->name, ::strnlen(event->name, event->len))
                       : std::string_view();
        if (complete) changed(event->wd, name);
      }
    }
    return complete;
  }

 private:
  int fd_;
  int mounts_;
  std::unordered_map<int, int> refs_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>, NotifierError> make_folder_watch() {
  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) return fail(io_error(errno));
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    ::close(mounts);
    return fail(io_error(error_number));
  }
  return std::unique_ptr<FolderWatch>(std::make_unique<InotifyFolderWatch>(fd, mounts));
}

}  // namespace ostrel::core
