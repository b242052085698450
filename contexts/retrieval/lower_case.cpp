#include "contexts/retrieval/lower_case.hpp"

#include <unicode/uchar.h>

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

std::string lower_each(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = core::decode_utf8_at(text, pos);
    append_lower_scalar(out, d.scalar);
    pos += d.length;
  }
  return out;
}

}  // namespace ostrel::retrieval
