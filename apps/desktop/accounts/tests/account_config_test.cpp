/*
 * Checks which account service addresses are accepted, when the account runtime is enabled and how
 * an operation path is joined to the base address. The tests feed tables of literal inputs to
 * config_from and account_api_url, and the join test uses config_from first to get a parsed base.
 * Neither the network nor a session is involved.
 */
#include "apps/desktop/accounts/account_config.hpp"

#include <gtest/gtest.h>

namespace ostrel::desktop::accounts {
namespace {

TEST(AccountConfig, BaseMustBeHttpsWithHostAndNothingElse) {
  struct Case {
    const char* base;
    bool valid;
  };
  // A path and a missing final slash are fine. A user name, a password without a user name, a
  // query or a fragment is refused, and so is every scheme here other than https.
  const Case cases[] = {
      {"https://accounts.example/api/", true},
      {"https://accounts.example", true},
      {"http://accounts.example/", false},
      {"https://user@accounts.example/", false},
      {"https://:secret@accounts.example/", false},
      {"https://accounts.example/?x=1", false},
      {"https://accounts.example/#top", false},
      {"not a url", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto configuration = config_from(c.base);
    EXPECT_EQ(configuration.has_value(), c.valid) << c.base;
    if (configuration) {
      EXPECT_EQ(configuration->environment, "production");
    } else {
      EXPECT_EQ(configuration.error(), "account_configuration_invalid") << c.base;
    }
  }
  // The build's own setting is valid.
  EXPECT_TRUE(config());
}

TEST(AccountConfig, RuntimeEnabledOnlyForTheExactEnvironment) {
  EXPECT_TRUE(account_runtime_enabled(std::string("production")));
  EXPECT_FALSE(account_runtime_enabled(std::string("Production")));
  EXPECT_FALSE(account_runtime_enabled(std::string("staging")));
  // Having no environment at all counts as disabled, just like a wrong one.
  EXPECT_FALSE(account_runtime_enabled(std::nullopt));
}

TEST(AccountConfig, JoinsBasePathAndOperationPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* href;
  };
  // Slashes at the end of the base path are dropped before joining: "/api//" and "/v1/me" give
  // "/api/v1/me". An empty query loses its question mark, and a '#' inside the query becomes %23
  // instead of starting a fragment.
  const Case cases[] = {
      {"https://a.example/api/", "/v1/admin/users?limit=20",
       "https://a.example/api/v1/admin/users?limit=20"},
      {"https://a.example/", "/v1/me", "https://a.example/v1/me"},
      {"https://a.example/api//", "/v1/me", "https://a.example/api/v1/me"},
      {"https://a.example/api/", "/v1/me?", "https://a.example/api/v1/me"},
      {"https://a.example:8443/api", "/v1/me", "https://a.example:8443/api/v1/me"},
      // Setting path and query percent-encodes what they cannot hold.
      {"https://a.example/", "/v1/a b{c}", "https://a.example/v1/a%20b%7Bc%7D"},
      {"https://a.example/", "/v1/x?q=a b#c", "https://a.example/v1/x?q=a%20b%23c"},
      {"https://a.example/", "/v1/admin/groups/urn:uuid:1",
       "https://a.example/v1/admin/groups/urn:uuid:1"},
  };
  for (const auto& c : cases) {
    auto base = config_from(c.base);
    ASSERT_TRUE(base) << c.base;
    auto joined = account_api_url(base->api_base, c.path);
    ASSERT_TRUE(joined) << c.path;
    EXPECT_EQ(joined->href(), c.href) << c.base << " + " << c.path;
  }
}

}  // namespace
}  // namespace ostrel::desktop::accounts
