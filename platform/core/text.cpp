/*
 * Handles UTF-8 held in string views, with `decode_utf8_at` as the one strict decoder under
 * validation, lossy decoding, trimming and counting. It reports a length of at least one even for
 * ill-formed bytes, so a loop that adds the length to its position moves on. Case mapping first
 * makes its input well-formed, then hands it to ICU in pieces cut at scalar starts. No state is
 * kept between calls.
 */
#include "platform/core/text.hpp"
#include "platform/core/char_class.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ostrel::core {
namespace {

// 64 MiB. The output buffer for a full piece, three times this plus four bytes, is 201326596 bytes
// and so still fits ICU's int32_t lengths.
constexpr std::size_t kCaseMapPiece = std::size_t{64} << 20;

// Lets a unique_ptr close the ICU map on each way out of `map_case`.
struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Walks back from `end` to the start of the last sequence, for trimming.
std::size_t last_scalar_start(std::string_view text, std::size_t end) {
  // `end` must be above zero, or this wraps round; the loop in `trim_white_space_end` sees to
  // that.
  std::size_t start = end - 1;
  // A sequence has at most four bytes, so the walk goes back three at most: for an `end` of 10 it
  // stops at 6, even in a long run of stray continuation bytes.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && is_utf8_continuation(text[start])) --start;
  return start;
}

}  // namespace

// `pos` must lie inside `bytes`, as the first byte is read without a check. Later bytes are
// checked against the end.
DecodedScalar decode_utf8_at(std::string_view bytes, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out: they could only begin two-byte forms of ASCII, which are overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A lower second byte would spell a scalar below U+0800, which has a shorter form. The bound
    // for 0xF0 does the same below U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + len >= bytes.size()) return {kReplacementCharacter, len, false};
    unsigned char b = at(pos + len);
    unsigned char min = k == 0 ? lo : 0x80;
    unsigned char max = k == 0 ? hi : 0xBF;
    // `len` leaves out the byte that failed, so the caller decodes that byte afresh: in "\xE2\x82"
    // followed by "A" the length is 2 and the "A" survives.
    if (b < min || b > max) return {kReplacementCharacter, len, false};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

// The range of `c` is not checked, so the caller must pass a scalar value. U+20AC takes the
// three-byte branch and gives E2 82 AC.
std::size_t encode_utf8(char32_t c, char (&out)[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  // Both arguments are evaluated before append runs, so `bytes` is filled by the time it is read.
  out.append(bytes, encode_utf8(c, bytes));
}

bool is_valid_utf8(std::string_view bytes) {
  // Most text is ASCII: skip it eight bytes at a time, then byte by byte up
  // to the next byte above ASCII (a scalar start, since all before it are).
  // The skip resumes after each scalar: mixed text returns to ASCII often.
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      // A copy, because the position need not be aligned for a 64-bit read. Byte order does not
      // matter, as the mask is the same for each byte.
      std::memcpy(&word, bytes.data() + pos, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto d = decode_utf8_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::size_t utf8_floor_boundary(std::string_view bytes, std::size_t pos) {
  // `map_case` relies on this clamp: its last piece asks for a position past the end.
  if (pos >= bytes.size()) return bytes.size();
  while (pos > 0 && is_utf8_continuation(bytes[pos])) --pos;
  return pos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the pending well-formed run
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = decode_utf8_at(bytes, pos);
    if (!d.valid) {
      // Copies the good bytes before the bad ones, then restarts the run after them. For "a\xFF"
      // followed by "b", this writes "a", then U+FFFD, and the final append adds "b".
      out.append(bytes.substr(run, pos - run));
      append_utf8(out, kReplacementCharacter);
      run = pos + d.length;
    }
    pos += d.length;
  }
  out.append(bytes.substr(run));
  return out;
}

bool is_white_space(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

// Covers more than decimal digits: letter numbers such as "Ⅷ" and other numbers such as "½" count
// too.
bool is_numeric(char32_t scalar) {
  const auto type = u_charType(static_cast<UChar32>(scalar));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) || is_numeric(scalar);
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto d = decode_utf8_at(text, pos);
    if (!d.valid || !is_white_space(d.scalar)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = last_scalar_start(text, end);
    auto d = decode_utf8_at(text, start);
    // The scalar found must reach exactly to `end`. For a space followed by a stray 0x80, the walk
    // back lands on the space, whose length of 1 does not reach 2; without this test the stray
    // byte would be trimmed with it.
    if (!d.valid || start + d.length != end || !is_white_space(d.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

namespace {

// ucasemap_utf8ToLower and ucasemap_utf8FoldCase share this signature.
using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapping mapping) {
  // Empty here means `text` can be used as it is. Lossy decoding of ill-formed text is never
  // empty, since it holds at least one U+FFFD.
  std::string valid = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  std::string_view input = valid.empty() ? text : std::string_view(valid);
  std::string out;
  if (input.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  // Without a map the text comes back unmapped, though already well-formed.
  if (U_FAILURE(status)) return std::string(input);
  // ICU takes 32-bit lengths: map huge texts in pieces cut at scalar starts.
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t end = utf8_floor_boundary(input, pos + kCaseMapPiece);
    std::string_view piece = input.substr(pos, end - pos);
    std::size_t base = out.size();
    // Full mappings grow UTF-8 by at most 3/2 (U+023A: 2 -> 3 bytes; U+0390
    // folds to three scalars of 2 bytes each from 2 bytes).
    out.resize(base + piece.size() * 3 + 4);
    // ICU calls do nothing when handed a failed status, so one left by an earlier piece must be
    // cleared.
    status = U_ZERO_ERROR;
    auto length = mapping(map.get(), out.data() + base, static_cast<int32_t>(out.size() - base),
                          piece.data(), static_cast<int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second call fits. Having no room
      // for a terminator is only a warning, which U_FAILURE does not count.
      out.resize(base + static_cast<std::size_t>(length));
      status = U_ZERO_ERROR;
      length = mapping(map.get(), out.data() + base, static_cast<int32_t>(out.size() - base),
                       piece.data(), static_cast<int32_t>(piece.size()), &status);
    }
    if (U_FAILURE(status)) {
      // A piece that fails is kept unmapped, so no text is lost.
      out.resize(base);
      out.append(piece);
    } else {
      out.resize(base + static_cast<std::size_t>(length));
    }
    pos = end;
  }
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

std::string case_fold_full(std::string_view text) { return map_case(text, ucasemap_utf8FoldCase); }

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_at(text, pos).length;
  return count;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // A plain char may be negative above ASCII, which would index `kHex` out of range. The two
    // bytes of "é" give "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in this list, so an already encoded path is encoded again: "%20" becomes "%2520".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace ostrel::core
