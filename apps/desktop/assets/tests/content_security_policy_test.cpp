/*
 * Checks the configured content security policy and the parser that edits it. A policy string is
 * parsed into ordered directives, sources are added to one directive, and the result is written
 * back and compared as a whole string, so changes to other directives show as well.
 */
#include "apps/desktop/assets/content_security_policy.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/assets/desktop_context.hpp"

namespace ostrel::desktop {
namespace {

TEST(ContentSecurityPolicy, ConfiguredPolicyIsExact) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src "
            "'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; media-src 'self' "
            "ostrel-media: http://ostrel-media.localhost; frame-src 'none'; font-src 'self' data:");
  // The length is pinned apart from the text, so an edit to the policy has to change both
  // expectations.
  EXPECT_EQ(kContentSecurityPolicy.size(), 248u);
}

TEST(ContentSecurityPolicy, ParsesDirectivesInOrderAndWritesThemBack) {
  auto csp = ContentSecurityPolicy::parse(kContentSecurityPolicy);
  std::vector<std::string> names;
  for (const auto& d : csp.directives()) names.push_back(d.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"default-src", "script-src", "style-src", "connect-src",
                                      "img-src", "media-src", "frame-src", "font-src"}));
  // Index 5 is media-src, counting from zero in the list above. Sources keep their quotes and
  // their order.
  EXPECT_EQ(csp.directives()[5].sources,
            (std::vector<std::string>{"'self'", "ostrel-media:", "http://ostrel-media.localhost"}));
  // This holds byte for byte because the configured policy already uses the form that to_string
  // writes: one space between words and "; " between directives.
  EXPECT_EQ(csp.to_string(), kContentSecurityPolicy);
  // Stray separators and white space do not survive the round trip.
  EXPECT_EQ(ContentSecurityPolicy::parse(" ; a  x\ty ;;b ").to_string(), "a x y; b");
}

// The first case shows that adding nothing leaves the policy unchanged. The last shows that a
// missing directive is appended at the end, starting with 'self'.
TEST(ContentSecurityPolicy, AddingSources) {
  struct Case {
    std::string_view policy;
    // Bare values: the method wraps "1" as 'nonce-1'.
    std::vector<std::string> nonces;
    // Complete quoted sources, which go into the policy as they are, after the nonces.
    std::vector<std::string_view> hashes;
    std::string_view expected;
  } cases[] = {
      {"script-src 'self'; img-src 'self'", {}, {}, "script-src 'self'; img-src 'self'"},
      {"script-src 'self'",
       {"1", "2"},
       {"'sha256-A='"},
       "script-src 'self' 'nonce-1' 'nonce-2' 'sha256-A='"},
      // 'self' joins a directive that lacks it before the nonces and hashes.
      {"script-src 'none'; x y", {}, {"'sha256-A='"}, "script-src 'none' 'self' 'sha256-A='; x y"},
      {"img-src 'self'", {"5"}, {}, "img-src 'self'; script-src 'self' 'nonce-5'"},
  };
  for (const auto& c : cases) {
    auto csp = ContentSecurityPolicy::parse(c.policy);
    // Edits the parsed policy in place. An existing directive keeps its position and its old
    // sources, as "x y" staying last in the third case shows.
    csp.add_nonces_and_hashes("script-src", c.nonces, c.hashes);
    EXPECT_EQ(csp.to_string(), c.expected) << c.policy;
  }
}

}  // namespace
}  // namespace ostrel::desktop
