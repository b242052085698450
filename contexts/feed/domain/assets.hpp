#pragma once
// Whether bytes are an image of their declared type: the four MIME types
// accepted, each with its magic bytes.
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::feed {

bool valid_image(std::string_view mime, std::span<const std::uint8_t> bytes);

}  // namespace ostrel::feed
