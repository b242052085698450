#pragma once
// UUID text in its accepted forms. Generation lives in ids.hpp.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated 8-4-4-4-12.
  std::string text() const;
  // The high nibble of byte 6.
  int version() const { return bytes[6] >> 4; }
  // The RFC 4122 variant: the top two bits of byte 8 are 10.
  bool is_rfc4122_variant() const { return (bytes[8] & 0xC0) == 0x80; }
  bool is_v4() const { return version() == 4 && is_rfc4122_variant(); }

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Lower-case hyphenated text of 16 bytes.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

struct UuidParseOptions {
  // Refuse anything but version 4 with the RFC 4122 variant.
  bool require_v4 = false;
};

// Accepts, with hexadecimal digits of either case:
//   hyphenated  6ba7b810-9dad-11d1-80b4-00c04fd430c8
//   simple      6ba7b8109dad11d180b400c04fd430c8
//   braced      {6ba7b810-9dad-11d1-80b4-00c04fd430c8}
//   URN         urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8 (prefix in lower case)
// Nothing else: no white space, no hyphens elsewhere, no braces around the
// simple form. Errors ("not a UUID", "not a version 4 UUID") never quote the text.
Result<Uuid> parse_uuid(std::string_view text, UuidParseOptions options = {});

// The canonical lower-case hyphenated text of any accepted form.
Result<std::string> canonical_uuid_text(std::string_view text, UuidParseOptions options = {});

// Exactly 36 bytes, hyphens at 8, 13, 18, 23, hexadecimal digits of either
// case elsewhere, a version digit from 1 to 8 at 14 and 8, 9, a, b (either
// case) at 19.
bool is_uuid_text(std::string_view text);
// The same with the version digit 4.
bool is_uuid_v4_text(std::string_view text);

}  // namespace ostrel::core
