/*
 * Binds the retry loops to the real write and writev calls; text is viewed as bytes without a
 * copy, and IOV_MAX caps each writev, which would otherwise fail with EINVAL.
 */
#include "platform/core/fd_io.hpp"

#include <limits.h>
#include <unistd.h>

namespace ostrel::core {

Status<int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all_with(
      [](int to, const void* data, std::size_t size) { return ::write(to, data, size); }, fd,
      bytes);
}

Status<int> write_all(int fd, std::string_view bytes) {
  return write_all(fd,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status<int> write_vector(int fd, std::span<iovec> pieces) {
  return write_vector_with(
      [](int to, const iovec* vec, int count) { return ::writev(to, vec, count); }, fd, pieces,
      IOV_MAX);
}

}  // namespace ostrel::core
