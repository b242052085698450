/*
 * Checks the rules that decide how feeds are fetched, matched, cleaned and sorted, each called
 * directly with literal values and without network or storage. Many tests are tables of input and
 * expected result, and the rows beside a limit matter most, since they show on which side a
 * boundary value falls. The tests share no state and can run in any order. Just the last one reads
 * the clock, so it allows a small tolerance.
 */
#include <gtest/gtest.h>

#include "contexts/feed/domain/assets.hpp"
#include "contexts/feed/domain/canonical_url.hpp"
#include "contexts/feed/domain/fetch_policy.hpp"
#include "contexts/feed/domain/matching.hpp"
#include "contexts/feed/domain/safe_text.hpp"
#include "contexts/feed/domain/triage.hpp"
#include "contexts/feed/domain/url_policy.hpp"
#include "contexts/feed/infrastructure/html_sanitizer.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::feed {
namespace {

TEST(FetchPolicy, BackOffDiagnosisAndLanguage) {
  // The last argument supplies the jitter. Several values are tried because some results must
  // ignore it and others must stay within a range whatever it is.
  for (std::uint64_t r : {0ull, 17ull, 40ull, 12345ull}) {
    EXPECT_EQ(fetch_policy::refresh_delay("hourly", 3, std::nullopt, r), 3600u);
    EXPECT_EQ(fetch_policy::refresh_delay("realtime", 3, std::nullopt, r), 300u);
    // 384 to 576 is 480 plus or minus 20 percent, so the back-off has begun at a count of 5, while
    // at 3 the delay was still the plain 300.
    const auto d = fetch_policy::refresh_delay("realtime", 5, std::nullopt, r);
    EXPECT_GE(d, 384u);
    EXPECT_LE(d, 576u);
    // A long interval already exceeds the back-off, so even a count of 20 leaves the week as it
    // is.
    EXPECT_EQ(fetch_policy::refresh_delay("weekly", 20, std::nullopt, r), 604800u);
    // A delay given in the third argument replaces the interval but is held to one day: 200,000
    // becomes 86,400, while 7,200 passes unchanged.
    EXPECT_EQ(fetch_policy::refresh_delay("hourly", 0, 200000, r), 86400u);
    EXPECT_EQ(fetch_policy::refresh_delay("hourly", 4, 7200, r), 7200u);
  }
  // Jitter is applied after the one-day limit, so the result can exceed it: 86,400 x 1.2 =
  // 103,680.
  EXPECT_EQ(fetch_policy::refresh_delay("realtime", 40, std::nullopt, 40), 103680u);
  // The count decides how soon a cause is named. A gone feed is reported as a timeout until the
  // tenth failure, while a need to log in shows at the first.
  EXPECT_EQ(fetch_policy::diagnosis("feed_gone", 9), "timeout");
  EXPECT_EQ(fetch_policy::diagnosis("feed_gone", 10), "feed_gone");
  EXPECT_EQ(fetch_policy::diagnosis("auth_required", 1), "auth_required");
  EXPECT_EQ(fetch_policy::diagnosis("dns_failure", 2), "normal");
  EXPECT_EQ(fetch_policy::diagnosis("http_429", 3), "http_429");
  EXPECT_EQ(fetch_policy::diagnosis("degraded", 3), "timeout");
  // Unlike normalize_language, this looks at the first two letters and minds their case: "english"
  // gives "en" but "ZH" gives "other".
  EXPECT_EQ(fetch_policy::language("ZH"), "other");
  EXPECT_EQ(fetch_policy::language("zh-CN"), "zh");
  EXPECT_EQ(fetch_policy::language("english"), "en");
  EXPECT_EQ(fetch_policy::language("e"), "other");
}

TEST(UrlPolicy, RefusesLocalAndMalformedAddresses) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://[::1]/feed", "feed_private_address"},
      {"http://localhost./x", "feed_private_address"},
      {"http://printer.local/x", "feed_private_address"},
      {"http://a.localhost/", "feed_private_address"},
      {"http://127.0.0.1/", "feed_private_address"},
      {"http://0x7f.1/", "feed_private_address"},
      {"http://[::ffff:10.0.0.1]/", "feed_private_address"},
      {"ftp://example.com/", "feed_url_invalid"},
      {"http://user@example.com/", "feed_url_invalid"},
      {"http://example.com/#top", "feed_url_invalid"},
      {"http://example.com/#", "feed_url_invalid"},
      {"not a url", "feed_url_invalid"},
      {"javascript:alert(1)", "feed_url_invalid"},
  };
  for (const auto& c : cases) {
    auto r = url_policy::validate_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // An accepted address comes back normalised: scheme and host in lower case, the default port
  // removed and a/.. resolved.
  auto ok = url_policy::validate_url("HTTPS://Example.COM:443/a/../feed.xml");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->href(), "https://example.com/feed.xml");
}

