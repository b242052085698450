// The feed workspace's management in the real program and a real window,
// each change read back from the store with sqlite3: a feed moved to a new
// folder (from its settings and by dragging), paused (refresh all leaves
// it), refreshed alone (the other feed not asked) and unsubscribed (its
// items gone from every list); an item deleted while read and another
// picked and deleted; the screen closed and opened twenty times (each
// closing ends its view session); five items sorted in one batch; a duplicate
// group shown and resolved by keeping one; a capture that failed retried
// into the vault once; an article sent to 随手记; the statistics; and the
// unread count right after each step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/feeds/tests/feeds_window_fixture.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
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

std::string items_of(const std::string& prefix, const std::string& title, int count) {
  std::string items;
  for (int i = count; i >= 1; --i)
    items += testing::item(prefix + std::to_string(i), title + " " + std::to_string(i),
                           "http://feeds.example/" + prefix + std::to_string(i) + ".html",
                           "Item " + std::to_string(i) + ".");
  return items;
}

class FeedsManage : public testing::FeedsWindowFixture {
 protected:
  std::string sql(const std::string& statement) const {
    auto done = testing::sqlite(store, statement);
    EXPECT_EQ(done.code, 0) << statement;
    if (!done.out.empty() && done.out.back() == '\n') done.out.pop_back();
    return done.out;
  }
  std::string subscription(const std::string& title) const {
    return sql("SELECT id FROM subscriptions WHERE title='" + title + "'");
  }
  // The count the page shows, once it shows `n`, and the store's: unread
  // items, one per duplicate group.
  void unread_is(desktop::testing::PageDriver& page, int n) {
    const std::string count = std::to_string(n);
    page.wait("#feeds[data-unread=\"" + count +
              "\"] .fd-sub[data-subscription-id=\"\"] .fd-count[data-unread=\"" + count + "\"]");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM signals s WHERE s.status='unseen' AND NOT EXISTS("
                  "SELECT 1 FROM dedup_members m WHERE m.signal_id=s.id AND "
                  "m.canonical_signal_id!=s.id)"),
              std::to_string(n));
  }
  void subscribe(desktop::testing::PageDriver& page, const std::string& file,
                 const std::string& title) {
    page.fill("#feed-url", "http://feeds.example/" + file);
    page.click("#feed-subscribe");
    page.wait("#feed-status", "已订阅“" + title + "”");
  }
  // The program started and the feed screen opened in a window of 1440×900.
  void open_feeds(desktop::testing::PageDriver& page) {
    desktop::testing::confirm_home(page);
    desktop::testing::fit_window(x, page, program->pid(), 1440, 900);
    page.click("#open-feeds");
  }
  void settings(desktop::testing::PageDriver& page, const std::string& id) {
    page.click(".fd-sub-row[data-subscription-id=\"" + id + "\"] .fd-sub-more");
    page.wait("#feed-detail-dialog");
  }
};

