#pragma once
// Strict Base64 (standard alphabet, '=' padding). Decoding accepts only the
// canonical encoding: no white space, no missing padding, no stray bits in
// the last group, so every byte string has exactly one accepted text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ostrel::core