TEST(UrlPolicy, PublicAddressRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.10", false},
      {"192.0.77.1", false},
      {"192.2.200.1", false},
      {"192.1.0.1", true},
      {"192.88.98.1", true},
      {"192.88.99.1", false},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"100.64.0.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"169.254.1.1", false},
      {"198.18.0.1", false},
      {"198.51.100.2", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"0.1.2.3", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"2001:db8::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"2606:4700::1", true},
      {"2002::1", false},
      {"::1", false},
      {"::", false},
      {"::8.8.8.8", false},
      {"64:ff9b::8.8.8.8", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"4000::1", false},
  };
  for (const auto& [text, expected] : cases) {
    auto ip = network::parse_ip_literal(text);
    // A text that does not parse stops the test here, so an expected false always comes from the
    // policy.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(url_policy::public_ip(*ip), expected) << text;
  }
}

TEST(CanonicalUrl, NormalisesAsMatchingKeys) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  https://MyHost:443/a/b/?utm_source=x&b=2&A=1&b=1#frag ",
       "https://myhost/a/b?a=1&b=2&b=1"},
      {"HTTPS://h:443/x", "HTTPS://h:443/x"},
      {"http://h", "http://h/"},
      {"http://h/", "http://h/"},
      {"http://h/x//", "http://h/x/"},
      {"http://H?X=1", "http://h?x=1/"},
      {"http://[::1]:8080/p", "http://[::1]:8080/p"},
      {"http://host:abc/p", "http://host:abc/p"},
      {"http://host:+81/p", "http://host:81/p"},
      {"http://host:0081/p", "http://host:81/p"},
      {"http://h/p?ref=x&fbclid=y", "http://h/p"},
      {"http://h/p?", "http://h/p"},
      {"http://h/p?k=&=v", "http://h/p?=v&k"},
      {"mailto:a@b", std::nullopt},
      {"://h/p", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_url(in), out) << in;
}

TEST(Matching, KeysAndHashes) {
  DedupInput in{"", "sub-1", "Title", "Ann", "body", std::nullopt, std::nullopt};
  auto keys = build_match_keys(in);
  // With neither guid nor url, the hash of title and author is the one key left.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].first, DedupMatchType::TitleAuthorHash);
  in.guid = "g";
  in.url = "http://x/a";
  keys = build_match_keys(in);
  // The guid and the url bring three more keys. The two checked below start with the subscription
  // id, so an equal guid in another subscription does not match them.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].second, "sub-1::g");
  EXPECT_EQ(keys[2].second, "sub-1::http://x/a");
  // The whole literal is compared, which also pins the zero padding to 16 digits.
  EXPECT_EQ(text_hash(""), "0000000000001505");
  EXPECT_EQ(text_hash("AB"), text_hash("ab"));
  const std::string long_a(1500, 'a');
  std::string changed = long_a;
  // Index 1000 is the first character after the 1,000 that count, so this change must not alter
  // the hash; neither does cutting the body there.
  changed[1000] = 'b';
  EXPECT_EQ(content_hash("t", "a", long_a), content_hash("t", "a", long_a.substr(0, 1000)));
  EXPECT_EQ(content_hash("t", "a", long_a), content_hash("t", "a", changed));
  EXPECT_NE(content_hash("t", "a", long_a), content_hash("t", "b", long_a));
  EXPECT_TRUE(content_hash("t", "a", "c").starts_with("sha256:"));
}

