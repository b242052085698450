/*
 * Produces JSON strings and numbers in two forms: TextSink appends the text, ByteCount only adds
 * up its length. The two must agree byte for byte, so a change to the escaping in one belongs in
 * the other. Bytes from 0x80 up pass through unchecked.
 */
#include "contexts/retrieval/json_sink.hpp"

namespace ostrel::retrieval {

namespace {

// The escape of one byte, or none (-1 length) when it is written as is.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return {};
  }
}

}  // namespace

void TextSink::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs: in ab"c, the quote first flushes "ab", then the run restarts
    // at "c".
    out_.append(text.substr(run, i - run));
    if (auto esc = short_escape(c); !esc.empty()) {
      out_.append(esc);
    } else {
      out_.append("\\u00");
      out_.push_back(kHex[c >> 4]);
      out_.push_back(kHex[c & 0xF]);
    }
    run = i + 1;
  }
  out_.append(text.substr(run));
  out_.push_back('"');
}

void TextSink::uint(std::uint64_t value) { out_.append(std::to_string(value)); }

void ByteCount::string(std::string_view text) {
  std::uint64_t n = 2;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      n += 1;
    } else {
      n += short_escape(c).empty() ? 6 : 2;
    }
  }
  add(n);
}

void ByteCount::uint(std::uint64_t value) {
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  add(digits);
}

}  // namespace ostrel::retrieval
