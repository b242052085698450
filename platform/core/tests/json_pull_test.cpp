/*
 * Checks that JsonPullReader, which hands out one JSON event per call, reports the same events in
 * the same order as the callback-driven lexer. Both sides are flattened to lists of words, one
 * word per event, so a whole run is compared with a single equality. A run closes with "end" on
 * success or "error" on failure, and the events delivered before a failure are compared too. The
 * second test covers the nesting limit, skipping a whole value, and further calls after the end or
 * a failure.
 */
#include "platform/core/json_pull.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/json_lexer.hpp"

namespace ostrel::core {
namespace {

using Event = JsonPullReader::Event;

// The events of the SAX driver parse_json runs on, written down one word each.
class SaxWords : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> words;
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  // Signed and unsigned integers get different prefixes, so the comparison also covers how a
  // number was classified: -2 gives "i:-2" while 1 gives "u:1".
  bool number_integer(number_integer_t v) override { return add("i:" + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("u:" + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    return add("f:" + std::to_string(v));
  }
  bool string(string_t& v) override { return add("s:" + v); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool key(string_t& k) override { return add("k:" + k); }
  // Position and message are dropped because only the fact of a failure is compared. Returning
  // false tells the SAX driver to stop.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    add("error");
    return false;
  }

 private:
  bool add(std::string word) {
    words.push_back(std::move(word));
    return true;
  }
};

std::vector<std::string> sax_words(std::string_view text) {
  SaxWords sax;
  if (json_detail::lex_sax_parse(text, sax)) sax.words.push_back("end");
  return sax.words;
}

std::vector<std::string> pull_words(std::string_view text, std::size_t depth = kJsonNestingLimit) {
  JsonPullReader reader(text, depth);
  std::vector<std::string> words;
  // The loop leaves only through the end and error cases, so one of those two words closes the
  // list.
  while (true) {
    switch (reader.next()) {
      case Event::object_start: words.push_back("{"); break;
      case Event::key: words.push_back("k:" + reader.text()); break;
      case Event::object_end: words.push_back("}"); break;
      case Event::array_start: words.push_back("["); break;
      case Event::array_end: words.push_back("]"); break;
      case Event::string: words.push_back("s:" + reader.text()); break;
      case Event::unsigned_number:
        words.push_back("u:" + std::to_string(reader.unsigned_value()));
        break;
      case Event::integer: words.push_back("i:" + std::to_string(reader.integer_value())); break;
      case Event::floating: words.push_back("f:" + std::to_string(reader.float_value())); break;
      case Event::boolean: words.push_back(reader.bool_value() ? "true" : "false"); break;
      case Event::null: words.push_back("null"); break;
      case Event::end: words.push_back("end"); return words;
      case Event::error: words.push_back("error"); return words;
    }
  }
}

TEST(JsonPullReader, SameEventsAsTheParser) {
  for (std::string_view text :
       {R"({"a":1,"b":[true,false,null],"c":{"d":"x\u00e9\n"},"e":-2,"f":1.5})", R"([])", R"({})",
        R"([[],{},[{}]])", R"("plain")", R"(18446744073709551615)", R"({"k":1,"k":2})",
        "\xEF\xBB\xBF[1]", "  [1 , 2 ]  ",
        // Failures: each one after the events before it.
        R"({"a":1,})", R"([1,])", R"([1 2])", R"({"a" 1})", R"({1:2})", R"([1]x)", R"([)",
        R"({"a":)", R"(["\x"])", R"(01)", R"({"a":1}})", "", "[1e999]"}) {
    EXPECT_EQ(pull_words(text), sax_words(text)) << text;
  }
}

TEST(JsonPullReader, BoundsNestingAndSkipsWholeValues) {
  const std::string deep = std::string(4, '[') + std::string(4, ']');
  // The limit is inclusive: four nested arrays pass with a limit of 4 and fail with 3.
  EXPECT_EQ(pull_words(deep, 4).back(), "end");
  EXPECT_EQ(pull_words(deep, 3).back(), "error");
  // Objects count towards the depth as arrays do: two arrays around one object make three levels,
  // over the limit of 2.
  EXPECT_EQ(pull_words("[[{}]]", 2).back(), "error");

  JsonPullReader reader(R"({"skip":{"a":[1,{"b":[]}],"c":"d"},"keep":7})");
  ASSERT_EQ(reader.next(), Event::object_start);
  ASSERT_EQ(reader.next(), Event::key);
  // skip takes the event that opened the value, here object_start, and consumes up to its matching
  // close. The nested "a", "b" and "c" keys are never seen, so the next event is the key "keep".
  EXPECT_TRUE(reader.skip(reader.next()));
  ASSERT_EQ(reader.next(), Event::key);
  EXPECT_EQ(reader.text(), "keep");
  ASSERT_EQ(reader.next(), Event::unsigned_number);
  EXPECT_EQ(reader.unsigned_value(), 7u);
  EXPECT_EQ(reader.next(), Event::object_end);
  EXPECT_EQ(reader.next(), Event::end);
  EXPECT_EQ(reader.next(), Event::end);

  JsonPullReader cut(R"({"skip":[1,2)");
  ASSERT_EQ(cut.next(), Event::object_start);
  ASSERT_EQ(cut.next(), Event::key);
  // The text stops inside the array, so skip finds no closing bracket and returns false. The
  // reader then stays in the error state.
  EXPECT_FALSE(cut.skip(cut.next()));
  EXPECT_EQ(cut.next(), Event::error);
}

}  // namespace
}  // namespace ostrel::core
