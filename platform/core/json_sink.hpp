#pragma once
// Compact JSON writing into a text buffer or into a byte counter, through
// the same calls, so a record's size can be measured without building its
// text. Strings are escaped byte-wise: quote, backslash and the five short
// escapes, \u00xx (lower-case hex) for other bytes below 0x20, every other
// byte (0x7F and non-ASCII included) as it is. The checked text sink writes
// the same bytes but refuses a string that is not valid UTF-8.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::core {

class JsonTextSink {
 public:
  explicit JsonTextSink(std::string& out) : out_(out) {}
  void raw(std::string_view text) { out_.append(text); }
  void string(std::string_view text);
  void uint(std::uint64_t value);
  void null() { out_.append("null"); }
  // [0..255, ...], for bytes carried as numbers.
  void byte_array(std::span<const std::uint8_t> bytes);

 private:
  std::string& out_;
};

// A text sink for values that may hold text that is not UTF-8: such a
// string writes nothing and clears `ok()` for good; the text is then
// unusable.
class JsonCheckedTextSink {
 public:
  explicit JsonCheckedTextSink(std::string& out) : out_(out) {}
  void raw(std::string_view text) { out_.append(text); }
  void string(std::string_view text);
  void uint(std::uint64_t value);
  void null() { out_.append("null"); }
  void byte_array(std::span<const std::uint8_t> bytes);
  bool ok() const { return ok_; }

 private:
  std::string& out_;
  bool ok_ = true;
};

// A write-only sink holding a saturating count of the bytes written.
class JsonByteCount {
 public:
  void raw(std::string_view text) { add(text.size()); }
  void string(std::string_view text);
  void uint(std::uint64_t value);
  void null() { add(4); }
  void byte_array(std::span<const std::uint8_t> bytes);
  std::uint64_t count() const { return count_; }

 private:
  void add(std::uint64_t n) {
    count_ = n > std::numeric_limits<std::uint64_t>::max() - count_
                 ? std::numeric_limits<std::uint64_t>::max()
                 : count_ + n;
  }
  std::uint64_t count_ = 0;
};

// `,"name":` (without the comma for an object's first member).
template <class Sink>
void json_key(Sink& sink, std::string_view name, bool first = false) {
  if (!first) sink.raw(",");
  sink.string(name);
  sink.raw(":");
}

}  // namespace ostrel::core
