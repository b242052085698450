#pragma once
// Test support: the installed program in a real window under the virtual
// display, with nginx on loopback serving the feeds (the feed hosts pointed
// at it by the test connect-to setting), started by each test; its data,
// Home vault, feed store and page driver under the test's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/installed_window.hpp"

namespace ostrel::desktop::feeds::testing {

// The installed program with the loopback feed server, started by each test.
class FeedsWindowFixture : public desktop::testing::InstalledWindowTest {
 protected:
  void SetUp() override {
    InstalledWindowTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.listening());
  }
  void start() {
    InstalledWindowTest::start(
        {{"OSTREL_TEST_CONNECT_TO", "feeds.example:80:127.0.0.1:" + std::to_string(server.port)}});
  }

  FeedServer server;
  const std::filesystem::path vault = dir.path() / "home" / "Documents" / "Ostrel";
  const std::filesystem::path store = data / "feed" / "feed.sqlite";
  const desktop::testing::PageOptions page_options{
      .wait_ms = 60000, .click_ms = 30000, .stop_after_failure = true};
};

}  // namespace ostrel::desktop::feeds::testing
