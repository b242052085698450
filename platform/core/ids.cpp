/*
 * Draws bytes from a random device and turns them into version 4 UUID text or hex. The generators
 * share read_random, which delivers either the full number of bytes or failure, so no identifier
 * is built from a partly filled buffer.
 */
#include "platform/core/ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/core/digest.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::core {
namespace {

bool read_random(const char* device, std::uint8_t* out, std::size_t size) {
  int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < size) {
    // A read may return fewer bytes than asked, so the loop continues behind those it has. End of
    // file breaks out and, like an error, leaves got short of size.
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == size;
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return format_uuid(b);
}

}  // namespace

Result<std::string> new_uuid_v4_from(const char* device) {
  std::array<std::uint8_t, 16> b{};
  if (!read_random(device, b.data(), b.size())) return fail("random_unavailable");
  return format_uuid_v4(b);
}

Result<std::vector<std::string>> new_uuid_v4_batch(std::size_t count) {
  std::vector<std::uint8_t> b(count * 16);
  // A count of zero succeeds with an empty list and never opens the device.
  if (count && !read_random(kRandomDevice, b.data(), b.size())) return fail("random_unavailable");
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 16> one{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i * 16), 16, one.begin());
    out.push_back(format_uuid_v4(one));
  }
  return out;
}

Result<std::string> new_uuid_v4() { return new_uuid_v4_from(kRandomDevice); }

Result<std::string> random_hex(std::size_t byte_count) {
  std::vector<std::uint8_t> b(byte_count);
  if (byte_count && !read_random(kRandomDevice, b.data(), b.size())) {
    return fail("random_unavailable");
  }
  return hex_lower(b);
}

}  // namespace ostrel::core
