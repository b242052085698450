#include "platform/core/json_sink.hpp"

#include "platform/core/json_escape.hpp"

namespace ostrel::core {

void JsonTextSink::string(std::string_view text) {
  out_.push_back('"');
  append_json_escaped(out_, text);
  out_.push_back('"');
}

void JsonTextSink::uint(std::uint64_t value) { out_.append(std::to_string(value)); }

void JsonByteCount::string(std::string_view text) { add(json_escaped_size(text) + 2); }

void JsonByteCount::uint(std::uint64_t value) {
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  add(digits);
}

}  // namespace ostrel::core
