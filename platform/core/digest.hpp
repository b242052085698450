#pragma once
// SHA-256 digests: the bare hex form and the "sha256:" content-hash form
// shown and compared everywhere.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::core {

inline constexpr std::string_view kContentHashPrefix = "sha256:";

// Inputs of 2^32 bytes or more are refused, a limit callers rely on.
inline constexpr std::uint64_t kDigestInputLimit = std::uint64_t{1} << 32;

// 64 lower-case hex digits, no prefix. Errors: "resource_limit" for inputs of
// kDigestInputLimit bytes or more, "integrity_unavailable" when the hash
// primitive fails.
Result<std::string> digest(std::span<const std::uint8_t> bytes);
Result<std::string> digest(std::string_view bytes);
// The length check alone, so the limit can be tested without 4 GiB buffers.
Status<> check_digest_length(std::uint64_t length);

// "sha256:" + hex. For in-memory content the primitive cannot fail in practice.
std::string content_hash(std::span<const std::uint8_t> bytes);
std::string content_hash(std::string_view bytes);

// True for "sha256:" followed by exactly 64 lower-case hex digits.
bool is_content_hash(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Incremental SHA-256 for streamed content (files hashed in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();
  std::string finish_content_hash();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::core
