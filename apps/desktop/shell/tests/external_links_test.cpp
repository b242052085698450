/*
 * Checks which URLs open_external_url passes to the system opener and which error it gives
 * otherwise. A recording opener stands in for the real one, so each test can see both the result
 * and whether anything was opened.
 */
#include "apps/desktop/shell/external_links.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/webview/services.hpp"

namespace ostrel::desktop {
namespace {

class RecordingOpener : public webview::Opener {
 public:
  core::Status<> open_url(const std::string& url) override {
    // Recorded before the failure check, so an attempt that fails is still listed.
    urls.push_back(url);
    if (fail_next) return core::fail("spawn failed");
    return {};
  }
  core::Status<> open_path(const std::string&) override { return {}; }
  core::Status<> reveal_path(const std::string&) override { return {}; }
  std::vector<std::string> urls;
  bool fail_next = false;
};

TEST(ExternalLinks, AcceptsOnlyPlainWebLinksFromMain) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The prefix is 20 bytes long, so this URL is exactly 2048 bytes and accepted; one more "a"
  // makes 2049 and is refused.
  std::string max = "https://example.com/" + std::string(2048 - 20, 'a');
  const Case cases[] = {
      {"https://example.com", true},
      {"http://example.com/a b", true},
      {"https://例子.测试/路径", true},
      {max, true},
      {max + "a", false},
      {"HTTPS://example.com", false},
      {"http://", false},
      {"http:///etc/passwd", false},
      {"https://example.com/\tx", false},
      {"https://example.com/\nx", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc2\x85", false},
      {"https://example.com/\xff", false},
      // Overlong forms of NUL and U+0085, and an encoded surrogate.
      {"https://example.com/\xc0\x80", false},
      {"https://example.com/\xe0\x82\x85", false},
      {"https://example.com/\xed\xa0\x80", false},
      {"https://example.com/\xf0\x9f\x98\x80", true},
      {"mailto:a@example.com", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com", false},
      {"ostrel://localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new opener for each case keeps the counts below from including earlier URLs.
    RecordingOpener opener;
    auto r = open_external_url("main", c.url, opener);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (c.ok) {
      ASSERT_EQ(opener.urls.size(), 1u);
      EXPECT_EQ(opener.urls[0], c.url);  // passed unchanged
    } else {
      // Every refusal gives the same error, whether the cause is length, scheme, missing host or
      // bad bytes, and must leave the opener uncalled.
      EXPECT_EQ(r.error(), "unauthorized") << c.url;
      EXPECT_TRUE(opener.urls.empty());
    }
  }
}

TEST(ExternalLinks, OtherWindowsAndOpenerFailures) {
  RecordingOpener opener;
  EXPECT_EQ(open_external_url("reader", "https://example.com", opener).error(), "unauthorized");
  // The window label is matched with its letter case, so "Main" is not "main".
  EXPECT_EQ(open_external_url("Main", "https://example.com", opener).error(), "unauthorized");
  EXPECT_TRUE(opener.urls.empty());
  opener.fail_next = true;
  // The opener's own "spawn failed" text is replaced by a general error and does not reach the
  // caller.
  EXPECT_EQ(open_external_url("main", "https://example.com", opener).error(), "internal_error");
}

}  // namespace
}  // namespace ostrel::desktop
