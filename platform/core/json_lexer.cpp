#include "platform/core/json_lexer.hpp"

#include <emmintrin.h>
#include <locale.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/core/huge_pages.hpp"

namespace ostrel::core::json_detail {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Index of the first byte at or after `from` that ends a plain run inside a
// string: a quote, a backslash, a control character or a non-ASCII byte.
std::size_t skip_plain(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: bytes 0x80..0xFF are negative, so below 0x20 as well.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return size;
}

// Bytes from `from` to the closing quote of the string they are in (or to
// the end of the text): a bound on its decoded length, which escapes only
// shorten. A quote after an odd run of backslashes is escaped.
std::size_t raw_extent(std::string_view text, std::size_t from) {
  for (std::size_t at = from;; ++at) {
    at = text.find('"', at);
    if (at == std::string_view::npos) return text.size() - from;
    std::size_t backslashes = 0;
    while (at - backslashes > from && text[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at - from;
  }
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// strtod in the "C" locale: the process locale may use another decimal point.
double c_strtod(const std::string& text) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

JsonToken JsonLexer::scan(bool keep_string) {
  if (!started_) {
    started_ = true;
    if (at(0) == 0xEF) {
      if (at(1) != 0xBB) return fail_at(1);
      if (at(2) != 0xBF) return fail_at(2);
      next_ = 3;
    }
  }
  std::size_t i = next_;
  while (i < text_.size() &&
         (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) {
    ++i;
  }
  const int c = at(i);
  next_ = i + 1;
  position_ = i + 1;
  switch (c) {
    case '[': return JsonToken::begin_array;
    case ']': return JsonToken::end_array;
    case '{': return JsonToken::begin_object;
    case '}': return JsonToken::end_object;
    case ':': return JsonToken::name_separator;
    case ',': return JsonToken::value_separator;
    case 't': return scan_literal(i, "true", JsonToken::literal_true);
    case 'f': return scan_literal(i, "false", JsonToken::literal_false);
    case 'n': return scan_literal(i, "null", JsonToken::literal_null);
    case '"': return scan_string(i + 1, keep_string);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return scan_number(i);
    case '\0':
    case -1: return JsonToken::end_of_input;
    default: return JsonToken::parse_error;
  }
}

JsonToken JsonLexer::scan_literal(std::size_t start, std::string_view literal, JsonToken token) {
  for (std::size_t k = 1; k < literal.size(); ++k) {
    if (at(start + k) != static_cast<unsigned char>(literal[k])) return fail_at(start + k);
  }
  next_ = start + literal.size();
  position_ = next_;
  return token;
}

namespace {

// The UTF-8 form of `cp` at `out`; gives the end of what it wrote.
char* put_utf8(char* out, unsigned cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    *out++ = static_cast<char>(0xC0U | (cp >> 6U));
    *out++ = static_cast<char>(0x80U | (cp & 0x3FU));
  } else if (cp <= 0xFFFF) {
    *out++ = static_cast<char>(0xE0U | (cp >> 12U));
    *out++ = static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
    *out++ = static_cast<char>(0x80U | (cp & 0x3FU));
  } else {
    *out++ = static_cast<char>(0xF0U | (cp >> 18U));
    *out++ = static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU));
    *out++ = static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
    *out++ = static_cast<char>(0x80U | (cp & 0x3FU));
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at `i`, or 0 with `bad` set
// to the index of its first ill-formed byte.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) -> int {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : -1;
  };
  const int c = byte(i);
  // The well-formed ranges of each lead byte.
  int lo1 = 0x80;
  int hi1 = 0xBF;
  std::size_t length = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo1 = 0xA0;
    if (c == 0xED) hi1 = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo1 = 0x90;
    if (c == 0xF4) hi1 = 0x8F;
  } else {
    bad = i;
    return 0;
  }
  const int b1 = byte(i + 1);
  if (b1 < lo1 || b1 > hi1) {
    bad = i + 1;
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    const int b = byte(i + k);
    if (b < 0x80 || b > 0xBF) {
      bad = i + k;
      return 0;
    }
  }
  return length;
}

}  // namespace

// One pass that checks the string and, with `Keep`, writes its decoded bytes
// at `out`, which has room for the raw extent (escapes only shorten) and is
// left at the end of what was written. False after fail_at.
template <bool Keep>
bool JsonLexer::decode_string(std::size_t start, char*& out) {
  std::size_t run = start;
  std::size_t i = start;
  const auto flush_run = [&] {
    if constexpr (Keep) {
      std::memcpy(out, text_.data() + run, i - run);
      out += i - run;
    }
  };
  while (true) {
    i = skip_plain(text_, i);
    if (i >= text_.size()) {
      fail_at(text_.size());
      return false;
    }
    auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      flush_run();
      next_ = i + 1;
      position_ = next_;
      return true;
    }
    if (c < 0x20) {
      fail_at(i);
      return false;
    }
    if (c == '\\') {
      flush_run();
      const std::size_t k = i + 1;
      char shortcut = 0;
      switch (at(k)) {
        case '"': shortcut = '"'; break;
        case '\\': shortcut = '\\'; break;
        case '/': shortcut = '/'; break;
        case 'b': shortcut = '\b'; break;
        case 'f': shortcut = '\f'; break;
        case 'n': shortcut = '\n'; break;
        case 'r': shortcut = '\r'; break;
        case 't': shortcut = '\t'; break;
        case 'u': {
          const auto read_hex4 = [&](std::size_t from, unsigned& cp) -> bool {
            cp = 0;
            for (std::size_t d = 0; d < 4; ++d) {
              const int h = hex_value(at(from + d));
              if (h < 0) {
                fail_at(from + d);
                return false;
              }
              cp = (cp << 4U) | static_cast<unsigned>(h);
            }
            return true;
          };
          unsigned cp = 0;
          if (!read_hex4(k + 1, cp)) return false;
          std::size_t end = k + 5;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at(k + 5) != '\\') return fail_at(k + 5), false;
            if (at(k + 6) != 'u') return fail_at(k + 6), false;
            unsigned low = 0;
            if (!read_hex4(k + 7, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(k + 10), false;
            cp = (cp << 10U) + low - 0x35FDC00U;
            end = k + 11;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_at(k + 4), false;
          }
          if constexpr (Keep) out = put_utf8(out, cp);
          i = end;
          run = i;
          continue;
        }
        default: fail_at(k); return false;
      }
      if constexpr (Keep) *out++ = shortcut;
      i = k + 1;
      run = i;
      continue;
    }
    // Multi-byte sequences, taken one after another without going back to
    // the plain scan: text in other scripts is mostly such runs.
    do {
      std::size_t bad = 0;
      const std::size_t length = utf8_sequence(text_, i, bad);
      if (length == 0) {
        fail_at(bad);
        return false;
      }
      i += length;
      c = i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
    } while (c >= 0x80);
  }
}

