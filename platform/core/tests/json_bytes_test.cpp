/*
 * Checks JSON byte arrays in both directions. On reading, a path of member names picks one array,
 * whose numbers are collected as bytes and left out of the parsed document, while the rest is
 * parsed as usual; bad elements, duplicates and arrays over a limit are refused. On writing, the
 * bytes become decimal text, either appended to a string in steps that call give_way(), or passed
 * in chunks to a sink whose error ends the work.
 */
#include "platform/core/json_bytes.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/core/give_way.hpp"

namespace ostrel::core {
namespace {

// The path is read from the root: the member "bytes" of the object under "input".
constexpr std::string_view kInputBytes[] = {"input", "bytes"};

TEST(JsonBytes, StreamsTheNamedMemberAndKeepsTheRest) {
  auto r = parse_json_with_bytes(
      R"({"cmd":"save","input":{"session":"s","bytes":[0,1,255,-0],"tail":[1,2]},"bytes":[9]})",
      kInputBytes);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->bytes.has_value());
  // The last element was written as -0, which is within range and reads as 0.
  EXPECT_EQ(*r->bytes, (std::vector<std::uint8_t>{0, 1, 255, 0}));
  // The member is gone from the DOM; everything else, nested arrays
  // included, is there (the top-level "bytes" is not on the path).
  EXPECT_EQ(r->value,
            Json::parse(R"({"cmd":"save","input":{"session":"s","tail":[1,2]},"bytes":[9]})"));

  auto empty = parse_json_with_bytes(R"({"input":{"bytes":[]}})", kInputBytes);
  ASSERT_TRUE(empty.has_value());
  // An empty array still counts as found, so `bytes` holds an empty vector; an absent member
  // leaves it without a value.
  ASSERT_TRUE(empty->bytes.has_value());
  EXPECT_TRUE(empty->bytes->empty());
}

TEST(JsonBytes, AbsentOrNonArrayMemberStaysForTheDecoder) {
  auto absent = parse_json_with_bytes(R"({"input":{"session":"s"}})", kInputBytes);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->bytes.has_value());

  auto text = parse_json_with_bytes(R"({"input":{"bytes":"AAEC"}})", kInputBytes);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->bytes.has_value());
  EXPECT_EQ(text->value["input"]["bytes"], "AAEC");

  // "input" as an array is off the path: its contents are ordinary values.
  auto off_path = parse_json_with_bytes(R"({"input":[{"bytes":[1]}]})", kInputBytes);
  ASSERT_TRUE(off_path.has_value());
  EXPECT_FALSE(off_path->bytes.has_value());
  EXPECT_EQ(off_path->value["input"][0]["bytes"][0], 1);
}

