/*
 * Both openers share one helper that yields an owned descriptor or an errno; the regular-file one
 * then judges that descriptor with fstat, and a refusal closes it on return.
 */
#include "platform/core/checked_open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ostrel::core {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves the source at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

Result<UniqueFd, int> open_at(int directory, std::string_view name, int flags) {
  // The system would read the name only up to its NUL.
  if (name.find('\0') != std::string_view::npos) return fail(EINVAL);
  const std::string text(name);
  UniqueFd fd(::openat(directory, text.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  return fd;
}

}  // namespace

Result<UniqueFd, int> open_regular_at(int directory, std::string_view name,
                                      const RegularFileCheck& check) {
  auto fd = open_at(directory, name, check.non_blocking ? O_NONBLOCK : 0);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // A count of 0, a file unlinked since the open, is refused too.
  if (check.single_link && st.st_nlink != 1) return fail(EMLINK);
  // The bound is inclusive: with 10, a file of 10 bytes passes and one of 11 fails.
  if (static_cast<std::uint64_t>(st.st_size) > check.max_bytes) return fail(EFBIG);
  return fd;
}

Result<UniqueFd, int> open_directory_at(int directory, std::string_view name) {
  // The kernel itself refuses anything but a directory, so no fstat follows.
  return open_at(directory, name, O_DIRECTORY);
}

}  // namespace ostrel::core
