/*
 * Reads JSON text as a stream of events, one per call, scanning just the tokens that event needs.
 * A mode records what may come next and a stack of open containers tells arrays from objects, so
 * nesting uses no recursion. Values stay in the lexer, or in one flag for booleans, and are to be
 * read after their event and before the next call. The lexer views the caller's text without
 * copying it, so that text must outlive the reader. Events arrive before the rest is checked: only
 * the end event shows that the whole text was well formed.
 */
#include "platform/core/json_pull.hpp"

#include <cmath>
#include <vector>

#include "platform/core/invariant.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_lexer.hpp"

namespace ostrel::core {

using json_detail::JsonLexer;
using json_detail::JsonToken;
using Event = JsonPullReader::Event;

struct JsonPullReader::State {
  State(std::string_view text, std::size_t limit) : lexer(text), max_depth(limit) {}

  // What the next call reads.
  enum class Mode : std::uint8_t {
    value,
    first_in_object,
    first_in_array,
    after_key,
    after_value,
    done,
    failed
  };

  JsonLexer lexer;
  std::size_t max_depth;
  // Open containers: true for an array, false for an object.
  std::vector<bool> open;
  Mode mode = Mode::value;
  bool boolean = false;

  // The failed mode is final: each later call to next() gives the error event again without
  // scanning.
  Event fail() {
    mode = Mode::failed;
    return Event::error;
  }

  Event start(bool array) {
    // Checked before the push, so max_depth is the deepest nesting allowed: with a limit of 2,
    // "[[" passes and a third bracket fails. A limit of 0 admits scalars only.
    if (open.size() >= max_depth) return fail();
    open.push_back(array);
    mode = array ? Mode::first_in_array : Mode::first_in_object;
    return array ? Event::array_start : Event::object_start;
  }

  Event close() {
    // The lexer closes only what it opened.
    OSTREL_ASSERT(!open.empty());
    const bool array = open.back();
    open.pop_back();
    mode = Mode::after_value;
    return array ? Event::array_end : Event::object_end;
  }

  Event value(JsonToken token) {
    // Set before the switch because start() and fail() replace it; after a scalar it stands.
    mode = Mode::after_value;
    switch (token) {
      case JsonToken::begin_object: return start(false);
      case JsonToken::begin_array: return start(true);
      case JsonToken::value_float:
        // A number too large for a double, such as 1e999, converts to infinity and is refused
        // here.
        if (!std::isfinite(lexer.float_value())) return fail();
        return Event::floating;
      case JsonToken::literal_false:
      case JsonToken::literal_true:
        boolean = token == JsonToken::literal_true;
        return Event::boolean;
      case JsonToken::literal_null: return Event::null;
      case JsonToken::value_integer: return Event::integer;
      case JsonToken::value_unsigned: return Event::unsigned_number;
      case JsonToken::value_string: return Event::string;
      default: return fail();
    }
  }

  Event after_value() {
    const JsonToken token = lexer.scan();
    // The top-level value is complete, so a second one, as in "1 2", is an error.
    if (open.empty()) {
      if (token != JsonToken::end_of_input) return fail();
      mode = Mode::done;
      return Event::end;
    }
    if (token == JsonToken::value_separator) {
      // A value must follow the comma: in "[1,]" the closing bracket reaches value() and fails
      // there.
      if (open.back()) return value(lexer.scan());
      if (lexer.scan() != JsonToken::value_string) return fail();
      mode = Mode::after_key;
      return Event::key;
    }
    if (token != (open.back() ? JsonToken::end_array : JsonToken::end_object)) return fail();
    return close();
  }

  Event next() {
    switch (mode) {
      case Mode::value: return value(lexer.scan());
      case Mode::first_in_object: {
        const JsonToken token = lexer.scan();
        if (token == JsonToken::end_object) return close();
        if (token != JsonToken::value_string) return fail();
        mode = Mode::after_key;
        return Event::key;
      }
      // Only here may a closing bracket stand in place of a value, which admits "[]".
      case Mode::first_in_array: {
        const JsonToken token = lexer.scan();
        if (token == JsonToken::end_array) return close();
        return value(token);
      }
      case Mode::after_key:
        if (lexer.scan() != JsonToken::name_separator) return fail();
        return value(lexer.scan());
      case Mode::after_value: return after_value();
      case Mode::done: return Event::end;
      case Mode::failed: return Event::error;
    }
    return fail();
  }
};

JsonPullReader::JsonPullReader(std::string_view text) : JsonPullReader(text, kJsonNestingLimit) {}

JsonPullReader::JsonPullReader(std::string_view text, std::size_t max_depth)
    : state_(std::make_unique<State>(text, max_depth)) {}

JsonPullReader::~JsonPullReader() = default;

Event JsonPullReader::next() { return state_->next(); }
// Keys and strings share this buffer, so a key must be taken before next() reads its value.
std::string& JsonPullReader::text() { return state_->lexer.string_value(); }
std::uint64_t JsonPullReader::unsigned_value() const { return state_->lexer.unsigned_value(); }
std::int64_t JsonPullReader::integer_value() const { return state_->lexer.integer_value(); }
double JsonPullReader::float_value() const { return state_->lexer.float_value(); }
bool JsonPullReader::bool_value() const { return state_->boolean; }
std::size_t JsonPullReader::depth() const { return state_->open.size(); }

// Takes the event next() has just returned and reads on to the end of that container; a scalar is
// already consumed. For "[1,{}]" the count runs 1, 2, 1, 0. After a key it reads nothing, leaving
// the value to come.
bool JsonPullReader::skip(Event first) {
  if (first == Event::error) return false;
  if (first != Event::object_start && first != Event::array_start) return true;
  std::size_t inside = 1;
  while (inside > 0) {
    switch (next()) {
      case Event::object_start:
      case Event::array_start: ++inside; break;
      case Event::object_end:
      case Event::array_end: --inside; break;
      case Event::error:
      case Event::end: return false;
      default: break;
    }
  }
  return true;
}

}  // namespace ostrel::core
