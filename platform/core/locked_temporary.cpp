/*
 * Creates temporaries under an exclusive flock and removes those whose lock is free. Writer and
 * sweeper both lock first and then compare the open file with the name, so whichever gets the lock
 * second finds out whether the name has gone or changed. The sweep lists matching names and puts
 * each through the same single-file removal.
 */
#include "platform/core/locked_temporary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/core/uuid.hpp"

namespace ostrel::core {
namespace {

constexpr int kCreateAttempts = 8;

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `fd` is still the file `name` names in `dir_fd`.
bool still_names(int dir_fd, const std::string& name, int fd) {
  // Not following links means a symlink put under the name counts as a different file, even if it
  // points to this one.
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(held, named);
}

}  // namespace

Result<LockedTemporary, int> create_locked_temporary(int dir_fd,
                                                     const std::function<std::string()>& next_name,
                                                     mode_t mode) {
  int last = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = next_name();
    const int fd =
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      last = errno;
      if (last == EEXIST) continue;
      return fail(last);
    }
    UniqueFd file(fd);
    // Waits while a sweeper holds the lock; if that sweeper unlinked the name, the check below
    // fails and the loop tries another name.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(errno);
    }
    if (still_names(dir_fd, name, fd)) return LockedTemporary{std::move(file), std::move(name)};
    // A sweeper took the file before it was locked: it is gone, try anew.
    last = EEXIST;
  }
  return fail(last);
}

bool remove_abandoned_temporary(int dir_fd, std::string_view name) {
  const std::string text(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO, since the file type is known only after
  // fstat.
  const int fd = ::openat(dir_fd, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Held by a live writer: not ours to take.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The unlink goes by name, so a name that came to mean another file since the open must be left
  // alone.
  if (!still_names(dir_fd, text, fd)) return false;
  return ::unlinkat(dir_fd, text.c_str(), 0) == 0;
}

std::size_t sweep_abandoned_temporaries(int dir_fd, std::string_view prefix,
                                        std::string_view suffix) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller keeps `dir_fd`.
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return 0;
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    // Prefix and suffix may overlap: "a.b" matches "a." and ".b" but is shorter than both
    // together, and the length subtraction below would wrap.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() < prefix.size() + suffix.size())
      continue;
    if (is_uuid_v4_text(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())))
      names.emplace_back(name);
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const auto& name : names)
    if (remove_abandoned_temporary(dir_fd, name)) ++removed;
  if (removed) (void)::fsync(dir_fd);
  return removed;
}

}  // namespace ostrel::core