TEST_F(FeedsManage, AFeedIsMovedPausedRefreshedAloneAndUnsubscribed) {
  std::ofstream(server.www() / "coast.xml")
      << testing::rss("The Coastal Courier", items_of("c-", "Coast report", 3));
  start();
  desktop::testing::PageDriver page(driver, page_options);
  open_feeds(page);
  subscribe(page, "news.xml", "Morning News");
  unread_is(page, 2);
  subscribe(page, "coast.xml", "The Coastal Courier");
  unread_is(page, 5);
  const std::string news = subscription("Morning News"),
                    coast = subscription("The Coastal Courier");
  page.wait(".fd-sub-row[data-subscription-id=\"" + coast + "\"] .fd-count", "3");

  // Moved to a new folder from its settings, then the other dragged before it.
  settings(page, coast);
  page.ok({{"action", "choose"}, {"selector", "#feed-move-folder"}, {"value", ""}});
  page.fill("#feed-move-new", "海边");
  page.click("#feed-move");
  page.wait(".fd-folder[data-folder=\"海边\"]");
  page.wait("#feed-status", "已把“The Coastal Courier”移到“海边”");
  EXPECT_EQ(sql("SELECT folder FROM subscriptions WHERE id='" + coast + "'"), "海边");
  page.ok({{"action", "drag-to"},
           {"selector", ".fd-sub-row[data-subscription-id=\"" + news + "\"]"},
           {"target", ".fd-sub-row[data-subscription-id=\"" + coast + "\"]"}});
  page.wait("#feed-status", "已把“Morning News”移到“海边”");
  EXPECT_EQ(sql("SELECT id||' '||folder||' '||sort_key FROM subscriptions ORDER BY sort_key"),
            news + " 海边 1024\n" + coast + " 海边 2048");
  page.wait(".fd-sub-row[data-subscription-id=\"" + news +
            "\"] + .fd-sub-row[data-subscription-id=\"" + coast + "\"]");
  unread_is(page, 5);

  // Paused: refreshing all leaves it alone, though its feed has a new item.
  settings(page, coast);
  page.click("#feed-pause");
  page.wait(".fd-sub-row.paused[data-subscription-id=\"" + coast + "\"]");
  EXPECT_EQ(sql("SELECT paused FROM subscriptions WHERE id='" + coast + "'"), "1");
  std::ofstream(server.www() / "coast.xml", std::ios::trunc)
      << testing::rss("The Coastal Courier", items_of("c-", "Coast report", 4));
  auto asked = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& line : server.log()) n += line.find(path) != std::string::npos;
    return n;
  };
  const std::size_t coast_asked = asked("/coast.xml");
  page.click("#feed-refresh");
  page.wait("#feed-status", "刷新了 1 个订阅，新条目 0");
  EXPECT_EQ(asked("/coast.xml"), coast_asked);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM signals WHERE source_id='" + coast + "'"), "3");
  unread_is(page, 5);

  // Resumed and refreshed alone: only its feed is asked.
  settings(page, coast);
  page.wait("#feed-pause", "恢复更新");
  page.click("#feed-pause");
  page.wait(".fd-sub-row:not(.paused)[data-subscription-id=\"" + coast + "\"]");
  EXPECT_EQ(sql("SELECT paused FROM subscriptions WHERE id='" + coast + "'"), "0");
  const std::size_t news_asked = asked("/news.xml");
  settings(page, coast);
  page.click("#feed-refresh-one");
  page.wait("#feed-status", "“The Coastal Courier”已刷新：新条目 1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM signals WHERE source_id='" + coast + "'"), "4");
  EXPECT_EQ(asked("/news.xml"), news_asked);
  unread_is(page, 6);
  page.wait(".fd-sub-row[data-subscription-id=\"" + coast + "\"] .fd-count", "4");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-manage-01-folders", 1440, 900));

  // Unsubscribed after the confirmation: its items leave every list.
  settings(page, coast);
  page.click("#feed-unsubscribe");
  page.click(".backdrop .dialog .btn-danger");
  page.wait("#feeds[data-subscriptions=\"1\"]");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM subscriptions"), "1");
  EXPECT_EQ(sql("SELECT DISTINCT status FROM signals WHERE source_id='" + coast + "'"), "expired");
  unread_is(page, 2);
  for (const char* view : {"unread", "later", "saved", "all", "read"}) {
    page.click(std::string(".fd-view[data-view=\"") + view + "\"]");
    page.wait(std::string(".fd-view.active[data-view=\"") + view + "\"]");
    page.settle();
    EXPECT_EQ(page.text("#feed-signals").find("Coast report"), std::string::npos) << view;
  }

  // The open article deleted, then the last one picked and deleted: gone
  // from the store.
  page.click(".fd-view[data-view=\"unread\"]");
  page.click(".fd-signal[data-status=\"unseen\"] .fd-signal-title");
  page.wait("#feed-article iframe");
  unread_is(page, 1);
  page.click("#feed-delete");
  page.click(".backdrop .dialog .btn-danger");
  page.wait("#feed-status", "已删除 1 条");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM signals WHERE source_id='" + news + "'"), "1");
  unread_is(page, 1);
  page.click(".fd-signal .fd-pick");
  page.click("#feed-batch .fd-batch-action[data-action=\"delete\"]");
  page.click(".backdrop .dialog .btn-danger");
  unread_is(page, 0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM signals WHERE source_id='" + news + "'"), "0");

  // Closed and opened again more often than the core keeps view sessions:
  // each closing ends its session, so every opening gets one.
  for (int round = 0; round < 20; ++round) {
    page.click("#feed-close");
    page.wait("#feeds[hidden]");
    page.click("#open-feeds");
    page.wait("#feeds:not([hidden])[data-subscriptions=\"1\"]");
  }
  page.settle();
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

TEST_F(FeedsManage, ABatchADuplicateGroupAFailedCaptureRetriedAndAQuickNote) {
  std::ofstream(server.www() / "tides.xml")
      << testing::rss("Tide Tables", items_of("t-", "Tide report", 5));
  // The same story as the news feed's first, from another feed.
  std::ofstream(server.www() / "mirror.xml")
      << testing::rss("Harbour Mirror", testing::item("m-1", "First light, again",
                                                      "https://example.org/1", "Mirrored."));
  start();
  desktop::testing::PageDriver page(driver, page_options);
  open_feeds(page);
  subscribe(page, "tides.xml", "Tide Tables");
  unread_is(page, 5);

  // Five picked and sent to 稍后读 in one batch.
  page.click(".fd-signal .fd-pick");
  page.click("#feed-pick-all");
  page.wait("#feed-batch[data-picked=\"5\"]");
  page.click("#feed-batch .fd-batch-action[data-action=\"later\"]");
  page.wait("#feed-status", "已把 5 条标为稍后读");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM signals WHERE status='later'"), "5");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM triage_decisions WHERE action='later' AND is_active=1"), "5");
  unread_is(page, 0);

  // Two feeds carrying one story: one group, resolved by keeping the mirror's.
  subscribe(page, "news.xml", "Morning News");
  subscribe(page, "mirror.xml", "Harbour Mirror");
  const std::string mirror = sql("SELECT id FROM signals WHERE guid='m-1'");
  const std::string first = sql("SELECT id FROM signals WHERE guid='n-1'");
  ASSERT_EQ(sql("SELECT COUNT(DISTINCT duplicate_group) FROM signals WHERE id IN ('" + mirror +
                "','" + first + "')"),
            "1");
  unread_is(page, 2);
  page.click("#feed-open-dups");
  page.wait("#feed-duplicates[data-groups=\"1\"] .fd-dup-member[data-signal-id=\"" + mirror +
            "\"]");
  EXPECT_EQ(page.count("#feed-duplicates .fd-dup-member"), 2);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-manage-02-duplicates", 1440, 900));
  page.click(".fd-dup-member[data-signal-id=\"" + mirror + "\"] .fd-dup-keep");
  page.wait("#feed-duplicates[data-groups=\"0\"]");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM signals WHERE id='" + first + "'"), "0");
  EXPECT_EQ(sql("SELECT status||' '||IFNULL(duplicate_group,'none') FROM signals WHERE id='" +
                mirror + "'"),
            "unseen none");
  page.click("#feed-dup-dialog .dialog-buttons .btn");
  unread_is(page, 2);
  // The one kept is no duplicate any more.
  page.click(".fd-view[data-view=\"all\"]");
  page.wait(".fd-view.active[data-view=\"all\"]");
  page.wait(".fd-signal[data-signal-id=\"" + mirror + "\"]");
  EXPECT_EQ(page.count(".fd-signal[data-signal-id=\"" + mirror + "\"] .fd-dup-badge"), 0);

  // A capture whose publication fails: listed as not finished, retried once.
  const fs::path stop = data / "feed" / "test-capture-stop";
  page.click(".fd-view[data-view=\"unread\"]");
  page.click(".fd-signal[data-signal-id=\"" + mirror + "\"] .fd-signal-title");
  page.wait("#feed-article[data-signal-id=\"" + mirror + "\"] iframe");
  unread_is(page, 1);
  std::ofstream(stop) << "before-publish\n";
  page.click("#feed-capture");
  page.wait("#feed-capture-dialog #feed-capture-vault option");
  page.click("#feed-capture-dialog .btn-primary");
  EXPECT_TRUE(desktop::testing::eventually([&] { return !fs::exists(stop); }));
  std::ofstream(stop) << "release\n";
  page.wait(".toast", "没能存入知识库");
  EXPECT_EQ(sql("SELECT status FROM capture_receipts WHERE signal_id='" + mirror + "'"),
            "failed_recoverable");
  EXPECT_FALSE(fs::exists(vault / "Inbox" / "Feed"));
  page.click("#feed-open-captures");
  page.click(".fd-capture-row[data-status=\"failed_recoverable\"] .fd-capture-retry");
  page.wait(".fd-capture-row[data-status=\"completed\"]", "已存入“Ostrel”");
  EXPECT_EQ(sql("SELECT status FROM capture_receipts WHERE signal_id='" + mirror + "'"),
            "completed");
  std::vector<fs::path> notes;
  for (const auto& e : fs::directory_iterator(vault / "Inbox" / "Feed")) notes.push_back(e.path());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(desktop::testing::read_file(notes[0]).find("First light, again"), std::string::npos);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-manage-03-captures", 1440, 900));
  page.click("#feed-captures-dialog .dialog-buttons .btn");
  unread_is(page, 1);

  // Sent to 随手记 in the vault: title, summary and the link back.
  page.click("#feed-quick-note");
  page.wait("#feed-status", "已记到“Ostrel”的随手记");
  const Json rel = page.attr("#feed-article", "data-quick-note");
  ASSERT_TRUE(rel.is_string());
  const std::string note = desktop::testing::read_file(vault / rel.get<std::string>());
  EXPECT_EQ(note,
            "First light, again\n\nMirrored.\n\n——来自订阅“Harbour Mirror”，[原文](https://"
            "example.org/1)\n");
  unread_is(page, 1);

  // The statistics say what the store holds.
  page.click("#feed-open-stats");
  page.wait("#feed-stats-today",
            "处理了 " +
                sql("SELECT COUNT(*) FROM triage_decisions WHERE is_active=1 AND "
                    "date(created_at,'localtime')=date('now','localtime')") +
                " 条");
  page.wait("#feed-stats-dedup", "共 " + sql("SELECT COUNT(*) FROM signals") + " 条");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "feeds-manage-04-statistics", 1440, 900));
  page.finish();
}

}  // namespace
}  // namespace ostrel::desktop::feeds
