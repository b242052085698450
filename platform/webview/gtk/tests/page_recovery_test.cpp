/*
 * Checks the address a stopped page is loaded from again, and the limit on how often that happens.
 * Times are passed in as plain milliseconds, so no test has to wait.
 */
#include "platform/webview/gtk/page_recovery.hpp"

#include <gtest/gtest.h>

namespace {

using ostrel::webview::gtk::PageRecovery;
using ostrel::webview::gtk::PageStop;
using ostrel::webview::gtk::recovery_uri;

TEST(PageRecovery, TheEntryIsLoadedAgainWithTheReason) {
  EXPECT_EQ(recovery_uri("ostrel://localhost/index.html", PageStop::crashed),
            "ostrel://localhost/index.html#recovered=crashed");
  // An earlier reason is replaced, not added to, so the address doesn't grow with each stop.
  EXPECT_EQ(recovery_uri("ostrel://localhost/index.html#recovered=crashed", PageStop::memory),
            "ostrel://localhost/index.html#recovered=memory");
}

TEST(PageRecovery, APageThatKeepsStoppingIsLeftDownUntilItHasBeenQuietAWhile) {
  PageRecovery recovery;
  EXPECT_TRUE(recovery.reload_after(PageStop::crashed, 0));
  EXPECT_TRUE(recovery.reload_after(PageStop::memory, 1'000));
  EXPECT_TRUE(recovery.reload_after(PageStop::crashed, 2'000));
  EXPECT_FALSE(recovery.reload_after(PageStop::crashed, 3'000));
  // The first stop left the window a minute on: one reload is free again.
  EXPECT_TRUE(recovery.reload_after(PageStop::crashed, PageRecovery::kWindowMs));
  EXPECT_FALSE(recovery.reload_after(PageStop::crashed, PageRecovery::kWindowMs + 1));
}

TEST(PageRecovery, AStopTheProgramAskedForIsNotReloaded) {
  PageRecovery recovery;
  EXPECT_FALSE(recovery.reload_after(PageStop::requested, 0));
  EXPECT_TRUE(recovery.reload_after(PageStop::crashed, 0));
}

}  // namespace