TEST(SafeText, MarkupAndReferences) {
  // A tag becomes a space, or the words on both sides would run together. A < counts as a tag only
  // when markup follows and a > closes it, so comparisons in plain text survive.
  EXPECT_EQ(strip_markup("a<b>c</b>d"), "a c d");
  EXPECT_EQ(strip_markup("a < b"), "a < b");
  EXPECT_EQ(strip_markup("1<2"), "1<2");
  EXPECT_EQ(strip_markup("<b"), "<b");
  // References are decoded once and the tags stripped after that. &amp;amp; therefore ends as
  // &amp; and not as a bare ampersand.
  EXPECT_EQ(safe_feed_text("&lt;p&gt;Tom &amp;amp; Jerry&lt;/p&gt;"), "Tom &amp; Jerry");
  EXPECT_EQ(safe_feed_text("&#8212;&#x2014;&#X2014;"), "\u2014\u2014\u2014");
  // A name outside the decoder's list, a surrogate and a number above 0x10FFFF stay as written,
  // since the last two have no valid UTF-8 form.
  EXPECT_EQ(safe_feed_text("&copy; &#xD800; &#x110000;"), "&copy; &#xD800; &#x110000;");
  EXPECT_EQ(safe_feed_text(" a \t\n b\u3000c "), "a b c");
  EXPECT_EQ(safe_feed_text("&lt;b&gt;Hi&lt;/b&gt;  there"), "Hi there");
  EXPECT_EQ(safe_feed_text("AT&T; x & y"), "AT&T; x & y");
}

TEST(Triage, TransitionTable) {
  using S = SignalStatus;
  using A = TriageAction;
  EXPECT_EQ(*validate_transition(S::Unseen, A::Save), S::Saved);
  // Undoing what was never done is no error: Restore on an unseen signal, or Unsave on one marked
  // Later, leaves the state as it was.
  EXPECT_EQ(*validate_transition(S::Unseen, A::Restore), S::Unseen);
  EXPECT_EQ(*validate_transition(S::Saved, A::Unsave), S::Unseen);
  EXPECT_EQ(*validate_transition(S::Later, A::UnLater), S::Unseen);
  EXPECT_EQ(*validate_transition(S::Later, A::Unsave), S::Later);
  // Later to Saved has no direct step, and the error names both the state and the action.
  auto bad = validate_transition(S::Later, A::Save);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "illegal state transition: later \u2192 save");
  // Promoted and Expired are final: each of the six actions is refused, even Restore.
  for (auto a : {A::Save, A::Dismiss, A::Later, A::Restore, A::Unsave, A::UnLater}) {
    EXPECT_FALSE(validate_transition(S::Promoted, a));
    EXPECT_FALSE(validate_transition(S::Expired, a));
  }
  EXPECT_FALSE(parse_action("Save"));
  EXPECT_EQ(*parse_action("un-later"), A::UnLater);
}

TEST(Assets, ValidImageNeedsTypeAndMagicToAgree) {
  // The view ends at the first zero byte of a literal, so signatures tested through this helper
  // must not contain one.
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(valid_image("image/png", bytes("\x89PNG\r\n\x1A\nrest")));
  // The type is compared exactly, so capitals in it are refused even with matching bytes.
  EXPECT_FALSE(valid_image("image/PNG", bytes("\x89PNG\r\n\x1A\nrest")));
  EXPECT_TRUE(valid_image("image/jpeg", bytes("\xFF\xD8\xFF")));
  EXPECT_TRUE(valid_image("image/gif", bytes("GIF89a")));
  EXPECT_FALSE(valid_image("image/gif", bytes("GIF90a")));
  // The four bytes after RIFF are ignored, and WEBP must fill positions 8 to 11. This input is one
  // byte short.
  EXPECT_FALSE(valid_image("image/webp", bytes("RIFF1234WEB")));
  EXPECT_TRUE(valid_image("image/webp", bytes("RIFF1234WEBP")));
  // SVG can carry script, so it is refused by type whatever the bytes are.
  EXPECT_FALSE(valid_image("image/svg+xml", bytes("<svg onload=alert(1)>")));
  EXPECT_FALSE(valid_image("image/png", bytes("<html>")));
}

