/*
 * Compares the leading bytes of an image with the signature of its declared MIME type, without
 * decoding anything; a type it does not list gives false.
 */
#include "contexts/feed/domain/assets.hpp"

#include <cstring>

namespace ostrel::feed {
namespace {
// The size is tested first, so a buffer too short gives false and is not read past its end.
bool starts(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}
}  // namespace

bool valid_image(std::string_view mime, std::span<const std::uint8_t> bytes) {
  if (mime == "image/jpeg") return starts(bytes, 0, "\xFF\xD8\xFF");
  if (mime == "image/png") return starts(bytes, 0, "\x89PNG\r\n\x1A\n");
  if (mime == "image/gif") return starts(bytes, 0, "GIF87a") || starts(bytes, 0, "GIF89a");
  // Bytes 4 to 7 hold the RIFF length and are not compared.
  if (mime == "image/webp")
    return bytes.size() >= 12 && starts(bytes, 0, "RIFF") && starts(bytes, 8, "WEBP");
  return false;
}

}  // namespace ostrel::feed
