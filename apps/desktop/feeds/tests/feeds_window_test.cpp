// The feed surface in the real program and a real window: a subscription
// made by URL lists its signals, an article opens in its sandboxed frame,
// triage from the list lands in the store, and a hostile article (script,
// event handlers, a javascript: frame, even when a store holds them raw)
// runs nothing: the page checks that no script of it touched the document.
// The screens are kept as PNG files in the build tree.
#include <gtest/gtest.h>

#include "apps/desktop/agent/tests/agent_fixture.hpp"
#include "apps/desktop/extension/tests/runtime_fixture.hpp"
#include "apps/desktop/feeds/tests/feeds_support.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

namespace ostrel::desktop::feeds {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(FeedsWindow, SubscriptionsAndAnArticleShowAndAHostileFeedRunsNothing) {
  extension::testing::TempDir dir;
  desktop::testing::make_install_tree(dir.path());
  extension::testing::make_bundle(dir.path() / "lib" / "ostrel");
  agent::testing::make_runtime(dir.path() / "lib" / "ostrel");
  testing::FeedServer server;
  ASSERT_TRUE(server.listening());
  const fs::path data = dir.path() / "data";
  const fs::path store = data / "feed" / "feed.sqlite";
  const fs::path driver = dir.path() / "driver";
  fs::create_directories(driver);

  auto program = core::Child::spawn(desktop::testing::installed_driven_command(
      dir.path(), data, driver,
      {{"OSTREL_TEST_CONNECT_TO", "feeds.example:80:127.0.0.1:" + std::to_string(server.port)}}));
  ASSERT_TRUE(program) << program.error().message();
  desktop::testing::PageDriver page(
      driver, {.wait_ms = 60000, .click_ms = 30000, .stop_after_failure = true});
  desktop::testing::XSession x;
  ASSERT_NE(x.display(), nullptr);

  page.click("#welcome [data-value=\"accept-proposal\"]");
  page.click("#open-feeds");
  page.wait("#feeds[data-subscriptions=\"0\"]");
  page.fill("#feed-url", "http://feeds.example/news.xml");
  page.click("#feed-subscribe");
  page.wait("#feeds[data-signals=\"2\"] .fd-signal", "First light");
  // Named by its site when no name is typed; the address stays in its tooltip.
  page.wait("#feed-subscriptions .fd-sub[title^=\"http://feeds.example/news.xml\"]", "feeds.example");
  page.click(".fd-signal[data-status=\"unseen\"] .fd-signal-title");
  page.wait("#feed-article iframe.feed-article-frame");
  page.frame();
  EXPECT_EQ(page.attr("#feed-article iframe", "sandbox"), "");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-01-article"));

  // Later from the list lands in the store.
  page.click(".fd-signal .fd-action[data-action=\"later\"]");
  page.wait(".fd-signal[data-status=\"later\"]");
  EXPECT_EQ(testing::sqlite(store, "SELECT COUNT(*) FROM signals WHERE status='later'").out, "1\n");
  page.click("#feed-undo");
  page.wait("#feed-status", "已撤销");
  page.wait("#feeds[data-signals=\"2\"] .fd-signal[data-status=\"unseen\"]");

  // The hostile feed's markup never reaches the store as markup; a store
  // that holds it raw anyway (written by another build) still runs nothing.
  page.fill("#feed-url", "http://feeds.example/hostile.xml");
  page.click("#feed-subscribe");
  page.wait("#feeds[data-signals=\"1\"] .fd-signal", "Innocent title");
  const std::string raw =
      "<p>Raw</p><script>parent.document.documentElement.dataset.pwned=''4''</script>"
      "<img src=x onerror=\"parent.document.documentElement.dataset.pwned=''5''\">"
      "<a href=\"javascript:parent.document.documentElement.dataset.pwned=''6''\">x</a>";
  ASSERT_EQ(testing::sqlite(store,
                            "UPDATE signals SET content='" + raw + "' WHERE title='Innocent title'")
                .code,
            0);
  page.click(".fd-signal .fd-signal-title");
  page.wait("#feed-article iframe.feed-article-frame[title=\"Innocent title\"]");
  page.frame();
  page.frame();
  const Json srcdoc = page.attr("#feed-article iframe", "srcdoc");
  ASSERT_TRUE(srcdoc.is_string());
  const std::string doc = srcdoc.get<std::string>();
  EXPECT_NE(doc.find("Raw"), std::string::npos);
  EXPECT_EQ(doc.find("<script"), std::string::npos);
  EXPECT_EQ(doc.find("onerror"), std::string::npos);
  EXPECT_EQ(doc.find("javascript:"), std::string::npos);
  EXPECT_EQ(page.attr("#feed-article iframe", "sandbox"), "");
  // Checked from the page: nothing wrote the marker.
  EXPECT_EQ(page.attr("html", "data-pwned"), Json());
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-02-hostile"));

  page.finish();
  (void)program->kill();
  (void)program->wait();
}

}  // namespace
}  // namespace ostrel::desktop::feeds
