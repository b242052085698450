#pragma once
// The model engine's diagnostic lines on standard error ("[ostrel-native] "
// lines). A line is always one line, and text that came from outside (a
// provider's answer) is quoted in it only escaped, capped and with every
// secret of the call replaced, so a provider can neither forge lines nor
// make a key appear in the log.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::models {

inline constexpr std::size_t kQuotedTextLimit = 200;
inline constexpr std::string_view kRedacted = "[redacted]";

// `received` as a diagnostic may show it: each occurrence of a non-empty
// secret becomes "[redacted]"; control characters (C0, DEL, C1), line and
// paragraph separators, a backslash and bytes that are not UTF-8 become
// \xNN per byte; the result holds at most kQuotedTextLimit bytes of that,
// cut on a character and escape boundary and followed by "..." when cut.
std::string quoted_text(std::string_view received, std::span<const std::string_view> secrets = {});

// Writes `line` and a line feed to standard error in one write; a control
// character inside `line` is escaped so the output stays one line.
void write_diagnostic(std::string_view line);

}  // namespace ostrel::models
