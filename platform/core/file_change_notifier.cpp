/*
 * Turns raw inotify records into change events for one directory tree. watch_recursive walks the
 * tree, filling a map from watch descriptor to directory path, and then starts a reader thread.
 * That thread polls the inotify descriptor beside an eventfd, splits what it reads into records
 * and finds each one's path through the map. Two more pieces of state link records to each other:
 * a rename half waiting for its partner, and the paths a listing reported ahead of their own
 * creation records. Destruction signals the eventfd and joins the reader before the descriptors
 * are closed.
 */
#include "platform/core/file_change_notifier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/core/thread_name.hpp"

namespace ostrel::core {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail with ENOTDIR when a directory was swapped for a
// file or a link since it was listed. IN_EXCL_UNLINK silences entries that are already unlinked
// but still held open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;
// A read fails with EINVAL if the next record does not fit. The longest takes 272 bytes (a 16-byte
// header and a 255-byte name with its null), so at least 240 records fit in one read.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::string_view kReaderThreadName = "ostrel-fsnotify";

// For calls that return -1 and set errno; any other result, or any other error, goes back to the
// caller with errno untouched.
int retry(auto call) {
  for (;;) {
    int rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

std::optional<unsigned long long> read_limit(const char* path) {
  std::ifstream in(path);
  unsigned long long value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

// The limit that a failed add most likely hit: the namespace's own when it
// is the lower one, else the system-wide setting.
std::string watch_limit_text() {
  const auto system = read_limit("/proc/sys/fs/inotify/max_user_watches");
  const auto user_ns = read_limit("/proc/sys/user/max_inotify_watches");
  // With 8192 system-wide and 4096 in the namespace, the text names the namespace's limit; when
  // both are equal it names the system-wide one.
  if (user_ns && (!system || *user_ns < *system)) {
    return "user.max_inotify_watches is " + std::to_string(*user_ns);
  }
  if (system) return "fs.inotify.max_user_watches is " + std::to_string(*system);
  return "the inotify watch limit was reached";
}

// ENOSPC is read as inotify_add_watch means it, no watches left, and not as a full disk. For a
// missing path the text is the path itself rather than a message.
NotifierError error_of(int error_number, std::string_view path) {
  switch (error_number) {
    case ENOSPC: return {NotifierErrorKind::TooManyWatches, error_number, watch_limit_text()};
    case ENOENT: return {NotifierErrorKind::PathNotFound, error_number, std::string(path)};
    default: return {NotifierErrorKind::Io, error_number, std::strerror(error_number)};
  }
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!name.empty()) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
  }
  return out;
}

// The slash test keeps siblings apart: "/w/ab" starts with "/w/a" but is not under it, while
// "/w/a/b" is.
bool under(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

class InotifyNotifier final : public FileChangeNotifier {
 public:
  InotifyNotifier(int fd, int wake, FileChangeHandler handler, NotifierOptions options)
      : fd_(fd), wake_(wake), handler_(std::move(handler)), options_(options) {}

  // The join waits for a handler call in progress, so no call can follow destruction. For the same
  // reason the notifier must not be destroyed from inside its handler: a thread cannot join
  // itself.
  ~InotifyNotifier() override {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      reader_.join();
    }
    ::close(fd_);
    ::close(wake_);
  }

  Status<NotifierError> watch_recursive(const std::string& root) override {
    // A joinable reader is the mark of a notifier already in use, so a second root is refused.
    if (reader_.joinable() || root.empty() || root.front() != '/') {
      return fail(
          NotifierError{NotifierErrorKind::InvalidConfig, 0, "one absolute root per notifier"});
    }
    // lstat does not follow a link, so a root that is itself a link to a directory is refused as
    // ENOTDIR.
    struct stat st {};
    if (retry([&] { return ::lstat(root.c_str(), &st); }) != 0) {
      return fail(error_of(errno, root));
    }
    if (!S_ISDIR(st.st_mode)) return fail(error_of(ENOTDIR, root));
    // Stored without trailing slashes ("/w/a//" becomes "/w/a", "/" stays), since later checks
    // recognise the root by comparing strings.
    root_ = root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // The first walk's findings are dropped: entries that exist before watching starts are not
    // reported as created.
    std::vector<std::string> ignored;
    if (auto added = watch_tree(root_, ignored); !added) {
      for (const auto& [wd, path] : dirs_) (void)::inotify_rm_watch(fd_, wd);
      dirs_.clear();
      return fail(added.error());
    }
    reading_ = true;
    try {
      reader_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(NotifierError{NotifierErrorKind::Io, e.code().value(), e.what()});
    }
    return {};
  }

 private:
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::string path;
    bool is_dir = false;
  };

  void emit(FileChangeEvent event) { handler_(Result<FileChangeEvent, NotifierError>(event)); }
  void emit_error(NotifierError error) { handler_(fail(std::move(error))); }

  void emit_one(FileChangeKind kind, ModifyKind modify, RenameMode rename, std::string path) {
    FileChangeEvent event;
    event.kind = kind;
    event.modify = modify;
    event.rename = rename;
    event.paths.push_back(std::move(path));
    emit(std::move(event));
  }

  // Adds a watch on `top` and every directory below it (no link followed);
  // the paths of all entries found below `top` go to `found`. Directories
  // that vanish meanwhile are skipped; running out of watches stops the walk.
  Status<NotifierError> watch_tree(const std::string& top, std::vector<std::string>& found) {
    // An explicit stack instead of recursion, so the depth of the tree does not use up the
    // thread's call stack.
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
      if (wd < 0) {
        const int error_number = errno;
        // An unreadable directory is skipped like a vanished one, leaving its subtree unwatched.
        // Only the root must succeed, as nothing would be watched without it.
        if (error_number == ENOENT || error_number == ENOTDIR || error_number == EACCES) {
          if (dir == top && dir == root_) return fail(error_of(error_number, dir));
          continue;
        }
        return fail(error_of(error_number, dir));
      }
      // Adding a directory that is already watched returns its existing descriptor, so walking it
      // again only refreshes the path here.
      dirs_[wd] = dir;
      if (options_.before_listing && reading_) options_.before_listing(dir);
      const int dfd = retry(
          [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
      if (dfd < 0) continue;
      // On success the listing owns dfd and closedir closes it; only the failure path may close it
      // directly.
      DIR* listing = ::fdopendir(dfd);
      if (!listing) {
        ::close(dfd);
        continue;
      }
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = join(dir, name);
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems do not fill in the entry type, so it is looked up, again without
        // following a link.
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir =
              ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) stack.push_back(path);
        found.push_back(std::move(path));
      }
      ::closedir(listing);
    }
    return {};
  }

