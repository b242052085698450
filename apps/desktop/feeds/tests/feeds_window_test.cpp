// The feed surface in the real program and a real window: a subscription
// made by URL lists its signals and takes the feed's own title unless a
// name was typed, an article opens in its sandboxed frame,
// triage from the list lands in the store, and a hostile article (script,
// event handlers, a javascript: frame, even when a store holds them raw)
// runs nothing: the page checks that no script of it touched the document.
// A story is previewed as the full page, saved into a Home vault of 10,000
// notes once however often it is saved (by the real pointer), and the
// reading views and keys work through the list. The screens are kept as PNG
// files in the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/feeds/tests/feeds_window_fixture.hpp"
#include "apps/desktop/gui/tests/default_app.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/notes_vault.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::feeds {
namespace {

namespace fs = std::filesystem;
using core::Json;

class FeedsWindow : public testing::FeedsWindowFixture {};

TEST_F(FeedsWindow, SubscriptionsAndAnArticleShowAndAHostileFeedRunsNothing) {
  start();
  desktop::testing::PageDriver page(driver, page_options);

  desktop::testing::confirm_home(page);
  page.click("#open-feeds");
  page.wait("#feeds[data-subscriptions=\"0\"]");
  page.fill("#feed-url", "http://feeds.example/news.xml");
  page.click("#feed-subscribe");
  page.wait("#feeds[data-signals=\"2\"] .fd-signal", "First light");
  // Named by the feed's own title once fetched when no name is typed; the
  // address stays in its tooltip.
  page.wait("#feed-subscriptions .fd-sub[title^=\"http://feeds.example/news.xml\"]",
            "Morning News");
  page.wait("#feed-status", "已订阅“Morning News”");
  EXPECT_EQ(testing::sqlite(store, "SELECT title FROM subscriptions").out, "Morning News\n");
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
}

// The notes of a vault (its own files, not the program's records).
std::vector<fs::path> notes_in(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::is_directory(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".md") out.push_back(it->path());
  }
  return out;
}

TEST_F(FeedsWindow, AStoryIsPreviewedInFullAndSavedIntoAVaultOnce) {
  const fs::path pages =
      fs::path(OSTREL_SOURCE_DIR) / "hosts" / "extension-runtime" / "tests" / "pages";
  fs::create_directories(server.www() / "news");
  fs::copy_file(pages / "harbour-news.html", server.www() / "news" / "harbour.html");
  // The newer story first in the list: the two carry different dates.
  std::string ferry = testing::item("c-2", "Ferry timetable",
                                    "http://feeds.example/news/ferry.html", "Winter sailings.");
  ferry.replace(ferry.find("08:00:00"), 8, "07:00:00");
  std::ofstream(server.www() / "coast.xml")
      << testing::rss("The Coastal Courier",
                      testing::item("c-1", "Harbour wall to be rebuilt",
                                    "http://feeds.example/news/harbour.html", "A short summary.") +
                          ferry);
  desktop::testing::write_notes(vault);
  const desktop::testing::RecordingDefaultApp browser(::getenv("XDG_DATA_HOME"),
                                                      dir.path() / "browser");
  start();
  desktop::testing::PageDriver page(driver, page_options);

  desktop::testing::confirm_home(page);
  desktop::testing::wait_for_notes(page);
  desktop::testing::fit_window(x, page, program->pid(), 1440, 900);
  desktop::testing::real_click(page, "#open-feeds");
  page.fill("#feed-url", "http://feeds.example/coast.xml");
  page.fill("#feed-name", "海岸信使");
  page.click("#feed-subscribe");
  page.wait("#feed-subscriptions .fd-sub", "海岸信使");
  // The typed name stays, though the feed calls itself otherwise.
  EXPECT_EQ(testing::sqlite(store, "SELECT title FROM subscriptions").out, "海岸信使\n");
  page.wait("#feeds[data-signals=\"2\"] .fd-signal", "Harbour wall");

  // Keys: J opens the first item, which is then read.
  page.key("j", false, false, "#feed-signals");
  page.wait("#feed-article[data-full=\"false\"] iframe[title=\"Harbour wall to be rebuilt\"]");
  EXPECT_EQ(testing::sqlite(store, "SELECT status FROM signals WHERE guid='c-1'").out,
            "dismissed\n");
  // The full story from the page itself, not the feed's summary.
  desktop::testing::real_click(page, "#feed-preview");
  page.wait("#feed-article[data-full=\"true\"] iframe");
  const Json srcdoc = page.attr("#feed-article iframe", "srcdoc");
  ASSERT_TRUE(srcdoc.is_string());
  EXPECT_NE(srcdoc.get<std::string>().find("The council has approved"), std::string::npos);
  EXPECT_EQ(srcdoc.get<std::string>().find("<script"), std::string::npos);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-03-preview", 1440, 900));
  // 打开原文 hands the story's own address to the system's browser.
  desktop::testing::real_click(page, "#feed-original");
  std::vector<std::string> opened;
  EXPECT_TRUE(desktop::testing::eventually([&] {
    opened = browser.opened();
    return !opened.empty();
  })) << "no browser was started";
  EXPECT_EQ(opened, std::vector<std::string>{"http://feeds.example/news/harbour.html"});

  // Saved into the Home vault, twice: one note beside the 10,000.
  for (int round = 0; round < 2; ++round) {
    desktop::testing::real_click(page, "#feed-capture");
    page.wait("#feed-capture-dialog #feed-capture-vault option");
    desktop::testing::real_click(page, "#feed-capture-dialog .btn-primary");
    page.wait("#feed-status", "已存入“");
    page.wait("#feed-captured", "已存入");
  }
  std::vector<fs::path> notes;
  for (const fs::path& n : notes_in(vault))
    if (!n.string().starts_with((vault / desktop::testing::kNotesFolder).string()))
      notes.push_back(n);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(desktop::testing::read_file(notes[0]).find("Harbour wall"), std::string::npos);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-04-saved", 1440, 900));
  desktop::testing::fit_window(x, page, program->pid(), 800, 600);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-04-saved-small", 800, 600));
  // No button of the bar breaks its words over two lines.
  EXPECT_EQ(page.ok({{"action", "wrapped-buttons"}}), Json::array());

  // The second item kept with S: it shows under 收藏. The preview of the
  // first, shown no more, leaves the store.
  EXPECT_EQ(testing::sqlite(store, "SELECT COUNT(*) FROM feed_previews").out, "1\n");
  page.key("j", false, false, "#feed-signals");
  page.wait("#feed-article iframe[title=\"Ferry timetable\"]");
  EXPECT_TRUE(desktop::testing::eventually(
      [&] { return testing::sqlite(store, "SELECT COUNT(*) FROM feed_previews").out == "0\n"; }));
  page.key("s", false, false, "#feed-signals");
  page.wait(".fd-signal[data-signal-id][data-status=\"saved\"]", "Ferry timetable");
  page.click(".fd-view[data-view=\"saved\"]");
  page.wait("#feeds[data-signals=\"1\"] .fd-signal", "Ferry timetable");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-05-saved-view"));

  page.finish();
}

