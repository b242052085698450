/*
 * Drains a descriptor into a fixed-capacity buffer through a stack chunk; on a read error, bytes
 * already taken stay in the buffer.
 */
#include "platform/credentials/pipe_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostrel::credentials {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Status<int> read_to_end(int fd, Secret& into) {
  char chunk[4096];
  core::Status<int> status;
  while (into.size() < into.capacity()) {
    // With a capacity of 4097, a full first read of 4096 leaves a final request of 1.
    const std::size_t want = std::min(sizeof chunk, into.capacity() - into.size());
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      status = core::fail(errno);
      break;
    }
    if (got == 0) break;
    // Cannot fail: no more than the room left was read.
    (void)into.append(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
  wipe(chunk, sizeof chunk);
  return status;
}

}  // namespace ostrel::credentials
