#pragma once
// Whole writes on a descriptor, retried across EINTR and short writes.
// Failures are the errno.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::core {

Status<int> write_all(int fd, std::span<const std::uint8_t> bytes);
Status<int> write_all(int fd, std::string_view bytes);

// The same loop over a caller's write call with write(2)'s contract: -1 and
// errno on failure (a port through which tests make writes fail).
template <class Write>
Status<int> write_all_with(Write&& write, int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (put == 0) return fail(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace ostrel::core
