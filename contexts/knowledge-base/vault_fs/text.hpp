#pragma once
// Text as the byte span the vault file layer's writers take.
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::kb {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ostrel::kb
