#pragma once
// Test support: an edit a status check can only catch by its change time.
// The bytes are written over the file's start in place (the same size keeps
// its length), then its access and modification times are put back. False
// when any step fails; the caller may be a forked child that cannot assert.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace ostrel::core::testing {

inline bool rewrite_keeping_times(const std::string& path, std::string_view bytes) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  const bool ok =
      ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
      ::futimens(fd, times) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace ostrel::core::testing
