// The canonical text the native host writes (lines, digests, receipts) must be
// the text a JavaScript peer computes for the same value.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "apps/native-host/tests/host_process.hpp"
#include "platform/core/json.hpp"

namespace ostrel::native_host::testing {
namespace {

using core::Json;

constexpr const char* kNode = "/usr/bin/node";
constexpr std::int64_t kSafe = 9007199254740991;

class RandomJson {
 public:
  explicit RandomJson(unsigned seed) : rng_(seed) {}

  Json value(int depth) {
    // Past depth 3 only the five scalar cases can be picked, so the recursion ends: containers
    // appear at depths 0 to 3 and their deepest members at 4.
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return integer();
      case 3: return real();
      case 4: return text();
      case 5: {
        Json array = Json::array();
        for (int i = pick(5); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        // A key drawn twice overwrites the earlier member, so an object may end up smaller than
        // the count picked.
        for (int i = pick(6); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Json integer() {
    static const std::int64_t edges[] = {0, -1, 1, kSafe, -kSafe, 1000000, -42};
    if (pick(3) == 0) return edges[pick(7)];
    return std::uniform_int_distribution<std::int64_t>(-kSafe, kSafe)(rng_);
  }

  Json real() {
    // Holds values on both sides of JavaScript's switch to exponent form: 1e20 is written out in
    // digits and 1e21 is not, 1e-6 is 0.000001 but 1e-7 keeps its exponent. -0.0 must come out as
    // 0.
    static const double edges[] = {
        0.1,         -0.0,    5.0, 1e21, 1e20, 1e-6, 1e-7, 5e-324, 1.7976931348623157e308,
        123.456e-20, -2.5e-8, 0.5};
    if (pick(2) == 0) return edges[pick(12)];
    while (true) {
      // Random bits reach the whole range of exponents. Patterns that give NaN or an infinity are
      // drawn again, as JSON has no number for them.
      double d = std::bit_cast<double>(std::uniform_int_distribution<std::uint64_t>()(rng_));
      if (std::isfinite(d)) return d;
    }
  }

  std::string text() {
    // These also make object keys, where sort order matters: U+1F600 starts with the unit D83D in
    // UTF-16 and so sorts before U+FF61, while in UTF-8 bytes it sorts after it.
    static const char* pieces[] = {
        "a",      "Z",      "0",          " ",          "\"",   "\\",   "/", "\b", "\f",
        "\n",     "\r",     "\t",         "\x01",       "\x1f", "\x7f", "é", "€",  "\u2028",
        "\uffff", "\uff61", "\U0001F600", "\U00010000", "key",  "_",    "~"};
    std::string out;
    for (int i = pick(6); i > 0; --i) out += pieces[pick(25)];
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(CanonicalJsonAgainstNode, RandomValuesMatchByteForByte) {
  if (::access(kNode, X_OK) != 0) GTEST_FAIL() << "node is required at " << kNode;
  HostProcess node(
      {std::string(OSTREL_SOURCE_DIR) + "/apps/native-host/tests/fixtures/canonical.js"}, {},
      kNode);
  ASSERT_TRUE(node.running());
  // The fixed seed repeats the same values on each run, so a reported value number can be traced
  // again.
  RandomJson random(20261215);
  constexpr int kValues = 400;
  std::vector<std::string> expected;
  std::string input;
  for (int i = 0; i < kValues; ++i) {
    Json v = random.value(0);
    auto canonical = core::canonical_json(v);
    ASSERT_TRUE(canonical.has_value());
    expected.push_back(*canonical);
    input += v.dump() + "\n";  // nlohmann's own form goes in, not ours
  }
  ASSERT_TRUE(node.send_raw(input));
  node.close_input();
  for (int i = 0; i < kValues; ++i) {
    auto line = node.read_line(std::chrono::seconds(60));
    // A missing line ends the test, since no later one can be matched; a wrong line is only
    // recorded, and the comparison goes on.
    ASSERT_TRUE(line.has_value()) << "node stopped at value " << i << ": " << node.stderr_text();
    EXPECT_EQ(*line, expected[static_cast<std::size_t>(i)]) << "value " << i;
  }
  EXPECT_EQ(node.wait(), 0);
}

}  // namespace
}  // namespace ostrel::native_host::testing