TEST_F(FeedsWindow, AFeedOfThirtyItemsShowsThemAll) {
  auto tides = [&](int count) {
    std::string items;
    for (int i = count; i >= 1; --i)
      items += testing::item("t-" + std::to_string(i), "Tide report " + std::to_string(i),
                             "http://feeds.example/tides/" + std::to_string(i) + ".html", "Water.");
    std::ofstream(server.www() / "tides.xml", std::ios::trunc)
        << testing::rss("Tide Tables", items);
  };
  tides(20);
  start();
  desktop::testing::PageDriver page(driver, page_options);
  desktop::testing::confirm_home(page);
  desktop::testing::fit_window(x, page, program->pid(), 1440, 900);
  desktop::testing::real_click(page, "#open-feeds");
  page.fill("#feed-url", "http://feeds.example/tides.xml");
  desktop::testing::real_click(page, "#feed-subscribe");
  page.wait("#feed-subscriptions .fd-sub", "Tide Tables");
  page.wait("#feeds[data-signals=\"20\"]");
  // Ten more in the feed: a refresh brings them, and the list shows all 30
  // (the store's first fetch takes a new feed's first 20 entries only).
  tides(30);
  desktop::testing::real_click(page, "#feed-refresh");
  page.wait("#feed-status", "新条目 10");
  page.wait("#feeds[data-signals=\"30\"]");
  EXPECT_EQ(page.count("#feed-signals .fd-signal"), 30);
  // Each one listed once, the last as well as the first.
  std::vector<std::string> titles, expected;
  std::istringstream listed(page.text("#feed-signals .fd-signal-title"));
  for (std::string line; std::getline(listed, line);) titles.push_back(line);
  for (int i = 1; i <= 30; ++i) expected.push_back("Tide report " + std::to_string(i));
  std::ranges::sort(titles);
  std::ranges::sort(expected);
  EXPECT_EQ(titles, expected);
  // All read as coming from the feed by its title, those of the first fetch
  // (made before the subscription took the title) as well.
  const std::string sources = page.text("#feed-signals .fd-signal-meta");
  EXPECT_EQ(sources.find("feeds.example"), std::string::npos) << sources;
  EXPECT_NE(sources.find("Tide Tables"), std::string::npos) << sources;
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-06-thirty", 1440, 900));
  page.finish();
}

}  // namespace
}  // namespace ostrel::desktop::feeds