  // A directory that appeared: watched, then its entries reported.
  void adopt_dir(const std::string& path) {
    std::vector<std::string> found;
    auto added = watch_tree(path, found);
    for (auto& entry : found) {
      // A folder listed again (its own creation event after a walk from its
      // parent) reports nothing twice.
      if (!listed_.insert(entry).second) continue;
      emit_one(FileChangeKind::Create, ModifyKind::Any, RenameMode::Any, std::move(entry));
    }
    // Reported last, so the entries found before the walk stopped still reach the handler.
    if (!added) emit_error(added.error());
  }

  // Each removed watch later queues an IN_IGNORED record; its descriptor is gone from the map by
  // then, so that record changes nothing.
  void forget_tree(const std::string& prefix) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (under(it->second, prefix)) {
        (void)::inotify_rm_watch(fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A watch follows the directory itself, not its name, so only the stored paths change. Moving
  // "/w/a" to "/w/b" turns "/w/a/x" into "/w/b" plus "/x".
  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_) {
      if (under(path, from)) path = to + path.substr(from.size());
    }
  }

  void flush_pending() {
    if (!pending_) return;
    PendingMove move = std::move(*pending_);
    pending_.reset();
    if (move.is_dir) forget_tree(move.path);
    emit_one(FileChangeKind::Modify, ModifyKind::Name, RenameMode::From, std::move(move.path));
  }

