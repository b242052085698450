#pragma once
// A pull reader over JSON text: the events of parse_json's strict syntax one
// at a time (the same lexer, so the same numbers, strings and failures), for
// decoders of large records that must not build a value tree. The reader
// checks syntax and nesting only; repeated keys reach the caller, which
// decides what they mean.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::core {

class JsonPullReader {
 public:
  enum class Event : std::uint8_t {
    object_start,
    key,
    object_end,
    array_start,
    array_end,
    string,
    unsigned_number,
    integer,
    floating,
    boolean,
    null,
    // The value ended and only white space followed.
    end,
    // A syntax failure or nesting past the limit; every later call repeats it.
    error,
  };

  // Nesting is bounded by parse_json's limit unless given.
  explicit JsonPullReader(std::string_view text);
  JsonPullReader(std::string_view text, std::size_t max_depth);
  ~JsonPullReader();
  JsonPullReader(const JsonPullReader&) = delete;
  JsonPullReader& operator=(const JsonPullReader&) = delete;

  Event next();
  // After key or string: the decoded text, valid until the next call; the
  // caller may move from it.
  std::string& text();
  std::uint64_t unsigned_value() const;
  std::int64_t integer_value() const;
  double float_value() const;
  bool bool_value() const;
  // Containers open around the reader's position.
  std::size_t depth() const;

  // Skips the rest of the value whose first event was `first`: nothing for
  // a scalar, through the matching end for a container. False on a failure.
  bool skip(Event first);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::core
