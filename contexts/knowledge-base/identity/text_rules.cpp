/*
 * Walks UTF-8 text one code point at a time with ICU's U8_NEXT, which moves the index past what it
 * read and gives a negative value for an ill-formed sequence. Validation and lossy repair act on
 * that negative value. Trimming validates first, so its own loops need not test for it.
 */
#include "contexts/knowledge-base/identity/text_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ostrel::kb {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, text.size(), c);
    if (c < 0) return false;
  }
  return true;
}

// The result is a view into `text`; text of white space alone gives an empty view, not nullopt.
std::optional<std::string_view> trim_unicode_space(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, text.size(), c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back over continuation bytes to the start of the last scalar.
    std::size_t prev = end - 1;
    while (prev > begin && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
    // Decoding again from the lead byte must end at `end`. With U+3000 on both sides of "a" (7
    // bytes), prev goes 6, 5, 4, and end becomes 4.
    std::size_t next = prev;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, end, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, text.size(), c);
  }
  return count;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes.data(), i, bytes.size(), c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace ostrel::kb
