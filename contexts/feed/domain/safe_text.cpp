/*
 * Reduces markup to plain text in passes: tags are replaced by spaces, character references are
 * decoded, tags that the decoding revealed are replaced too, and white space is collapsed last.
 * Each pass builds a new string from the one before, so their order in safe_feed_text decides the
 * result.
 */
#include "contexts/feed/domain/safe_text.hpp"

#include <cstdint>

#include "platform/core/text.hpp"

namespace ostrel::feed {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scalar of a numeric reference body ("#x2014", "#8212"), or none.
bool numeric_reference(std::string_view name, char32_t& out) {
  if (name.size() < 2 || name[0] != '#') return false;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Stopping above 32 bits keeps the next multiply and add within 64 bits, however many digits
    // follow.
    if (value > 0xFFFFFFFFull) return false;
  }
  // Surrogates and values above 0x10FFFF are not Unicode scalars; such a reference stays in the
  // text as written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  out = static_cast<char32_t>(value);
  return true;
}

std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const auto semi = text.find(';', i + 1);
    // With no semicolon, or a name over 16 bytes, the ampersand is plain text. Only that one byte
    // is consumed, so a real reference further on, as in "a & b &lt;", is still found.
    if (semi == std::string_view::npos || semi - i - 1 > 16) {
      out.push_back('&');
      ++i;
      continue;
    }
    const auto name = text.substr(i + 1, semi - i - 1);
    char32_t scalar = 0;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name == "nbsp") out += ' ';
    else if (name == "mdash") out += "\u2014";
    else if (name == "ndash") out += "\u2013";
    else if (name == "hellip") out += "\u2026";
    else if (numeric_reference(name, scalar)) core::append_utf8(out, scalar);
    else out.append(text.substr(i, semi - i + 1));
    // Scanning resumes after the semicolon, so output is not decoded again: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semi + 1;
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = core::decode_utf8_at(text, i);
    if (d.valid && core::is_white_space(d.scalar)) {
      // A space is written only once a later character arrives, so leading and trailing runs
      // vanish: " a \n b " gives "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::string strip_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '<' && i + 1 < text.size()) {
      const char n = text[i + 1];
      // Only these characters after "<" open a tag, so "a < b" stays whole, as does a "<" with no
      // ">" after it.
      if (ascii_letter(n) || n == '/' || n == '!' || n == '?') {
        const auto close = text.find('>', i + 1);
        if (close != std::string_view::npos) {
          // The space keeps words apart: "<p>a</p><p>b</p>" must not become "ab".
          out.push_back(' ');
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string safe_feed_text(std::string_view text) {
  // The inner strip removes literal tags; "&lt;b&gt;" turns into a tag only on decoding, which is
  // why a second strip follows.
  return collapse_white_space(strip_markup(decode_references(strip_markup(text))));
}

}  // namespace ostrel::feed
