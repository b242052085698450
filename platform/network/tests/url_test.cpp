/*
 * Checks parse_url, join_url and parse_ip_literal against short hand-written cases and, where it
 * is installed, against the URL Standard's test data. The URL tests compare the text that href
 * gives back, so parser and serializer are checked together. The literal tests show that the
 * address parser is stricter than the host parser.
 */
#include "platform/network/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ostrel::network {
namespace {

TEST(Url, JoinsAndNormalisesHttpUrls) {
  // In the first row the scheme and host go to lower case, port 80 is dropped as the default of
  // http, /a/./b/../c shrinks to /a/c, and the space in the query becomes %20.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://EXAMPLE.com:80/a/./b/../c?q=1 2#f", "http://example.com/a/c?q=1%202#f"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"http://b\u00FCcher.example/", "http://xn--bcher-kva.example/"},
      {"https://example.com\\x\\y", "https://example.com/x/y"},
  };
  for (const auto& [in, out] : cases) {
    auto u = parse_url(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->href(), out);
  }
  // The last segment, page, is dropped first and ".." then removes dir, which leaves /other.
  EXPECT_EQ(join_url("https://a.example/dir/page", "../other?x")->href(),
            "https://a.example/other?x");
  EXPECT_EQ(join_url("https://a.example/dir/page", "//b.example/p")->href(), "https://b.example/p");
  EXPECT_FALSE(parse_url("http://exa mple.com/"));
  EXPECT_FALSE(parse_url("http://[::1/"));
  EXPECT_FALSE(parse_url("http://1.2.3.256/"));
  EXPECT_FALSE(parse_url("relative/only"));
}

// The URL Standard's own test data (shipped in Debian's librust-url-dev):
// every case whose input or base uses the schemes the feed client speaks.
TEST(Url, AgreesWithTheStandardsTestData) {
  std::filesystem::path data = "/usr/share/cargo/registry/url-2.3.1/tests/urltestdata.json";
  if (!std::filesystem::exists(data)) GTEST_SKIP() << "librust-url-dev is not installed";
  std::ifstream in(data);
  std::stringstream text;
  text << in.rdbuf();
  const auto cases = nlohmann::json::parse(text.str());
  int checked = 0;
  std::vector<std::string> mismatches;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const bool has_base = c.contains("base") && c["base"].is_string();
    const std::string base = has_base ? c["base"].get<std::string>() : "";
    // A case that should fail may have no href to judge by, so its base or input decides.
    const bool web = [&] {
      if (c.contains("href")) return c["href"].get<std::string>().starts_with("http");
      return (has_base && base.starts_with("http")) || input.starts_with("http");
    }();
    if (!web) continue;
    std::optional<Url> b;
    if (has_base) {
      auto pb = parse_url(base);
      if (!pb) continue;
      b = *pb;
    }
    auto u = parse_url(input, b ? &*b : nullptr);
    ++checked;
    if (c.value("failure", false)) {
      if (u) mismatches.push_back(input + " should fail, got " + u->href());
    } else if (!u) {
      mismatches.push_back(input + " failed, want " + c["href"].get<std::string>());
    } else if (u->href() != c["href"].get<std::string>()) {
      mismatches.push_back(input + " gave " + u->href() + " want " + c["href"].get<std::string>());
    }
  }
  for (const auto& m : mismatches) ADD_FAILURE() << m;
  // A floor on the count, so that a filter that matches almost nothing cannot pass unnoticed.
  EXPECT_GT(checked, 200);
}

TEST(IpLiteral, ParsesStrictForms) {
  EXPECT_EQ(parse_ip_literal("8.8.8.8")->text(), "8.8.8.8");
  EXPECT_TRUE(parse_ip_literal("::ffff:1.2.3.4")->v6);
  EXPECT_FALSE(parse_ip_literal("0x7f.1"));
  EXPECT_FALSE(parse_ip_literal("example.com"));
}

}  // namespace
}  // namespace ostrel::network
