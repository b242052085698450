/*
 * Writes or measures strings, unsigned integers and byte arrays for the three sinks. The two text
 * sinks share the number and byte array writers and differ in how they treat strings; the counter
 * works out the same lengths arithmetically.
 */
#include "platform/core/json_sink.hpp"

#include <charconv>

#include "platform/core/json_bytes.hpp"
#include "platform/core/json_escape.hpp"

namespace ostrel::core {

void JsonTextSink::string(std::string_view text) {
  out_.push_back('"');
  append_json_escaped(out_, text);
  out_.push_back('"');
}

namespace {

// In place, without a temporary string: listings write several per entry.
void append_uint(std::string& out, std::uint64_t value) {
  constexpr std::size_t kDigits = 20;  // the most a 64-bit value takes
  const std::size_t at = out.size();
  // The first `at` characters are kept, and the returned length cuts off the unused room: at 5,
  // the value 42 gives 7.
  out.resize_and_overwrite(at + kDigits, [&](char* buffer, std::size_t) {
    return static_cast<std::size_t>(std::to_chars(buffer + at, buffer + at + kDigits, value).ptr -
                                    buffer);
  });
}

}  // namespace

void JsonTextSink::uint(std::uint64_t value) { append_uint(out_, value); }

void JsonTextSink::byte_array(std::span<const std::uint8_t> bytes) {
  append_json_byte_array(out_, bytes);
}

void JsonCheckedTextSink::string(std::string_view text) {
  if (!append_json_quoted_checked(out_, text)) ok_ = false;
}

void JsonCheckedTextSink::uint(std::uint64_t value) { append_uint(out_, value); }

void JsonCheckedTextSink::byte_array(std::span<const std::uint8_t> bytes) {
  append_json_byte_array(out_, bytes);
}

void JsonByteCount::string(std::string_view text) { add(json_escaped_size(text) + 2); }

void JsonByteCount::uint(std::uint64_t value) {
  // Starts at one because zero still takes a digit.
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  add(digits);
}

void JsonByteCount::byte_array(std::span<const std::uint8_t> bytes) {
  // For 7, 42, 255: 4 for brackets and commas, then 1 + 2 + 3 digits, 10 in all, as in [7,42,255].
  std::uint64_t n = bytes.empty() ? 2 : 1 + bytes.size();  // brackets and commas
  for (const std::uint8_t b : bytes) n += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  add(n);
}

}  // namespace ostrel::core
