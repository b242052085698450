#pragma once
// 64-bit FNV-1a: a stable, non-cryptographic hash for derived identifiers.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::core {

inline constexpr std::uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;

constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = kFnv64OffsetBasis;
  for (char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnv64Prime;  // modulo 2^64 by unsigned wrap-around
  }
  return hash;
}

inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  return fnv1a64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// 16 lower-case hexadecimal digits with leading zeros.
std::string fnv1a64_hex(std::string_view bytes);

}  // namespace ostrel::core
