#pragma once
// UTF-8 checks for names that come from the file system, which are bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::kb {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, so any byte string can be shown.
std::string lossy_utf8(std::string_view bytes);

// Text as the byte span the writers take.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ostrel::kb
