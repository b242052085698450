/*
 * Runs a table of URLs through the navigation guard as the main window and compares each verdict
 * with the expected one.
 */
#include "apps/desktop/shell/navigation_guard.hpp"

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

TEST(NavigationGuard, RefusesFileUrlsAndForeignOriginsAllowsAppPages) {
  const webview::WebviewInfo main{"main", "main", webview::WebviewKind::webview_window};
  // The file cases vary letter case, slashes, leading space and an embedded tab, because URL
  // parsers ignore such differences. The localhost.example.com case shows that the host must match
  // whole, not by prefix.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"file:///etc/hosts", false},
      {"FILE:///etc/hosts", false},
      {"File:/etc/hosts", false},
      {" file:///etc/hosts", false},
      {"fi\tle:///etc/hosts", false},
      {"https://example.com/", false},
      {"http://127.0.0.1:8080/", false},
      {"ostrel://localhost.example.com/", false},
      {"data:text/html,<script>1</script>", false},
      {"ostrel://localhost/index.html", true},
      {"ostrel://localhost/", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:srcdoc#x", false},
      {"filex:///etc/hosts", false},
      {"relative/path", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allow_navigation(main, url), allowed) << url;
}

}  // namespace
}  // namespace ostrel::desktop
