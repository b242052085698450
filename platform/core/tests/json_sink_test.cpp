/*
 * Drives three JSON sinks with the same calls and compares them with each other and with the
 * library's dump. The text sinks append to strings the test owns, while the counter only keeps a
 * size. The checked sink is then given malformed UTF-8 to see what it leaves in its output and in
 * ok().
 */
#include "platform/core/json_sink.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/json.hpp"

namespace ostrel::core {
namespace {

// Both text sinks write the library's compact dump of the same value, and
// the byte counter counts exactly those bytes.
TEST(JsonSink, TextSinksWriteTheLibraryDumpAndTheCounterCountsIt) {
  // The control bytes need the explicit length 4, as their leading NUL would otherwise end the
  // literal at once.
  const std::string texts[] = {"", "plain", "tab\tquote\"back\\slash/\b\f\n\r",
                               std::string("\x00\x01\x1f\x7f", 4), "本 e\xcc\x81 \xf0\x9f\x98\x80"};
  for (const auto& text : texts) {
    std::string plain, checked;
    JsonTextSink sink(plain);
    JsonCheckedTextSink checked_sink(checked);
    JsonByteCount count;
    sink.string(text);
    checked_sink.string(text);
    count.string(text);
    EXPECT_EQ(plain, Json(text).dump());
    EXPECT_EQ(checked, plain);
    EXPECT_TRUE(checked_sink.ok());
    EXPECT_EQ(count.count(), plain.size());
  }
  for (const std::uint64_t u :
       {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10}, std::uint64_t{1700000000123},
        std::numeric_limits<std::uint64_t>::max()}) {
    std::string plain = "[", checked = "[";
    JsonTextSink sink(plain);
    JsonCheckedTextSink checked_sink(checked);
    JsonByteCount count;
    sink.uint(u);
    checked_sink.uint(u);
    count.uint(u);
    EXPECT_EQ(plain, "[" + Json(u).dump());
    EXPECT_EQ(checked, plain);
    // The counter never saw the opening bracket: for 10 the text is "[10", three bytes, and the
    // count is 2.
    EXPECT_EQ(count.count(), plain.size() - 1);
  }
}

TEST(JsonSink, ByteArraysAreTheLibraryDumpOfTheirNumbers) {
  // The numbers sit at the edges of one, two and three digits; the last case gives
  // [9,10,99,100,255], 17 bytes.
  const std::vector<std::vector<std::uint8_t>> cases = {{}, {0}, {9, 10, 99, 100, 255}};
  for (const auto& bytes : cases) {
    std::string plain, checked;
    JsonTextSink sink(plain);
    JsonCheckedTextSink checked_sink(checked);
    JsonByteCount count;
    sink.byte_array(bytes);
    checked_sink.byte_array(bytes);
    count.byte_array(bytes);
    EXPECT_EQ(plain, Json(bytes).dump());
    EXPECT_EQ(checked, plain);
    EXPECT_EQ(count.count(), plain.size());
  }
}

TEST(JsonSink, TheCheckedSinkRefusesTextThatIsNotUtf8ForGood) {
  // In turn: a byte UTF-8 never uses, a lead byte with nothing after it, an encoded surrogate, and
  // an overlong slash.
  for (const std::string bad : {"bad\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    std::string out;
    JsonCheckedTextSink sink(out);
    sink.raw("{");
    json_key(sink, "name", true);
    sink.string(bad);
    EXPECT_FALSE(sink.ok());
    // Not even the opening quote of the refused string may reach the output.
    EXPECT_EQ(out, "{\"name\":");
    sink.string("fine");
    EXPECT_FALSE(sink.ok());
  }
}

}  // namespace
}  // namespace ostrel::core
