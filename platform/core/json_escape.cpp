#include "platform/core/json_escape.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace ostrel::core {
namespace {

// Extra output bytes of each byte's escape: a quote, a backslash and the
// short escapes take one more, other control characters (u00XX) five more.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
    extra[static_cast<unsigned char>(c)] = 1;
  return extra;
}();

// Eight bytes at a time: text is mostly bytes that are copied as they are,
// and a word without a quote, a backslash or a control character is skipped
// whole. The tests below are exact for "some byte of the word is one".
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}
std::uint64_t has_zero_byte(std::uint64_t w) { return (w - kOnes) & ~w & kHigh; }
bool needs_escape(std::uint64_t w) {
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return (control | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// The length of the well-formed UTF-8 sequence starting at `i` with a byte
// above ASCII, or 0 when it is not one: the rules of decode_utf8_at (no
// overlong forms, no surrogates, nothing above U+10FFFF), without building
// the scalar, for the escaper's inner loop.
inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const std::size_t left = s.size() - i;
  const auto tail = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && tail(at(i + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = at(i + 1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && tail(at(i + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(i + 1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && tail(at(i + 2)) && tail(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::size_t json_escaped_size(std::string_view s) {
  std::size_t size = s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (!needs_escape(load_word(s.data() + i))) continue;
    for (std::size_t k = i; k < i + 8; ++k) size += kEscapeExtra[static_cast<unsigned char>(s[k])];
  }
  for (; i < s.size(); ++i) size += kEscapeExtra[static_cast<unsigned char>(s[i])];
  return size;
}

std::optional<std::size_t> json_escaped_size_checked(std::string_view s) {
  std::size_t size = s.size();
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      const std::uint64_t word = load_word(s.data() + i);
      if ((word & kHigh) == 0 && !needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      size += kEscapeExtra[c];
      ++i;
      continue;
    }
    // A run of characters above ASCII (Chinese text) is checked without
    // going back to the word test between them.
    do {
      const std::size_t length = utf8_sequence_at(s, i);
      if (length == 0) return std::nullopt;
      i += length;
    } while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80);
  }
  return size;
}

namespace {

// The escape of one ASCII byte that needs one.
char* write_escape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
  }
  return p;
}

// Writes the escaped form of `s` at `p`, which has room for it.
char* write_escaped(char* p, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size() && !needs_escape(load_word(s.data() + i))) {
      std::memcpy(p, s.data() + i, 8);
      p += 8;
      i += 8;
      continue;
    }
    const char ch = s[i++];
    const auto c = static_cast<unsigned char>(ch);
    if (kEscapeExtra[c] == 0) {
      *p++ = ch;
    } else {
      p = write_escape(p, c);
    }
  }
  return p;
}

// How many leading bytes of the word are copied as they are: up to the
// first quote, backslash, control character or byte above ASCII. Each test
// may also flag bytes above a true hit (a borrow), never below one, so the
// lowest flag is exact.
unsigned plain_prefix(std::uint64_t w) {
  if constexpr (std::endian::native != std::endian::little) {
    return (w & kHigh) == 0 && !needs_escape(w) ? 8 : 0;
  } else {
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t flags = control | has_zero_byte(w ^ (kOnes * '"')) |
                                has_zero_byte(w ^ (kOnes * '\\')) | (w & kHigh);
    return flags == 0 ? 8 : static_cast<unsigned>(std::countr_zero(flags)) / 8;
  }
}

// Writes the escaped form of `s` at `p`, which has room for six bytes per
// byte of `s`, checking UTF-8 on the way; null when `s` is not valid.
char* write_escaped_checked(char* p, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      // Eight bytes are copied, as many kept; the room covers the rest.
      const unsigned plain = plain_prefix(load_word(s.data() + i));
      std::memcpy(p, s.data() + i, 8);
      p += plain;
      i += plain;
      if (plain == 8) continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kEscapeExtra[c] == 0) {
        *p++ = static_cast<char>(c);
      } else {
        p = write_escape(p, c);
      }
      ++i;
      continue;
    }
    do {
      const std::size_t length = utf8_sequence_at(s, i);
      if (length == 0) return nullptr;
      std::memcpy(p, s.data() + i, length);
      p += length;
      i += length;
    } while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80);
  }
  return p;
}

void append_sized(std::string& out, std::string_view s, std::size_t size, bool quoted) {
  const std::size_t start = out.size();
  const std::size_t total = size + (quoted ? 2 : 0);
  out.resize_and_overwrite(start + total, [&](char* buffer, std::size_t) {
    char* p = buffer + start;
    if (quoted) *p++ = '"';
    p = write_escaped(p, s);
    if (quoted) *p++ = '"';
    return start + total;
  });
}

}  // namespace

// The output is sized first and written in place: large texts (journals
// holding whole notes and manifests) pass through here.
void append_json_escaped(std::string& out, std::string_view s) {
  append_sized(out, s, json_escaped_size(s), false);
}

bool append_json_escaped_checked(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  bool valid = true;
  out.resize_and_overwrite(start + 6 * s.size(), [&](char* buffer, std::size_t) {
    char* end = write_escaped_checked(buffer + start, s);
    valid = end != nullptr;
    return valid ? static_cast<std::size_t>(end - buffer) : start;
  });
  return valid;
}

bool append_json_quoted_checked(std::string& out, std::string_view s) {
  if (s.size() <= kOnePassQuotedBytes) {
    // A short text (a name, a path) in one pass: room for its longest
    // escape, the unused rest given back.
    const std::size_t start = out.size();
    bool valid = true;
    out.resize_and_overwrite(start + 6 * s.size() + 2, [&](char* buffer, std::size_t) {
      char* p = buffer + start;
      *p++ = '"';
      p = write_escaped_checked(p, s);
      valid = p != nullptr;
      if (!valid) return start;
      *p++ = '"';
      return static_cast<std::size_t>(p - buffer);
    });
    return valid;
  }
  const auto size = json_escaped_size_checked(s);
  if (!size) return false;
  append_sized(out, s, *size, true);
  return true;
}

}  // namespace ostrel::core
