#pragma once
// Internal to the JSON codec: the validating lexer and SAX driver behind
// parse_json, validate_json and the byte-array readers. It emits the events of
// nlohmann's strict SAX parser (no comments, a UTF-8 byte order mark skipped,
// a NUL byte read as the end of input) in the same order, and reports each
// failure at the same byte position, so a handler written for one behaves the
// same on the other. Strings are scanned sixteen bytes at a time and handed
// over as one buffer the handler may move from. Not for use outside
// platform/core.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::core::json_detail {

enum class JsonToken : std::uint8_t {
  begin_array,
  end_array,
  begin_object,
  end_object,
  name_separator,
  value_separator,
  literal_true,
  literal_false,
  literal_null,
  value_string,
  value_unsigned,
  value_integer,
  value_float,
  end_of_input,
  parse_error,
};

class JsonLexer {
 public:
  explicit JsonLexer(std::string_view text) : text_(text) {}

  // `keep_string` false: a string token is checked but not decoded, and
  // string_value() is left empty.
  JsonToken scan(bool keep_string = true);

  // Bytes consumed so far, counting a read of the end as one more byte:
  // the position every failure is reported at.
  std::size_t position() const { return position_; }

  // The last string token, decoded; the handler may move from it.
  std::string& string_value() { return string_; }
  // The last number token's text (for number_float's second argument).
  std::string& number_text() { return number_text_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  std::int64_t integer_value() const { return integer_; }
  double float_value() const { return float_; }

 private:
  JsonToken scan_string(std::size_t start, bool keep);
  template <bool Keep>
  bool decode_string(std::size_t start, char*& out);
  JsonToken scan_number(std::size_t start);
  JsonToken scan_literal(std::size_t start, std::string_view literal, JsonToken token);
  JsonToken number_value(std::size_t start, std::size_t end, JsonToken type);
  // Fails with the byte at `index` (the end when index == size) as the last read.
  JsonToken fail_at(std::size_t index) {
    position_ = index + 1;
    return JsonToken::parse_error;
  }
  int at(std::size_t index) const {
    return index < text_.size() ? static_cast<unsigned char>(text_[index]) : -1;
  }

  std::string_view text_;
  std::size_t next_ = 0;
  std::size_t position_ = 0;
  bool started_ = false;
  std::string string_;
  std::string number_text_;
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  double float_ = 0;
};

enum class StringValues : bool { keep, skip };

// Runs `sax` (a handler with nlohmann's json_sax interface) over `text` in
// strict mode. Returns what nlohmann's sax_parse would: false as soon as a
// handler refuses or on the first syntax failure, reported through
// sax.parse_error with nlohmann's position. With StringValues::skip, string
// values (not keys) reach sax.string empty: for a handler that only checks.
template <class Sax>
bool lex_sax_parse(std::string_view text, Sax& sax, StringValues values = StringValues::keep) {
  const bool keep = values == StringValues::keep;
  JsonLexer lexer(text);
  const auto fail = [&] {
    const std::size_t at = lexer.position();
    return sax.parse_error(at, std::string(),
                           nlohmann::detail::parse_error::create(101, at, "syntax error", nullptr));
  };
  // Open containers: true for an array, false for an object.
  std::vector<bool> states;
  JsonToken last = lexer.scan(keep);
  bool closed_container = false;
  while (true) {
    if (!closed_container) {
      switch (last) {
        case JsonToken::begin_object:
          if (!sax.start_object(static_cast<std::size_t>(-1))) return false;
          last = lexer.scan();
          if (last == JsonToken::end_object) {
            if (!sax.end_object()) return false;
            break;
          }
          if (last != JsonToken::value_string) return fail();
          if (!sax.key(lexer.string_value())) return false;
          last = lexer.scan();
          if (last != JsonToken::name_separator) return fail();
          states.push_back(false);
          last = lexer.scan(keep);
          continue;
        case JsonToken::begin_array:
          if (!sax.start_array(static_cast<std::size_t>(-1))) return false;
          last = lexer.scan(keep);
          if (last == JsonToken::end_array) {
            if (!sax.end_array()) return false;
            break;
          }
          states.push_back(true);
          continue;
        case JsonToken::value_float:
          if (!std::isfinite(lexer.float_value())) return fail();
          if (!sax.number_float(lexer.float_value(), lexer.number_text())) return false;
          break;
        case JsonToken::literal_false:
          if (!sax.boolean(false)) return false;
          break;
        case JsonToken::literal_true:
          if (!sax.boolean(true)) return false;
          break;
        case JsonToken::literal_null:
          if (!sax.null()) return false;
          break;
        case JsonToken::value_integer:
          if (!sax.number_integer(lexer.integer_value())) return false;
          break;
        case JsonToken::value_unsigned:
          if (!sax.number_unsigned(lexer.unsigned_value())) return false;
          break;
        case JsonToken::value_string:
          if (!sax.string(lexer.string_value())) return false;
          break;
        default: return fail();
      }
    }
    closed_container = false;
    if (states.empty()) break;
    if (states.back()) {
      last = lexer.scan();
      if (last == JsonToken::value_separator) {
        last = lexer.scan(keep);
        continue;
      }
      if (last != JsonToken::end_array) return fail();
      if (!sax.end_array()) return false;
      states.pop_back();
      closed_container = true;
      continue;
    }
    last = lexer.scan();
    if (last == JsonToken::value_separator) {
      last = lexer.scan();
      if (last != JsonToken::value_string) return fail();
      if (!sax.key(lexer.string_value())) return false;
      last = lexer.scan();
      if (last != JsonToken::name_separator) return fail();
      last = lexer.scan(keep);
      continue;
    }
    if (last != JsonToken::end_object) return fail();
    if (!sax.end_object()) return false;
    states.pop_back();
    closed_container = true;
  }
  if (lexer.scan() != JsonToken::end_of_input) return fail();
  return true;
}

}  // namespace ostrel::core::json_detail
