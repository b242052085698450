#pragma once
// Whole writes on a descriptor, retried across EINTR and short writes.
// Failures are the errno.
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::core {

Status<int> write_all(int fd, std::span<const std::uint8_t> bytes);
Status<int> write_all(int fd, std::string_view bytes);
// The pieces in order, in as few writev(2) calls as the descriptor takes
// them in; the pieces are advanced past what was written.
Status<int> write_vector(int fd, std::span<iovec> pieces);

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

// The same over a caller's writev call with writev(2)'s contract, at most
// `most` pieces a call.
template <class WriteVector>
Status<int> write_vector_with(WriteVector&& write, int fd, std::span<iovec> pieces,
                              std::size_t most) {
  while (!pieces.empty()) {
    if (pieces.front().iov_len == 0) {
      pieces = pieces.subspan(1);
      continue;
    }
    const auto count = static_cast<int>(std::min(pieces.size(), most));
    ssize_t put = write(fd, pieces.data(), count);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (put == 0) return fail(EIO);
    // Past every piece written whole, into the one cut short.
    while (put > 0) {
      iovec& first = pieces.front();
      const std::size_t taken = std::min(static_cast<std::size_t>(put), first.iov_len);
      first.iov_base = static_cast<char*>(first.iov_base) + taken;
      first.iov_len -= taken;
      put -= static_cast<ssize_t>(taken);
      if (first.iov_len == 0) pieces = pieces.subspan(1);
    }
  }
  return {};
}

}  // namespace ostrel::core
