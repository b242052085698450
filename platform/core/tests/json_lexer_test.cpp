/*
 * Holds the program's own JSON lexer to the behaviour of nlohmann's parser. One recorder class
 * serves both as the SAX handler and turns events and failure positions into a list of texts; the
 * lists and the results must be equal. Each input is also run in the mode that does not decode
 * string values, against a reference with those values blanked. Inputs are hand-picked texts, cut
 * and altered documents, and handlers that refuse part way. The last test holds parse_json and
 * validate_json to fixed messages and to the reference's offsets.
 */
#include "platform/core/json_lexer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/json.hpp"

namespace ostrel::core::json_detail {
namespace {

// Writes down every event and the failure position; refuses the event after
// `limit` events, as a bounding handler would.
class Recorder : public nlohmann::json_sax<Json> {
 public:
  // The default limit is the largest size_t, which no input here can reach.
  explicit Recorder(std::size_t limit = static_cast<std::size_t>(-1), bool blank_strings = false)
      : limit_(limit), blank_strings_(blank_strings) {}

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("i:" + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("u:" + std::to_string(v)); }
  // Seventeen significant digits tell any two doubles apart, so even a difference in the last bit
  // of rounding shows. The number's source text is recorded next to it.
  bool number_float(number_float_t v, const string_t& text) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return add("f:" + std::string(buf) + "/" + text);
  }
  // Blanking drops the content of string values but keeps their place in the sequence; keys are
  // recorded in full in both modes.
  bool string(string_t& v) override { return add(blank_strings_ ? "s" : "s:" + v); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool key(string_t& k) override { return add("k:" + k); }
  // Only the position is kept, so the two parsers are free to word their messages differently.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    events.push_back("error@" + std::to_string(position));
    return false;
  }

  std::vector<std::string> events;

 private:
  // Returning false tells the parser to stop. One that carried on would add a second "refused",
  // and the comparison of the lists would fail.
  bool add(std::string event) {
    if (events.size() >= limit_) {
      events.push_back("refused");
      return false;
    }
    events.push_back(std::move(event));
    return true;
  }
  std::size_t limit_;
  bool blank_strings_;
};

struct Outcome {
  bool ok;
  std::vector<std::string> events;
};

Outcome run_lexer(const std::string& text, std::size_t limit = static_cast<std::size_t>(-1),
                  StringValues values = StringValues::keep) {
  // When the lexer skips string values the recorder must blank them too, or its list would depend
  // on text that was not decoded.
  Recorder r(limit, values == StringValues::skip);
  const bool ok = lex_sax_parse(text, r, values);
  return {ok, r.events};
}

Outcome run_reference(const std::string& text, std::size_t limit = static_cast<std::size_t>(-1),
                      bool blank_strings = false) {
  Recorder r(limit, blank_strings);
  // The true asks for strict parsing, where anything but whitespace after the value is an error;
  // the false means that comments are not ignored.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &r,
                                  nlohmann::detail::input_format_t::json, true, false);
  return {ok, r.events};
}

void expect_same(const std::string& text, std::size_t limit = static_cast<std::size_t>(-1)) {
  const Outcome mine = run_lexer(text, limit);
  const Outcome reference = run_reference(text, limit);
  std::string shown;
  // Inputs may hold control and non-ASCII bytes, so a failure shows the first 80 with those
  // escaped. The type must be unsigned: a negative char would be widened and print as ffffff80
  // instead of 80.
  for (const unsigned char c : text.substr(0, 80)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    shown += buf;
  }
  EXPECT_EQ(mine.ok, reference.ok) << shown;
  EXPECT_EQ(mine.events, reference.events) << shown;
  // Checking without decoding string values fails at the same places.
  const Outcome checked = run_lexer(text, limit, StringValues::skip);
  const Outcome blanked = run_reference(text, limit, true);
  EXPECT_EQ(checked.ok, blanked.ok) << shown;
  EXPECT_EQ(checked.events, blanked.events) << shown;
}

