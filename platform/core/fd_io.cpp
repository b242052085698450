#include "platform/core/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace ostrel::core {

Status<int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (put == 0) return fail(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

Status<int> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel::core
