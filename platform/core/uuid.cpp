/*
 * Reads UUIDs in four spellings into 16 bytes and writes them as lower-case hyphenated text.
 * `parse_uuid` picks the spelling and leaves the digits to `parse_digits`. The yes-or-no checks
 * build no value: they test the hyphenated form in place, through tables filled at compile time.
 */
#include "platform/core/uuid.hpp"

#include <array>
#include <optional>

#include "platform/core/digest.hpp"

namespace ostrel::core {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenated = 36;
constexpr std::size_t kSimple = 32;
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

bool is_hyphen_position(std::size_t i) {
  for (auto h : kHyphens) {
    if (h == i) return true;
  }
  return false;
}

// 32 hex digits, hyphens at the 8-4-4-4-12 positions when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid out;
  // Callers pass exactly 32 characters, or 36 with hyphens, so this stays below 32 where it
  // indexes and the 16 bytes are not overrun.
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    auto& byte = out.bytes[nibble / 2];
    // The first digit of a pair sets the whole byte and the second fills its low half: "a7" gives
    // 0xA0, then 0xA7.
    byte = static_cast<std::uint8_t>(nibble % 2 ? (byte | v) : (v << 4));
    ++nibble;
  }
  return out;
}

// What may stand at each place of the hyphenated form, as tables: a loaded
// registry checks every identity it holds, so this runs once per note.
constexpr std::array<bool, kHyphenated> kHyphenAt = [] {
  std::array<bool, kHyphenated> at{};
  for (auto h : kHyphens) at[h] = true;
  return at;
}();
constexpr std::array<bool, 256> kHexDigit = [] {
  std::array<bool, 256> digit{};
  for (int c = 0; c < 256; ++c)
    digit[static_cast<std::size_t>(c)] = hex_value(static_cast<char>(c)) >= 0;
  return digit;
}();

bool canonical_shape(std::string_view text, char version_low, char version_high) {
  // Must come first: the fixed positions read below rely on it.
  if (text.size() != kHyphenated) return false;
  bool shaped = true;
  for (std::size_t i = 0; i < kHyphenated; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    shaped &= kHyphenAt[i] ? c == '-' : kHexDigit[c];
  }
  if (!shaped) return false;
  // Place 14 opens the third group and holds the version digit.
  if (text[14] < version_low || text[14] > version_high) return false;
  int variant = hex_value(text[19]);
  // Place 19 opens the fourth group. Its top two bits must be 10, which leaves the values 8 to 11.
  return variant >= 8 && variant <= 11;
}

}  // namespace

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kHyphenated);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // These byte counts match `kHyphens`: before byte 6 stand 12 digits and one hyphen, so the
    // next hyphen lands at 13.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::string Uuid::text() const { return format_uuid(bytes); }

Result<Uuid> parse_uuid(std::string_view text, UuidParseOptions options) {
  std::optional<Uuid> parsed;
  // The accepted lengths, 32, 36, 38 and 45, all differ, so a text is tried as one spelling at
  // most; any other leaves `parsed` empty and fails below.
  if (text.size() == kSimple) {
    parsed = parse_digits(text, false);
  } else if (text.size() == kHyphenated) {
    parsed = parse_digits(text, true);
  } else if (text.size() == kHyphenated + 2 && text.front() == '{' && text.back() == '}') {
    parsed = parse_digits(text.substr(1, kHyphenated), true);
  } else if (text.size() == kUrnPrefix.size() + kHyphenated && text.starts_with(kUrnPrefix)) {
    parsed = parse_digits(text.substr(kUrnPrefix.size()), true);
  }
  if (!parsed) return fail("not a UUID");
  if (options.require_v4 && !parsed->is_v4()) return fail("not a version 4 UUID");
  return *parsed;
}

Result<std::string> canonical_uuid_text(std::string_view text, UuidParseOptions options) {
  auto parsed = OSTREL_TRY(parse_uuid(text, options));
  return parsed.text();
}

bool is_uuid_text(std::string_view text) { return canonical_shape(text, '1', '8'); }
bool is_uuid_v4_text(std::string_view text) { return canonical_shape(text, '4', '4'); }

}  // namespace ostrel::core
