#include "contexts/retrieval/lower_case.hpp"

#include <unicode/uchar.h>

#include <bitset>

#include "platform/core/text.hpp"

namespace ostrel::retrieval {

std::string lower_whole(std::string_view text) { return core::to_lower_full(text); }

void append_lower_scalar(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar >= 'A' && scalar <= 'Z' ? scalar + 32 : scalar));
    return;
  }
  // The one unconditional lower-case mapping to more than one scalar; every
  // other scalar's full mapping equals its simple one.
  if (scalar == 0x130) {
    out.append("i\xCC\x87");
    return;
  }
  core::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(scalar))));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

namespace {

// Which scalars of the Basic Multilingual Plane are their own lower case,
// asked of the character database once: most text is such scalars (CJK
// above all), and copying their bytes spares a lookup per character.
struct SelfLowerTable {
  std::bitset<0x10000> bits;
  SelfLowerTable() {
    for (char32_t s = 0x80; s < 0x10000; ++s) {
      if (s >= 0xD800 && s <= 0xDFFF) continue;
      bits[s] = s != 0x130 && u_tolower(static_cast<UChar32>(s)) == static_cast<UChar32>(s);
    }
  }
};

const SelfLowerTable& self_lower() {
  static const SelfLowerTable table;
  return table;
}

}  // namespace

std::string lower_each(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto& table = self_lower();
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++pos;
      continue;
    }
    auto d = core::decode_utf8_at(text, pos);
    if (d.valid && d.scalar < 0x10000 && table.bits[d.scalar]) {
      out.append(text.substr(pos, d.length));
    } else {
      append_lower_scalar(out, d.scalar);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace ostrel::retrieval