JsonToken JsonLexer::scan_string(std::size_t start, bool keep) {
  if (!keep) {
    string_.clear();
    char* none = nullptr;
    return decode_string<false>(start, none) ? JsonToken::value_string : JsonToken::parse_error;
  }
  // Sized once: a long text with escapes (a note's line feeds) is decoded
  // into one allocation rather than grown.
  const std::size_t extent = raw_extent(text_, start);
  bool ok = false;
  string_.clear();
  string_.resize_and_overwrite(extent, [&](char* data, std::size_t) {
    prefer_huge_pages(data, extent);
    char* end = data;
    ok = decode_string<true>(start, end);
    return ok ? static_cast<std::size_t>(end - data) : 0;
  });
  return ok ? JsonToken::value_string : JsonToken::parse_error;
}

JsonToken JsonLexer::scan_number(std::size_t start) {
  std::size_t i = start;
  JsonToken type = JsonToken::value_unsigned;
  if (at(i) == '-') {
    type = JsonToken::value_integer;
    ++i;
    if (!is_digit(at(i))) return fail_at(i);
  }
  if (at(i) == '0') {
    ++i;
  } else {
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == '.') {
    type = JsonToken::value_float;
    ++i;
    if (!is_digit(at(i))) return fail_at(i);
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    type = JsonToken::value_float;
    ++i;
    if (at(i) == '+' || at(i) == '-') {
      ++i;
      if (!is_digit(at(i))) return fail_at(i);
    } else if (!is_digit(at(i))) {
      return fail_at(i);
    }
    while (is_digit(at(i))) ++i;
  }
  next_ = i;
  position_ = i;
  return number_value(start, i, type);
}

JsonToken JsonLexer::number_value(std::size_t start, std::size_t end, JsonToken type) {
  const std::string_view digits = text_.substr(start, end - start);
  if (type != JsonToken::value_float) {
    const bool negative = type == JsonToken::value_integer;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char d : digits.substr(negative ? 1 : 0)) {
      const auto digit = static_cast<std::uint64_t>(d - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    constexpr auto kMinMagnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (!overflow && !negative) {
      unsigned_ = magnitude;
      return JsonToken::value_unsigned;
    }
    if (!overflow && magnitude <= kMinMagnitude) {
      integer_ = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
      return JsonToken::value_integer;
    }
  }
  number_text_.assign(digits);
  float_ = c_strtod(number_text_);
  return JsonToken::value_float;
}

}  // namespace ostrel::core::json_detail