TEST(JsonBytes, RefusesBadElementsDuplicatesAndOversize) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The messages name the kind of the bad element and not its content, so "secret-value" does not
  // show up in the error. Positions count from one: in the text that ends in [1,2} the brace is
  // byte 23, where a comma or a closing bracket was due. A second "bytes" is a duplicate even if
  // the first was a string and was not streamed.
  const Case cases[] = {
      {R"({"input":{"bytes":[1,256]}})", "invalid value: integer, expected u8"},
      {R"({"input":{"bytes":[-1]}})", "invalid value: integer, expected u8"},
      {R"({"input":{"bytes":[1.0]}})", "invalid type: floating point, expected u8"},
      {R"({"input":{"bytes":[1e2]}})", "invalid type: floating point, expected u8"},
      {R"({"input":{"bytes":["secret-value"]}})", "invalid type: string, expected u8"},
      {R"({"input":{"bytes":[null]}})", "invalid type: null, expected u8"},
      {R"({"input":{"bytes":[true]}})", "invalid type: boolean, expected u8"},
      {R"({"input":{"bytes":[[1]]}})", "invalid type: sequence, expected u8"},
      {R"({"input":{"bytes":[{}]}})", "invalid type: map, expected u8"},
      {R"({"input":{"bytes":[1,2,3,4,5]}})", "byte array longer than 4 bytes"},
      {R"({"input":{"bytes":[1],"bytes":[2]}})", "duplicate field `bytes`"},
      {R"({"input":{"bytes":"x","bytes":[2]}})", "duplicate field `bytes`"},
      {R"({"input":{"bytes":[1,2})", "invalid JSON at byte 23"},
      {"{\"input\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "nesting deeper than 128"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_with_bytes(c.text, kInputBytes, {.max_bytes = 4});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // Exactly at the limit is accepted.
  auto at_limit =
      parse_json_with_bytes(R"({"input":{"bytes":[1,2,3,4]}})", kInputBytes, {.max_bytes = 4});
  ASSERT_TRUE(at_limit.has_value());
  // The limit counts elements, not characters of text: four pass here, while the five in the table
  // above are refused.
  EXPECT_EQ(at_limit->bytes->size(), 4u);
}

TEST(JsonBytes, TopLevelArray) {
  EXPECT_EQ(*parse_json_byte_array(" [7, 8 ,9] "), (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(parse_json_byte_array(R"({"a":1})").error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(parse_json_byte_array(R"("AAEC")").error(),
            "invalid type: string, expected a sequence");
  // The array ends at byte 5 and the space is byte 6, so the stray x is reported at byte 7.
  EXPECT_EQ(parse_json_byte_array("[1,2] x").error(), "invalid JSON at byte 7");
  EXPECT_EQ(parse_json_byte_array("[300]").error(), "invalid value: integer, expected u8");
}

TEST(JsonBytes, OrderedDocumentKeepsMemberOrder) {
  constexpr std::string_view path[] = {"data"};
  auto r = parse_ordered_json_with_bytes(R"({"z":1,"data":[5],"a":2})", path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->bytes, std::vector<std::uint8_t>{5});
  // Sorted keys would put "a" first; here "z" stays in front, and "data" is missing because its
  // bytes were taken out.
  EXPECT_EQ(r->value.dump(), R"({"z":1,"a":2})");
}

TEST(JsonBytes, WriterRoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  std::string text = json_byte_array(all);
  EXPECT_EQ(text.substr(0, 12), "[0,1,2,3,4,5");
  EXPECT_EQ(text.substr(text.size() - 9), ",254,255]");
  EXPECT_EQ(*parse_json_byte_array(text), all);
  EXPECT_EQ(json_byte_array({}), "[]");

  std::string prefixed = "{\"bytes\":";
  append_json_byte_array(prefixed, std::vector<std::uint8_t>{1, 10, 100});
  // Only the array is appended, after whatever the string already held, so closing the object is
  // left to the caller. The values cover one, two and three digits.
  EXPECT_EQ(prefixed, "{\"bytes\":[1,10,100]");
}

TEST(JsonBytes, StreamedWriterMatchesAndStopsOnSinkFailure) {
  std::vector<std::uint8_t> big(200'000);
  // The cast keeps the low eight bits, so the values wrap: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::string joined;
  std::size_t chunks = 0;
  auto ok = write_json_byte_array(big, [&](std::string_view chunk) -> Status<> {
    ++chunks;
    EXPECT_LE(chunk.size(), 64u * 1024 + 1);
    joined.append(chunk);
    return {};
  });
  ASSERT_TRUE(ok.has_value());
  // Each element takes at least a digit and a comma or bracket, so the text is over 400000
  // characters and cannot fit in one chunk.
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(joined, json_byte_array(big));

  std::string empty;
  ASSERT_TRUE(write_json_byte_array({}, [&](std::string_view c) -> Status<> {
                empty.append(c);
                return {};
              }).has_value());
  EXPECT_EQ(empty, "[]");

  std::size_t calls = 0;
  auto failed = write_json_byte_array(big, [&](std::string_view) -> Status<> {
    ++calls;
    return fail("EPIPE");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "EPIPE");
  // The first refusal ends the writing: the sink is not called again, and its own error is what
  // the caller gets.
  EXPECT_EQ(calls, 1u);
}

// A file of megabytes is written in steps that give way between them, to
// the same text as written whole.
TEST(JsonBytes, AByteArrayOfMegabytesIsWrittenInStepsThatGiveWay) {
  std::vector<std::uint8_t> bytes((std::size_t{4} << 20) + 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  std::string expected = "prefix:[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) expected.push_back(',');
    expected += std::to_string(bytes[i]);
  }
  expected.push_back(']');
  std::string out = "prefix:";
  std::vector<std::size_t> written;
  {
    // The policy runs in the middle of the append and notes how long the text has grown by then.
    GiveWayScope steps([&] { written.push_back(out.size()); });
    append_json_byte_array(out, bytes);
  }
  EXPECT_EQ(out, expected);
  // Each step is a small part of the whole: at most 64 Ki elements of four bytes.
  ASSERT_GE(written.size(), 60u);
  std::size_t before = std::string_view("prefix:[").size();
  for (std::size_t at : written) {
    EXPECT_GT(at, before);
    EXPECT_LE(at - before, std::size_t{1} << 18);
    before = at;
  }
}

TEST(JsonBytes, LargeArrayStreams) {
  std::vector<std::uint8_t> big(4 << 20);
  // Mixing in the next eight bits of the index makes neighbouring runs of 256 bytes differ, so two
  // swapped runs would be noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  std::string text = "{\"input\":{\"bytes\":" + json_byte_array(big) + "}}";
  auto r = parse_json_with_bytes(text, kInputBytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->bytes, big);
  // One element below the real size is enough for a refusal.
  auto over = parse_json_with_bytes(text, kInputBytes, {.max_bytes = big.size() - 1});
  ASSERT_FALSE(over.has_value());
}

}  // namespace
}  // namespace ostrel::core
