/*
 * Turns untrusted text into a short printable quote and writes finished lines to standard error.
 * Quoting redacts first, then escapes up to the limit, so the cut cannot leave half a secret
 * behind. Writing escapes control bytes again, which covers the parts of a line that were not
 * quoted.
 */
#include "providers/model-engine/diagnostic_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/core/text.hpp"

namespace ostrel::models {
namespace {

constexpr std::string_view kCut = "...";

// Byte 0x1b becomes the four characters \x1b.
void append_escaped_byte(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// The backslash is included so that a received literal \x0a cannot be mistaken for an escape made
// here.
bool escaped_scalar(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == '\\';
}

// Every occurrence of each non-empty secret, longest first, as the mark.
std::string redact(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  std::vector<std::string_view> ordered(secrets.begin(), secrets.end());
  // With secrets "abc" and "abcdef", replacing the shorter one first would leave "def" in the
  // text.
  std::sort(ordered.begin(), ordered.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : ordered) {
    if (secret.empty()) continue;
    // The search resumes behind the mark; a secret such as "red", which the mark itself contains,
    // would otherwise match forever.
    for (auto at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

// Appends `text` escaped, stopping before `limit` bytes would be passed;
// false when something was left out.
bool append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = core::decode_utf8_at(text, pos);
    // At least one byte is consumed per round, so an undecodable byte cannot stall the loop.
    std::size_t length = std::max<std::size_t>(scalar.length, 1);
    bool escape = !scalar.valid || escaped_scalar(scalar.scalar);
    // Each escaped byte takes four: U+2028 is three bytes in UTF-8 and needs 12. The whole size is
    // checked before anything is written, so no character or escape is split.
    std::size_t size = escape ? 4 * length : length;
    if (out.size() + size > limit) return false;
    for (std::size_t i = 0; i < length; ++i) {
      if (escape) {
        append_escaped_byte(out, static_cast<unsigned char>(text[pos + i]));
      } else {
        out += text[pos + i];
      }
    }
    pos += length;
  }
  return true;
}

}  // namespace

std::string quoted_text(std::string_view received, std::span<const std::string_view> secrets) {
  std::string redacted = redact(received, secrets);
  std::string out;
  if (!append_escaped(out, redacted, kQuotedTextLimit)) out += kCut;
  return out;
}

void write_diagnostic(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      append_escaped_byte(text, byte);
    } else {
      text += c;
    }
  }
  text += '\n';
  // One write per line, so lines from several threads never interleave.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero count drops the rest of the line, as there is nowhere left to report it.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ostrel::models
