/*
 * Checks that one application-data folder has one holder at a time, first through the lock itself
 * and then through whole headless programs. The first test acquires a folder twice within one
 * process; the second starts a rival program on a folder in use and compares its exit with the
 * replies of the program already there. Both finish by taking the folder again, once after the
 * holder is destroyed and once after it is killed.
 */
#include "apps/desktop/shell/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

using TempFolder = testing::TempDir;

TEST(InstanceLock, OneHolderPerFolderUntilItLetsGo) {
  TempFolder dir;
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first) << first.error();
  auto second = InstanceLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("already running"), std::string::npos) << second.error();
  EXPECT_NE(second.error().find(dir.path().string()), std::string::npos) << second.error();
  { InstanceLock dropped = std::move(*first); }
  // The lock was moved into an inner scope that has just closed, so its destructor freed the
  // folder although the moved-from first is still in scope.
  EXPECT_TRUE(InstanceLock::acquire(dir.path()));
  EXPECT_FALSE(InstanceLock::acquire(dir.path() / "missing"));
}

// Equal roots give equal data folders, which is what makes two programs collide; a different root
// shares nothing with them.
std::vector<core::EnvironmentVariable> environment_for(const fs::path& root) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", (root / "home").string()},
          {"OSTREL_APP_DATA_DIR", (root / "data").string()}};
}

// Two headless programs on one application-data folder: the second refuses
// with a sentence and answers nothing; the first goes on; once the first is
// killed outright the folder is free again.
TEST(InstanceLock, ASecondProgramOnTheSameDataFolderRefusesToStart) {
  TempFolder root;
  fs::create_directories(root.path() / "home");
  testing::LiveDriver first(environment_for(root.path()));
  ASSERT_TRUE(first.running());
  EXPECT_EQ(first.call(1, "no_such_command", Json::object())["error"],
            "Command no_such_command not found");

  core::Command second;
  second.program = OSTREL_DESKTOP_EXE;
  second.args = {"--headless"};
  second.environment = environment_for(root.path());
  second.stdin_mode = core::Stdio::pipe;
  second.stderr_mode = core::Stdio::pipe;
  auto refused = core::Child::spawn(second);
  ASSERT_TRUE(refused);
  auto out = refused->communicate(R"({"id":1,"command":"no_such_command","args":{}})"
                                  "\n",
                                  1 << 20);
  ASSERT_TRUE(out);
  // A request was waiting on its input, yet the program exits with 1 and leaves standard output
  // empty, so a client cannot mistake the refusal for a reply.
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->out, "");
  EXPECT_NE(out->err.find("another Ostrel program is already running"), std::string::npos)
      << out->err;

  EXPECT_EQ(first.call(2, "no_such_command", Json::object())["error"],
            "Command no_such_command not found");
  // Another folder is another program's.
  TempFolder other;
  fs::create_directories(other.path() / "home");
  testing::LiveDriver beside(environment_for(other.path()));
  EXPECT_EQ(beside.call(1, "no_such_command", Json::object())["error"],
            "Command no_such_command not found");
  EXPECT_TRUE(beside.finish());

  (void)first.child().kill(SIGKILL);
  (void)first.child().wait();
  // SIGKILL runs no destructors, so this start depends on the lock ending with its process. The
  // wait above makes sure that process is gone first.
  testing::LiveDriver next(environment_for(root.path()));
  EXPECT_EQ(next.call(1, "no_such_command", Json::object())["error"],
            "Command no_such_command not found");
  EXPECT_TRUE(next.finish());
}

}  // namespace
}  // namespace ostrel::desktop
