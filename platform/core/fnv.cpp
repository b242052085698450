/*
 * Zero-pads the hash, so 0x1f is written as 000000000000001f.
 */
#include "platform/core/fnv.hpp"

#include <fmt/format.h>

namespace ostrel::core {

std::string fnv1a64_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

}  // namespace ostrel::core