TEST(HtmlSanitizer, KeepsOnlyTheAllowlist) {
  const auto out = sanitize_html(
      "<p onclick=\"x()\">Hi <b>there</b><script>alert(1)</script><style>p{}</style>"
      "<iframe src=\"http://e\"></iframe><object></object><embed src=x>"
      "<a href=\"javascript:alert(1)\">j</a><a href=\"https://ok.example/\" onmouseover=\"y\">k</a>"
      "<img src=\"data:image/svg+xml;base64,AAAA\"><img src=\"data:image/png;base64,AAAA\" "
      "alt=\"a\">"
      "<a href=\" JaVa\tScript:z\">s</a><font color=red>f</font></p>");
  // This one search covers both the script element and the javascript: link.
  EXPECT_EQ(out.find("script"), std::string::npos) << out;
  EXPECT_EQ(out.find("style"), std::string::npos);
  EXPECT_EQ(out.find("iframe"), std::string::npos);
  EXPECT_EQ(out.find("object"), std::string::npos);
  EXPECT_EQ(out.find("embed"), std::string::npos);
  EXPECT_EQ(out.find("onclick"), std::string::npos);
  EXPECT_EQ(out.find("onmouseover"), std::string::npos);
  EXPECT_EQ(out.find("svg"), std::string::npos);
  // The word stood inside the script element as well as in the link, so the element's text must go
  // together with its tags.
  EXPECT_EQ(out.find("alert"), std::string::npos);
  EXPECT_NE(out.find("<a href=\"https://ok.example/\">k</a>"), std::string::npos) << out;
  EXPECT_NE(out.find("<img src=\"data:image/png;base64,AAAA\" alt=\"a\">"), std::string::npos)
      << out;
  EXPECT_NE(out.find("<b>there</b>"), std::string::npos);
  // For a harmless tag outside the list just the tag goes and its text stays.
  EXPECT_NE(out.find(">f<"), std::string::npos);
}

// A page's nesting depth drives no call depth in the rewrite: this clip
// body overflowed the stack when it was written back recursively.
TEST(HtmlSanitizer, DeeplyNestedMarkupIsWrittenBack) {
  constexpr int kDepth = 100'000;
  std::string html;
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "deep";
  for (int i = 0; i < kDepth; ++i) html += "</span>";
  const auto out = sanitize_html(html);
  std::string want;
  for (int i = 0; i < kDepth; ++i) want += "<span>";
  want += "deep";
  for (int i = 0; i < kDepth; ++i) want += "</span>";
  // Checking size and equality apart keeps a failure from printing two strings of 1,300,004 bytes.
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want);
}

TEST(RetryAfter, SecondsDatesAndJunk) {
  EXPECT_EQ(parse_retry_after("120"), 120u);
  EXPECT_EQ(parse_retry_after("+120"), 120u);
  EXPECT_FALSE(parse_retry_after("-5"));
  EXPECT_FALSE(parse_retry_after("soon"));
  // A date already past means no wait, so it gives 0 and not a missing value.
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), 0u);
  char buf[64];
  // The header date is built from the current time, because a fixed one would pass sooner or later
  // and turn into 0.
  const std::time_t ahead = static_cast<std::time_t>(core::unix_seconds()) + 600;
  std::tm tm{};
  gmtime_r(&ahead, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  auto v = parse_retry_after(buf);
  ASSERT_TRUE(v);
  // The clock can move on between building the date and parsing it, and both sides count whole
  // seconds, so 599 is as good as 600.
  EXPECT_NEAR(static_cast<double>(*v), 600.0, 2.0);
}

}  // namespace
}  // namespace ostrel::feed