TEST(JsonLexer, MalformedInputsFailWhereTheReferenceParserFails) {
  // Cases with a zero byte state their length, because a string built from a bare literal would
  // end at that byte.
  const std::vector<std::string> cases = {
      "",
      " ",
      "\n\t\r ",
      "\xEF",
      "\xEF\xBB",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF[1]",
      "\xEF\x41",
      "\xEF\xBB\x41",
      " \xEF\xBB\xBF[]",
      // end of input and what follows a value
      "[1]x",
      "[1] ]",
      "1 2",
      "{}{}",
      std::string("[1]\0garbage", 11),
      std::string("\0", 1),
      std::string("[\0]", 3),
      "[",
      "{",
      "[1",
      "[1,",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      // structure
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{,}",
      "{\"a\":1,}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "]",
      "}",
      ":",
      ",",
      "[}",
      "{]",
      "{\"a\",1}",
      "{\"a\"::1}",
      "[[[]]]]",
      "{\"a\":{\"b\":[}}",
      // literals
      "tru",
      "true1",
      "trUe",
      "nul",
      "nulll",
      "fals",
      "falsex",
      "t",
      "x",
      "@",
      "'a'",
      // numbers
      "-",
      "-a",
      "-0",
      "-01",
      "01",
      "00",
      "1.",
      "1.e5",
      ".5",
      "1e",
      "1e+",
      "1e-",
      "1E5",
      "1e+5x",
      "0.5e-3",
      "1e400",
      "-1e400",
      "1e-400",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "+1",
      "0x10",
      "1.5.2",
      "[1e400]",
      "{\"a\":-}",
      "2.",
      // strings
      "\"abc",
      "\"\\",
      "\"\\x\"",
      "\"\\u\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\uD800\"",
      "\"\\uD800x\"",
      "\"\\uD800\\x\"",
      "\"\\uD800\\u0041\"",
      "\"\\uD800\\uDC0\"",
      "\"\\uDC00\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\u0000\"",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "\"\x1f\"",
      "\"\x7f\"",
      // UTF-8
      "\"\x80\"",
      "\"\xC1\xBF\"",
      "\"\xC2\"",
      "\"\xC2\x7F\"",
      "\"\xC2\x80\"",
      "\"\xE0\x9F\x80\"",
      "\"\xE0\xA0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xED\x9F\xBF\"",
      "\"\xEF\xBF\"",
      "\"\xF0\x8F\x80\x80\"",
      "\"\xF0\x90\x80\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xFF\"",
      "\"\xE4\xB8\xAD\xE6\x96\x87\"",
      "\"\xE4\xB8",
      "\"\xF0\x9F\x98",
      // keys take the same checks as values
      "{\"\\q\":1}",
      "{\"\xC0\":1}",
      "{\"a\":1,\"\\u12\":2}",
  };
  for (const auto& text : cases) expect_same(text);
}

// Every prefix, and every byte replaced by a structural, escaping or
// non-ASCII byte, of documents long enough to put each case on both sides of
// the sixteen-byte scanning boundary.
TEST(JsonLexer, TruncatedAndMutatedDocumentsMatchTheReferenceParser) {
  const std::vector<std::string> documents = {
      R"({"id":1,"command":"knowledge_vault_write","args":{"text":"line one\nline \"two\" \u00e9\ud83d\ude00 tail of the text","n":-12.5e3,"ok":true,"none":null,"list":[0,18446744073709551615,-9223372036854775808]}})",
      "[\"\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x96\x87 abcdefghijklmnop\xF0\x9F\x98\x80\\t "
      "qrstuvwxyz\",{\"k\":[[],{}]},1e2]",
  };
  // Besides the structural characters, 0x80 is a continuation byte without a lead, 0xC3 a lead
  // that wants one more byte, and 0xFF is not valid anywhere in UTF-8.
  const std::string replacements = std::string("\"\\,:]}[{ 0-.eE\x80\xC3\xFF\x01") + '\0';
  for (const auto& doc : documents) {
    expect_same(doc);
    // The cuts run from the empty text to one byte short of the whole, so some fall inside
    // escapes, numbers and multi-byte characters.
    for (std::size_t n = 0; n < doc.size(); ++n) expect_same(doc.substr(0, n));
    for (std::size_t i = 0; i < doc.size(); ++i) {
      for (const char r : replacements) {
        std::string mutated = doc;
        mutated[i] = r;
        expect_same(mutated);
      }
    }
  }
}

