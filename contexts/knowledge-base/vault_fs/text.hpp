#pragma once
// Text as the byte span the vault file layer's writers take, and back.
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::kb {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ostrel::kb
