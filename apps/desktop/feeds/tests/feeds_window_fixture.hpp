#pragma once
// Test support: the installed program in a real window under the virtual
// display, with nginx on loopback serving the feeds (the feed hosts pointed
// at it by the test connect-to setting), started by each test; its data,
// Home vault, feed store and page driver under the test's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::feeds::testing {

// The installed program with the loopback feed server, started by each test.
class FeedsWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::make_program_install(dir.path());
    ASSERT_TRUE(server.listening());
    std::filesystem::create_directories(driver);
    ASSERT_NE(x.display(), nullptr);
  }
  void start() {
    auto spawned = core::Child::spawn(desktop::testing::installed_driven_command(
        dir.path(), data, driver,
        {{"OSTREL_TEST_CONNECT_TO", "feeds.example:80:127.0.0.1:" + std::to_string(server.port)}}));
    ASSERT_TRUE(spawned) << spawned.error().message();
    program.emplace(std::move(*spawned));
  }
  void TearDown() override {
    if (!program) return;
    (void)program->kill();
    (void)program->wait();
  }

  extension::testing::TempDir dir;
  FeedServer server;
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path vault = dir.path() / "home" / "Documents" / "Ostrel";
  const std::filesystem::path store = data / "feed" / "feed.sqlite";
  const std::filesystem::path driver = dir.path() / "driver";
  const desktop::testing::PageOptions page_options{
      .wait_ms = 60000, .click_ms = 30000, .stop_after_failure = true};
  std::optional<core::Child> program;
  desktop::testing::XSession x;
};

}  // namespace ostrel::desktop::feeds::testing
