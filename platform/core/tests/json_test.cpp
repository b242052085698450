#include "platform/core/json.hpp"

#include <gtest/gtest.h>

#include "platform/core/json_escape.hpp"
#include "platform/core/text.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::core {
namespace {

TEST(Json, JsNumberFormatting) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {0.000123, "0.000123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {3.14159, "3.14159"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_js_number(c.value), c.text) << c.text;
}

TEST(Json, CanonicalSortsKeysByBytesAndEscapesLikeStringify) {
  Json v = Json::parse(R"({"b":1,"a":[true,null,2.0,1.5],"é":"x","Z":"\u0001\n\"\\"})");
  auto text = canonical_json(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"Z\":\"\\u0001\\n\\\"\\\\\",\"a\":[true,null,2,1.5],\"b\":1,\"é\":\"x\"}");

  OrderedJson o = OrderedJson::parse(R"({"z":{"y":1,"x":2},"a":0})");
  EXPECT_EQ(*canonical_json(o), R"({"a":0,"z":{"x":2,"y":1}})");
}

// The texts the JavaScript hosts' canonical writer is held to as well
// (hosts/agent-host/tests/canonical-json.test.mjs reads the same file).
TEST(Json, CanonicalTextsMatchTheHostsGoldenFile) {
  std::ifstream in(OSTREL_SOURCE_DIR "/hosts/shared/tests/canonical-json-golden.json");
  ASSERT_TRUE(in) << "the golden file is missing";
  std::stringstream text;
  text << in.rdbuf();
  const Json golden = Json::parse(text.str());
  ASSERT_GE(golden.at("cases").size(), 4u);
  for (const Json& c : golden.at("cases")) {
    SCOPED_TRACE(c.at("why").get<std::string>());
    auto written = canonical_json(c.at("value"));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, c.at("canonical").get<std::string>());
  }
}

TEST(Json, CanonicalRefusesInvalidUtf8) {
  Json v = std::string("\xff");
  EXPECT_FALSE(canonical_json(v).has_value());
  EXPECT_FALSE(dump_compact(v).has_value());
}

TEST(Json, ParseBoundsNesting) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  std::string deep = std::string(129, '[') + std::string(129, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JsonParseError::Kind::too_deep);
  // Far deeper input is refused without exhausting the stack.
  std::string huge(1'000'000, '[');
  EXPECT_FALSE(parse_json(huge).has_value());
}

TEST(Json, ParseRefusesDuplicatesAndNeverEchoesInput) {
  auto dup = parse_json(R"({"secret":"hunter2","secret":"x"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, JsonParseError::Kind::duplicate_key);
  EXPECT_EQ(dup.error().message.find("hunter2"), std::string::npos);

  auto bad = parse_json(R"({"token":"hunter2)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, JsonParseError::Kind::syntax);
  EXPECT_EQ(bad.error().message.find("hunter2"), std::string::npos);

  JsonParseOptions lenient;
  lenient.reject_duplicate_keys = false;
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})", lenient).has_value());
}