  // After lost events: every directory watched again, the map rebuilt.
  void resync() {
    // Both depend on records that may be among the lost ones, so neither can be completed any
    // more.
    pending_.reset();
    listed_.clear();
    FileChangeEvent event;
    event.kind = FileChangeKind::Other;
    event.rescan = true;
    event.paths.push_back(root_);
    emit(std::move(event));
    // The old map is kept for comparison: directories still in the tree get the same descriptors
    // back, and a descriptor absent from the new map belongs to one that has left it.
    auto old = std::move(dirs_);
    dirs_.clear();
    std::vector<std::string> found;
    auto added = watch_tree(root_, found);
    for (const auto& [wd, path] : old) {
      if (!dirs_.contains(wd)) (void)::inotify_rm_watch(fd_, wd);
    }
    if (!added) emit_error(added.error());
  }

  void handle(const inotify_event& ev) {
    // Tested before the map lookup because an overflow record belongs to no watch; its descriptor
    // is -1.
    if (ev.mask & IN_Q_OVERFLOW) {
      resync();
      return;
    }
    // The kernel sends this once a watch is gone, including after its directory was deleted, which
    // is how deleted directories leave the map.
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    // A pending half-rename is settled first: a folder moved out of the tree
    // drops its watches, so an event from one of them (a change made after
    // the move) is not reported under the folder's old path.
    if (!(ev.mask & IN_MOVED_TO) && pending_) flush_pending();
    auto dir = dirs_.find(ev.wd);
    // Records queued before a watch was removed can still arrive after it; they no longer have a
    // path.
    if (dir == dirs_.end()) return;
    // The name is padded with nulls, so the view ends at the first one and not at ev.len. Without
    // a name the record is about the watched directory itself, and join returns that directory's
    // path.
    const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    std::string path = join(dir->second, name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    const bool at_root = dir->second == root_;
    if (ev.mask & IN_DELETE_SELF) {
      // The parent reports the removal; only the root has no watched parent.
      if (at_root) {
        emit_one(FileChangeKind::Remove, ModifyKind::Any, RenameMode::Any, path);
      }
      return;
    }
    if (ev.mask & IN_CREATE) {
      // Made after its folder was watched and before it was listed: the
      // listing reported its creation already, so this is only a change.
      if (listed_.erase(path) != 0) {
        emit_one(FileChangeKind::Modify, ModifyKind::Data, RenameMode::Any, path);
      } else {
        emit_one(FileChangeKind::Create, ModifyKind::Any, RenameMode::Any, path);
      }
      // The folder's own event goes out before those of its contents.
      if (is_dir) adopt_dir(path);
    } else if (ev.mask & IN_DELETE) {
      listed_.erase(path);
      emit_one(FileChangeKind::Remove, ModifyKind::Any, RenameMode::Any, std::move(path));
    } else if (ev.mask & IN_MODIFY) {
      emit_one(FileChangeKind::Modify, ModifyKind::Data, RenameMode::Any, std::move(path));
    } else if (ev.mask & IN_ATTRIB) {
      emit_one(FileChangeKind::Modify, ModifyKind::Metadata, RenameMode::Any, std::move(path));
    } else if (ev.mask & IN_MOVED_FROM) {
      listed_.erase(path);
      // Not reported yet: a following IN_MOVED_TO with the same cookie makes it a full rename,
      // while another kind of record or the timeout turns it into a lone `From`.
      pending_ = PendingMove{ev.cookie, std::move(path), is_dir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (pending_ && pending_->cookie == ev.cookie) {
        PendingMove from = std::move(*pending_);
        pending_.reset();
        // Done before the next record is handled, so changes inside the moved folder are already
        // reported under its new path.
        if (from.is_dir) rename_tree(from.path, path);
        FileChangeEvent event;
        event.kind = FileChangeKind::Modify;
        event.modify = ModifyKind::Name;
        event.rename = RenameMode::Both;
        event.paths = {std::move(from.path), std::move(path)};
        emit(std::move(event));
        return;
      }
      // A different cookie means the held half has no partner here; it is reported first to keep
      // the order of the records.
      flush_pending();
      listed_.erase(path);
      emit_one(FileChangeKind::Modify, ModifyKind::Name, RenameMode::To, path);
      if (is_dir) adopt_dir(path);
    }
  }

  // Waits for the inotify descriptor or the wake-up; false on wake-up.
  // A timeout of -1 waits without limit; `ready` tells whether data came.
  bool wait(int timeout_ms, bool& ready) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int rc = retry([&] { return ::poll(fds, 2, timeout_ms); });
    if (rc < 0) {
      emit_error(NotifierError{NotifierErrorKind::Io, errno, std::strerror(errno)});
      return false;
    }
    // Checked before the inotify descriptor, so a stop wins over data that is still queued.
    if (fds[1].revents) return false;
    ready = (fds[0].revents & POLLIN) != 0;
    return true;
  }

  void run() {
    set_current_thread_name(kReaderThreadName);
    alignas(inotify_event) static thread_local char buffer[kReadBuffer];
    for (;;) {
      bool ready = false;
      // Every creation event a listing could repeat was queued before that
      // listing ended, so once the queue is drained they are all read.
      if (!listed_.empty() && !pending_) {
        // A zero timeout only probes. If data is there the second wait is skipped; if not, the
        // queue is drained and the blocking wait follows.
        if (!wait(0, ready)) return;
        if (!ready) listed_.clear();
      }
      if (!ready) {
        // Only a held rename half puts a limit on the wait; without one the thread sleeps until
        // data or the wake-up comes.
        const int timeout = pending_ ? static_cast<int>(options_.rename_pair_wait.count()) : -1;
        if (!wait(timeout, ready)) return;
        if (!ready) {
          flush_pending();
          continue;
        }
      }
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        // The descriptor is non-blocking, so a read that finds nothing goes back to waiting
        // instead of hanging where the wake-up cannot reach it.
        if (errno == EINTR || errno == EAGAIN) continue;
        emit_error(NotifierError{NotifierErrorKind::Io, errno, std::strerror(errno)});
        return;
      }
      // The kernel pads each record so the next one stays aligned.
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        handle(*event);
        // len includes the padding: the name "a.txt" is stored in 16 bytes, so its record advances
        // the offset by 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  int wake_;
  FileChangeHandler handler_;
  NotifierOptions options_;
  std::string root_;
  // Touched by watch_recursive before the reader starts, then by the
  // reader alone.
  std::unordered_map<int, std::string> dirs_;
  std::optional<PendingMove> pending_;
  // Paths a new folder's listing reported, kept until the queue is drained.
  std::unordered_set<std::string> listed_;
  // Set before the reader starts: walks from then on are of folders that
  // appeared.
  bool reading_ = false;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FileChangeNotifier>, NotifierError> make_file_change_notifier(
    FileChangeHandler handler, NotifierOptions options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(NotifierError{NotifierErrorKind::Io, errno, std::strerror(errno)});
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    const int error_number = errno;
    ::close(fd);
    return fail(NotifierError{NotifierErrorKind::Io, error_number, std::strerror(error_number)});
  }
  return std::unique_ptr<FileChangeNotifier>(
      std::make_unique<InotifyNotifier>(fd, wake, std::move(handler), options));
}

// The views refer to string literals and stay valid for good. Names are not unique per number:
// EACCES and EPERM share one, so the number cannot be recovered from the name.
std::string_view io_error_class_name(int error_number) {
  switch (error_number) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    // EWOULDBLOCK is the same number on Linux, so this case covers it too.
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "QuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace ostrel::core
