#pragma once
// UTF-8 text helpers: validation, lossy decoding, Unicode white space, full
// lower-case mapping and case folding, and scalar counts.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::core {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

bool is_valid_utf8(std::string_view bytes);

// True for a byte that continues a UTF-8 sequence (10xxxxxx); every other
// byte starts a scalar (or an ill-formed subpart).
constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Where a cut at `pos` must fall so that no UTF-8 sequence is split: `pos`
// when a scalar starts there, else the start of the sequence it is inside
// (over valid UTF-8 at most three bytes back); `bytes.size()` for a `pos` at
// or past the end.
std::size_t utf8_floor_boundary(std::string_view bytes, std::size_t pos);

// Every ill-formed sequence becomes U+FFFD, one per maximal subpart (the
// longest prefix of a well-formed sequence, or else a single byte), as
// Unicode recommends: "\xE2\x82" is one U+FFFD, "\xC0\x80" is two.
std::string utf8_lossy(std::string_view bytes);

// A path as the path of a URL: every byte outside A-Z a-z 0-9 - . _ ~ and
// "/" percent-encoded (upper-case hex), so spaces, brackets, "#", "?" and
// non-ASCII names survive a Markdown link or a file URL.
std::string percent_encode_path(std::string_view path);

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t scalar);

// Strip White_Space scalars from either or both ends. Ill-formed bytes are
// never white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Full, language-neutral lower-case mapping (one scalar may map to several:
// "İ" -> "i̇"; final sigma becomes "ς"). Ill-formed input is first decoded
// lossily.
std::string to_lower_full(std::string_view text);

// Full default case folding ("Straße" and "STRASSE" both become "strasse"):
// the key under which names clash on a case-insensitive file system.
// Ill-formed input is first decoded lossily.
std::string case_fold_full(std::string_view text);

// Number of Unicode scalar values; each maximal ill-formed subpart counts as
// one (the U+FFFD it decodes to).
std::size_t scalar_count(std::string_view text);

// Decodes one scalar at `pos`. Returns the scalar and its byte length, or
// kReplacementCharacter with the length of the maximal ill-formed subpart.
struct DecodedScalar {
  char32_t scalar;
  std::size_t length;
  bool valid;
};
DecodedScalar decode_utf8_at(std::string_view bytes, std::size_t pos);

void append_utf8(std::string& out, char32_t scalar);
// The same into a caller's four bytes (for text that must stay off the
// heap); returns how many were written.
std::size_t encode_utf8(char32_t scalar, char (&out)[4]);

}  // namespace ostrel::core
