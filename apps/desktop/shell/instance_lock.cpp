/*
 * Holds a folder through an exclusive flock on an open descriptor of the folder itself, so no lock
 * file is created. The object owns that descriptor, moving hands it on, and closing it gives up
 * the lock.
 */
#include "apps/desktop/shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::desktop {

core::Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& app_data_dir) {
  const int fd = ::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail("cannot open the application data folder " + app_data_dir.string() + ": " +
                      std::strerror(errno));
  }
  int locked = 0;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // program to quit.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return core::fail(
          "another Ostrel program is already running with the application data folder " +
          app_data_dir.string() + "; quit it first");
    }
    return core::fail("cannot lock the application data folder " + app_data_dir.string() + ": " +
                      std::strerror(error));
  }
  return InstanceLock(fd);
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ostrel::desktop
