#pragma once
// Strict Base64 (standard alphabet, '=' padding). Decoding accepts only the
// canonical encoding: no white space, no missing padding, no stray bits in
// the last group, so every byte string has exactly one accepted text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The length of the encoding of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes the encoding of `bytes` to `out`, which holds
// base64_encoded_size(bytes.size()) characters; a caller encoding in pieces
// cuts the input at multiples of 3 bytes.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);
std::string base64_encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ostrel::core
