// The real program receives files to open three ways: on its own command
// line, from a second launch, and from the session bus (the system handing
// it files). Without a reader yet, each lands in the open-path inbox with
// its origin; the test sees the inbox through the file the test-command
// mode mirrors it into.
#include <gtest/gtest.h>

#include "apps/desktop/gui/tests/gui_program.hpp"

namespace {

using namespace ostrel::desktop::testing;

TEST(OpenRequests, ColdWarmAndBusOpensReachTheInboxWithTheirOrigins) {
  ProgramFolders folders;
  ::setenv("OSTREL_TEST_COMMANDS", "1", 1);
  const fs::path inbox = folders.data() / "test-open-path-inbox.json";

  auto running = ostrel::core::Child::spawn(
      desktop_command({"file:///docs/My%20Cold.pdf", "/docs/ignored.exe"}));
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_EQ(shell_stages(stages_after_first_frame(folders.data())),
            (std::vector<std::string>{"native_entry", "setup_enter", "owners_prepared",
                                      "first_current_shell_frame"}));

  auto second = desktop_command({"warm.md"});
  second.working_directory = folders.data().string();
  // The second process hands its arguments over and ends at once.
  EXPECT_TRUE(run_to_end(second).success());

  ostrel::core::Command bus;
  bus.program = "gdbus";
  bus.search_path = true;
  bus.args = {"call", "--session", "--dest", "com.ostrel.desktop", "--object-path",
              "/com/ostrel/desktop", "--method", "org.freedesktop.Application.Open",
              // Only local files count: a host's file is not ours to open
              // and must not turn into the local /docs/remote.pdf.
              "['file:///docs/opened.pdf', 'file:///docs/no-extension', 'file:///docs/tool.exe', "
              "'file://fileserver/docs/remote.pdf', 'https://example.com/docs/web.pdf', "
              "'/docs/plain.pdf']",
              "{}"};
  EXPECT_TRUE(run_to_end(bus).success());

  auto queued = wait_for_json(inbox, [](const Json& doc) { return doc.size() >= 3; });
  ASSERT_TRUE(queued);
  Json expected = Json::parse(R"([
    {"paths": ["/docs/My Cold.pdf"], "origin": "open-with-cold"},
    {"paths": ["WARM"], "origin": "open-with-warm"},
    {"paths": ["/docs/opened.pdf", "/docs/plain.pdf"], "origin": "open-with-macos"}])");
  expected[1]["paths"][0] = (folders.data() / "warm.md").string();
  EXPECT_EQ(*queued, expected);
  EXPECT_EQ(running->try_wait().value(), std::nullopt) << "the first instance kept running";

  // A child that already exited is fine: wait() reaps it either way.
  (void)running->kill();
  (void)running->wait();
  ::unsetenv("OSTREL_TEST_COMMANDS");
}

}  // namespace