// An object of `count` keys "k0".., then `tail` (",…" or "").
std::string object_of_keys(int count, const std::string& tail = "") {
  std::string text = "{";
  for (int i = 0; i < count; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"k0\":1}";
  return text + tail + "}";
}

TEST(Json, ValidateGivesTheParsersVerdictAndError) {
  std::vector<std::string> texts = {
      R"({"a":[{"k":1},{"k":2}],"b":"\u00e9\n"})",
      R"({"a":{"b":1,"b":2}})",
      R"([{"x":1,"y":{"x":2}}])",
      R"({"a":1,"a":2})",
      R"({"a":tru})",
      R"({"a":1} x)",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      std::string(1'000'000, '['),
      "",
  };
  // Objects past the keys compared in a list, a repeat of an early key or of
  // the last, and the same keys again in nested and sibling objects.
  for (int count : {15, 16, 17, 40}) {
    texts.push_back(object_of_keys(count));
    texts.push_back(object_of_keys(count, ",\"k0\":2"));
    texts.push_back(object_of_keys(count, ",\"k" + std::to_string(count - 1) + "\":2"));
    texts.push_back("[" + object_of_keys(count) + "," + object_of_keys(count) + "]");
    texts.push_back("{\"a\":" + object_of_keys(count) + ",\"k0\":1,\"a\":2}");
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto parsed = parse_json(text);
    const auto checked = validate_json(text);
    ASSERT_EQ(checked.has_value(), parsed.has_value());
    if (parsed) continue;
    EXPECT_EQ(checked.error().kind, parsed.error().kind);
    EXPECT_EQ(checked.error().message, parsed.error().message);
    EXPECT_EQ(checked.error().key, parsed.error().key);
  }
}

TEST(Json, AppendedStringsMatchTheLibraryWriterAndRefuseBadUtf8) {
  std::vector<std::string> texts;
  for (int c = 0; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
  texts.push_back("plain \"quoted\" \\ back\tslash\r\n\x01\x1f\x7f");
  texts.push_back("本机用户 \xe2\x80\xa8 \xc2\x85 \xf0\x9f\x98\x80 end");
  texts.push_back(std::string(100'000, 'x') + "\"" + std::string(3, '\n'));
  for (const auto& text : texts) {
    std::string out = "prefix";
    ASSERT_TRUE(append_json_string(out, text));
    EXPECT_EQ(out, "prefix" + Json(text).dump()) << static_cast<int>(text[0]);
  }
  for (const std::string bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82"}) {
    std::string out;
    EXPECT_FALSE(append_json_string(out, bad));
  }
}

// The writer skips eight bytes at a time: every character that needs an
// escape, and every byte that breaks UTF-8, at every place in and across a
// word, mixed with text that does not.
TEST(Json, EscapingAndItsUtf8CheckHoldAtEveryPlaceOfAWord) {
  const std::vector<std::string> pieces = {
      "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe4\xbc\x9a", "\xf0\x9f\x98\x80"};
  const std::vector<std::string> breaks = {"\xff", "\xc3", "\xe4\xbc", "\xed\xa0\x80", "\x80"};
  for (std::size_t before = 0; before < 18; ++before) {
    for (std::size_t after : {0u, 1u, 7u, 8u, 9u, 20u}) {
      for (const auto& piece : pieces) {
        // Chinese on one side, so the UTF-8 path and the word path alternate.
        const std::string text =
            std::string(before, 'a') + piece + "\xe4\xbc\x9a" + std::string(after, 'b') + piece;
        std::string out = "[";
        ASSERT_TRUE(append_json_string(out, text));
        EXPECT_EQ(out, "[" + Json(text).dump());
        std::string bare;
        append_json_escaped(bare, text);
        EXPECT_EQ("\"" + bare + "\"", Json(text).dump());
        EXPECT_EQ(json_escaped_size(text), bare.size());
        EXPECT_EQ(json_escaped_size_checked(text), bare.size());
        EXPECT_TRUE(is_valid_utf8(text));
        std::string fused = "[";
        ASSERT_TRUE(append_json_escaped_checked(fused, text));
        EXPECT_EQ(fused, "[" + bare);
      }
      for (const auto& bad : breaks) {
        const std::string text =
            "\xe4\xbc\x9a" + std::string(before, 'a') + bad + std::string(after, 'b');
        std::string out = "kept";
        EXPECT_FALSE(append_json_string(out, text));
        EXPECT_EQ(out, "kept");
        EXPECT_FALSE(json_escaped_size_checked(text));
        EXPECT_FALSE(is_valid_utf8(text));
        std::string fused = "kept";
        EXPECT_FALSE(append_json_escaped_checked(fused, text));
        EXPECT_EQ(fused, "kept");
      }
    }
  }
}

// The escaper checks UTF-8 with its own inner loop: its verdict is the
// decoder's for every lead and second byte, with the later bytes at the
// edges of the continuation range, in a short text (one pass) and in a
// long one (sized first; for fewer of the later bytes, as the sizing pass
// is also checked on its own for every case).
TEST(Json, EscapersUtf8VerdictIsTheDecodersForEveryLeadAndSecondByte) {
  const std::string long_tail(kOnePassQuotedBytes, 'x');
  for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (int b1 = 0; b1 <= 0xFF; ++b1) {
      for (const int b2 : {0x7F, 0x80, 0xBF, 0xC0}) {
        for (const int b3 : {-1, 0x80, 0xBF, 0xC0}) {
          std::string bytes = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
          if (b3 >= 0) bytes += static_cast<char>(b3);
          std::vector<std::string> texts = {"a" + bytes};
          if (b3 < 0 && (b2 == 0x80 || b2 == 0xC0)) texts.push_back(texts[0] + long_tail);
          for (const std::string& text : texts) {
            const bool valid = is_valid_utf8(text);
            std::string out = "[";
            ASSERT_EQ(append_json_string(out, text), valid) << b0 << ' ' << b1 << ' ' << b2;
            ASSERT_EQ(json_escaped_size_checked(text).has_value(), valid);
            if (valid) {
              ASSERT_EQ(out, "[" + Json(text).dump());
            } else {
              ASSERT_EQ(out, "[");
            }
          }
        }
      }
    }
  }
}

// Texts up to the one-pass bound are quoted in one pass, longer ones sized
// first: both give the library's bytes, and neither touches the output
// when a text is not UTF-8, on either side of the bound.
TEST(Json, QuotedTextsAreTheSameBytesOnEitherSideOfTheOnePassBound) {
  for (std::size_t size : {kOnePassQuotedBytes - 1, kOnePassQuotedBytes, kOnePassQuotedBytes + 1}) {
    for (const std::string tail : {"\"", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80"}) {
      std::string text = "\\\n";
      text += std::string(size - text.size() - tail.size(), 'q');
      text += tail;
      ASSERT_EQ(text.size(), size);
      std::string out = "[";
      ASSERT_TRUE(append_json_quoted_checked(out, text));
      EXPECT_EQ(out, "[" + Json(text).dump()) << size;
    }
    const std::string bad = std::string(size - 1, 'q') + "\xc3";
    std::string out = "kept";
    EXPECT_FALSE(append_json_quoted_checked(out, bad)) << size;
    EXPECT_EQ(out, "kept");
  }
}

TEST(Json, OrderedParseKeepsDeclaredOrder) {
  auto v = parse_ordered_json(R"({"z":1,"a":{"k":[1,2,{"q":null}]}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*dump_compact(*v), R"({"z":1,"a":{"k":[1,2,{"q":null}]}})");
  auto i = parse_json("18446744073709551615");
  ASSERT_TRUE(i.has_value());
  EXPECT_TRUE(i->is_number_unsigned());
  EXPECT_TRUE(parse_json("1.0")->is_number_float());
}

}  // namespace
}  // namespace ostrel::core
