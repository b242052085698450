#include "contexts/retrieval/json_sink.hpp"

#include "platform/core/json_escape.hpp"

namespace ostrel::retrieval {

void TextSink::string(std::string_view text) {
  out_.push_back('"');
  core::append_json_escaped(out_, text);
  out_.push_back('"');
}

void TextSink::uint(std::uint64_t value) { out_.append(std::to_string(value)); }

void ByteCount::string(std::string_view text) { add(core::json_escaped_size(text) + 2); }

void ByteCount::uint(std::uint64_t value) {
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  add(digits);
}

}  // namespace ostrel::retrieval