TEST(JsonLexer, StopsWhereTheHandlerRefuses) {
  const std::string doc = R"({"a":[1,{"b":"c"},null],"d":{}})";
  // The document produces 14 events, so limits 0 to 13 refuse each of them once, from the opening
  // brace to the last closing one.
  for (std::size_t limit = 0; limit < 14; ++limit) expect_same(doc, limit);
}

TEST(JsonLexer, LongStringsDecodeWholeAcrossScanningBlocks) {
  std::string text(100'003, 'x');
  // Newlines have to be escaped in JSON, so each one interrupts a run of plain characters. As 997
  // is not a multiple of sixteen, the interruptions fall at shifting places within the scanning
  // blocks.
  for (std::size_t i = 5; i < text.size(); i += 997) text[i] = '\n';
  std::string expected = text;
  std::string quoted;
  ASSERT_TRUE(append_json_string(quoted, text));
  Recorder r;
  ASSERT_TRUE(lex_sax_parse(quoted, r));
  // The whole text must arrive as a single string event, however many blocks it spans.
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0], "s:" + expected);
}

// parse_json's messages and offsets are the reference parser's on each
// malformed input.
TEST(JsonLexer, ParseJsonErrorsKeepTheirMessagesAndOffsets) {
  struct Case {
    std::string text;
    JsonParseError::Kind kind;
    std::size_t offset;
    std::string message;
  };
  // Offsets count from one, and the end of the input counts as one byte more: the unterminated
  // string has 18 bytes and fails at 19, the empty text at 1. A number too large for a double
  // fails at its last digit, byte 6 of [1e400]. Repeated keys and excess depth carry offset 0, and
  // 129 brackets are one level too many.
  const std::vector<Case> cases = {
      {"", JsonParseError::Kind::syntax, 1, "invalid JSON at byte 1"},
      {"[1,]", JsonParseError::Kind::syntax, 4, "invalid JSON at byte 4"},
      {"{\"a\":1}x", JsonParseError::Kind::syntax, 8, "invalid JSON at byte 8"},
      {"\"\\u12g4\"", JsonParseError::Kind::syntax, 6, "invalid JSON at byte 6"},
      {"\"\xE0\x9F\x80\"", JsonParseError::Kind::syntax, 3, "invalid JSON at byte 3"},
      {"[1e400]", JsonParseError::Kind::syntax, 6, "invalid JSON at byte 6"},
      {"{\"k\":\"unterminated", JsonParseError::Kind::syntax, 19, "invalid JSON at byte 19"},
      {R"({"a":1,"a":2})", JsonParseError::Kind::duplicate_key, 0, "duplicate object key"},
      {std::string(129, '['), JsonParseError::Kind::too_deep, 0, "nesting deeper than 128"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    auto validated = validate_json(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    ASSERT_FALSE(validated.has_value()) << c.text;
    // Both functions must report the same error, so changing how one of them finds or words it
    // means changing the other.
    for (const auto* error : {&parsed.error(), &validated.error()}) {
      EXPECT_EQ(error->kind, c.kind) << c.text;
      EXPECT_EQ(error->byte_offset, c.offset) << c.text;
      EXPECT_EQ(error->message, c.message) << c.text;
    }
    // Refusing repeated keys and deep nesting is parse_json's own rule, so only syntax errors have
    // a reference position to compare with.
    if (c.kind == JsonParseError::Kind::syntax) {
      const Outcome reference = run_reference(c.text);
      ASSERT_FALSE(reference.events.empty());
      EXPECT_EQ(reference.events.back(), "error@" + std::to_string(c.offset)) << c.text;
    }
  }
}

}  // namespace
}  // namespace ostrel::core::json_detail
