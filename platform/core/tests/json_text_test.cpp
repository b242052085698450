/*
 * Writes values through JsonText, whose calls can be chained, and compares what gathers in out
 * with the library's dump. The caller places braces and commas with raw, while key brings its own
 * colon. The ok flag stays true until a string that is not UTF-8 is written.
 */
#include "platform/core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrel::core {
namespace {

// Every value written piecewise must come out as the library's compact dump
// of the same value: replies switch between the two forms freely.
TEST(JsonText, PiecesAreTheBytesOfTheLibraryDump) {
  // The library dumps NaN and infinity as null, and writing them must leave ok true.
  for (const double d :
       {0.0, -0.0, 1.0, 100.0, 0.5, 0.1, 1.0 / 3.0, 1e-7, 1e21, 123456789.125, -2.5e-300,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity()}) {
    JsonText w;
    w.number(d);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.out, Json(d).dump()) << d;
  }
  for (const std::int64_t i :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    JsonText w;
    w.i64(i);
    EXPECT_EQ(w.out, Json(i).dump());
  }
  for (const std::uint64_t u : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    JsonText w;
    w.u64(u);
    EXPECT_EQ(w.out, Json(u).dump());
  }
  // The ordered record keeps its members as inserted, so the pieces below must be written in the
  // same order to match.
  OrderedJson record;
  record["name"] = "tab\tquote\"back\\slash\x01 本 \xf0\x9f\x98\x80";
  record["none"] = nullptr;
  record["flag"] = false;
  record["nested"] = Json::parse(R"({"b":[1,2.0,"x"],"a":null})");
  JsonText w;
  w.raw("{").key("name").str(record["name"].get<std::string>());
  w.raw(",").key("none").opt(std::nullopt);
  w.raw(",").key("flag").boolean(false);
  w.raw(",").key("nested").value(Json(record["nested"])).raw("}");
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.out, dump_compact(record).value());
}

TEST(JsonText, TextThatIsNotUtf8SpoilsTheWhole) {
  JsonText w;
  w.raw("[").str("fine");
  EXPECT_TRUE(w.ok);
  // The closing bracket is written after the bad string, so this also shows that later good pieces
  // do not set ok back to true.
  w.raw(",").str("bad \xc0\x80").raw("]");
  EXPECT_FALSE(w.ok);
  JsonText v;
  Json bad = "x";
  // The reference reaches the string stored inside the value, which now holds an encoded
  // surrogate; value must therefore check the strings it dumps.
  bad.get_ref<std::string&>() = "\xed\xa0\x80";
  v.value(bad);
  EXPECT_FALSE(v.ok);
}

}  // namespace
}  // namespace ostrel::core
