#include "apps/desktop/navigation_guard.hpp"

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

TEST(NavigationGuard, RefusesFileUrlsInAnyCaseAndAllowsTheRest) {
  const webview::WebviewInfo main{"main", "main", webview::WebviewKind::webview_window};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"file:///etc/hosts", false},
      {"FILE:///etc/hosts", false},
      {"File:/etc/hosts", false},
      {" file:///etc/hosts", false},
      {"fi\tle:///etc/hosts", false},
      {"https://example.com/", true},
      {"ostrel://localhost/index.html", true},
      {"about:blank", true},
      {"filex:///etc/hosts", true},
      {"relative/path", true},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allow_navigation(main, url), allowed) << url;
}

}  // namespace
}  // namespace ostrel::desktop
