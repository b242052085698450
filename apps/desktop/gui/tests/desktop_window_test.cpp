// Starts the real ostrel-desktop in a window: the embedded UI loads from the
// asset table under its content security policy, its module script runs and
// reaches the native core through IPC, which records the first frame.
#include <gtest/gtest.h>
#include <algorithm>

#include "apps/desktop/gui/tests/gui_program.hpp"

namespace {

using namespace ostrel::desktop::testing;

TEST(DesktopWindow, StandInUiReportsItsFirstFrameThroughIpc) {
  ProgramFolders folders;
  auto child = ostrel::core::Child::spawn(desktop_command());
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto stages = stages_after_first_frame(folders.data());
  // A child that already exited is fine: wait() reaps it either way.
  (void)child->kill();
  (void)child->wait();
  EXPECT_EQ(shell_stages(stages),
            (std::vector<std::string>{"native_entry", "setup_enter", "distribution_resolved",
                                      "reader_store_open", "owners_prepared",
                                      "first_current_shell_frame"}));
  // The timings file is written only once the agent host is spawned, and the
  // launch begins inside setup, so the spawn is listed after setup_enter.
  const auto spawned = std::find(stages.begin(), stages.end(), "agent_process_spawned");
  ASSERT_NE(spawned, stages.end());
  EXPECT_GT(spawned - stages.begin(),
            std::find(stages.begin(), stages.end(), "setup_enter") - stages.begin());
}

}  // namespace
