#include "platform/core/json_escape.hpp"

#include <array>
#include <cstdint>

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

}  // namespace

std::size_t json_escaped_size(std::string_view s) {
  std::size_t size = s.size();
  for (const char c : s) size += kEscapeExtra[static_cast<unsigned char>(c)];
  return size;
}

// The output is sized first and written in place: large texts (journals
// holding whole notes and manifests) pass through here.
void append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t size = json_escaped_size(s);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* buffer, std::size_t) {
    char* p = buffer + start;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (kEscapeExtra[c] == 0) {
        *p++ = ch;
        continue;
      }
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
    }
    return start + size;
  });
}

}  // namespace ostrel::core
