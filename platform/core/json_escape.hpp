#pragma once
// The body of a JSON string as JSON.stringify escapes it (a quote, a
// backslash, the short escapes, other control characters as \u00XX; UTF-8
// kept as is), without the quotes and without checking UTF-8: for writers
// that stream a long text in pieces cut at character boundaries, after
// checking it whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// The escaped size of `text`, quotes not counted.
std::size_t json_escaped_size(std::string_view text);
// The same and the UTF-8 check in one pass: none when `text` is not valid
// UTF-8.
std::optional<std::size_t> json_escaped_size_checked(std::string_view text);
void append_json_escaped(std::string& out, std::string_view text);
// The escape and the UTF-8 check in one pass over `text`, for a long text
// streamed in pieces: false, with `out` as it was, when it is not valid
// UTF-8. Room for six times the piece is set aside while it is written.
bool append_json_escaped_checked(std::string& out, std::string_view text);
// `text` quoted and escaped; false, with `out` unchanged, when it is not
// valid UTF-8. A text up to kOnePassQuotedBytes (a record's field) is
// checked and escaped in one pass into room for its worst case; a longer
// one is first checked and sized in a pass of its own, so that a text of
// megabytes never sets aside six times its size.
inline constexpr std::size_t kOnePassQuotedBytes = 4096;
bool append_json_quoted_checked(std::string& out, std::string_view text);

}  // namespace ostrel::core
