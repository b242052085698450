// Supervised runs of real programs, among them one that misbehaves in every
// way a child can: afterwards /proc must show nothing of the run.
#include "platform/core/child_runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/tests/process_census.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DescendantSampler;
using testing::ProcStat;

// Ignores SIGTERM; starts a grandchild that calls setsid and loses its
// parent at once, a grandchild that ignores SIGTERM and keeps forking, a
// zombie under a parent that never waits, and with "flood" a writer that
// never stops; then runs forever.
constexpr std::string_view kMisbehaving = R"sh(#!/bin/sh
trap '' TERM
( setsid sh -c 'trap "" TERM; exec sleep 600' & )
sh -c 'trap "" TERM; while :; do sleep 600 & wait; done' &
sh -c 'true & exec sleep 600' &
if [ "$1" = flood ]; then yes flood-flood-flood & fi
while :; do sleep 1; done
)sh";

class ChildRunner : public ::testing::Test {
 protected:
  ChildRunner() {
    dir_ = fs::temp_directory_path() / ("child-runner-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    script_ = (dir_ / "misbehaving.sh").string();
    std::ofstream(script_) << kMisbehaving;
    fs::permissions(script_, fs::perms::owner_all);
  }
  ~ChildRunner() override { fs::remove_all(dir_); }

  SupervisedCommand misbehaving(const std::string& mode) const {
    SupervisedCommand command;
    command.program = script_;
    command.args = {mode};
    command.environment = {{"PATH", "/usr/bin:/bin"}};
    command.output_limit = 4096;
    return command;
  }

  // Nothing seen below us is still there (not even as a zombie), nothing is
  // below us now, and our descriptors are back to where they were.
  static void expect_nothing_left(const std::vector<ProcStat>& seen, std::size_t descriptors) {
    for (const auto& stat : seen)
      EXPECT_FALSE(testing::still_there(stat)) << stat.pid << " " << stat.name << " survived";
    EXPECT_TRUE(testing::descendants_of(::getpid()).empty());
    EXPECT_EQ(testing::open_descriptors(), descriptors);
  }

  fs::path dir_;
  std::string script_;
};

// The runner's own bounds for its cleanup, raised so that only a sweep that
// hangs reaches them; a sweep that finishes returns at once.
Supervision generous() {
  Supervision supervision;
  supervision.cleanup_wait = 60s;
  return supervision;
}

// Whether the misbehaving script's whole set-up has been seen: a process
// in a session of its own, a zombie, and at least six processes.
bool whole_set_up(const std::vector<ProcStat>& seen) {
  std::optional<ProcStat> shepherd;
  for (const auto& stat : seen)
    if (stat.parent == ::getpid()) shepherd = stat;
  if (!shepherd) return false;
  bool left_session = false;
  bool zombie = false;
  for (const auto& stat : seen) {
    left_session = left_session || (stat.session == stat.pid && stat.pid != shepherd->pid);
    zombie = zombie || stat.state == 'Z';
  }
  return left_session && zombie && seen.size() >= 6;
}

TEST_F(ChildRunner, MisbehavingChildPastItsDeadlineLeavesNothingBehind) {
  const auto descriptors = testing::open_descriptors();
  DescendantSampler sampler;
  Supervision supervision = generous();
  supervision.tick = 50ms;
  // The deadline falls once the whole set-up is there, however long the
  // script takes to make it; the minute only stops a script that never does.
  supervision.deadline = std::chrono::steady_clock::now() + 60s;
  supervision.on_tick = [&](bool) -> std::optional<std::string> {
    if (whole_set_up(sampler.seen())) supervision.deadline = std::chrono::steady_clock::now();
    return std::nullopt;
  };
  supervision.term_grace = 200ms;
  auto report = run_supervised(misbehaving("quiet"), supervision);
  sampler.stop();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->stop, RunStop::deadline);
  EXPECT_TRUE(report->cleanup_confirmed);

  const auto seen = sampler.seen();
  const pid_t self = ::getpid();
  std::optional<ProcStat> shepherd;
  for (const auto& stat : seen)
    if (stat.parent == self) shepherd = stat;
  ASSERT_TRUE(shepherd);
  bool left_session = false;
  bool zombie = false;
  for (const auto& stat : seen) {
    left_session = left_session || (stat.session == stat.pid && stat.pid != shepherd->pid);
    zombie = zombie || stat.state == 'Z';
  }
  EXPECT_TRUE(left_session) << "the run never had a process in a session of its own";
  EXPECT_TRUE(zombie) << "the run never had a zombie";
  EXPECT_GE(seen.size(), 6u);
  expect_nothing_left(seen, descriptors);
}

TEST_F(ChildRunner, FloodIsCutAtTheLimitPlusOneByteAndLeavesNothingBehind) {
  const auto descriptors = testing::open_descriptors();
  DescendantSampler sampler;
  Supervision supervision = generous();
  supervision.tick = 50ms;
  supervision.deadline = std::chrono::steady_clock::now() + 60s;
  auto report = run_supervised(misbehaving("flood"), supervision);
  sampler.stop();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->stop, RunStop::answered);
  ASSERT_TRUE(report->output);
  EXPECT_EQ(report->output->size(), 4097u);
  EXPECT_TRUE(report->output_over);
  EXPECT_TRUE(report->cleanup_confirmed);
  expect_nothing_left(sampler.seen(), descriptors);
}

TEST_F(ChildRunner, TickCanStopTheRunBeforeItsDeadline) {
  const auto descriptors = testing::open_descriptors();
  SupervisedCommand command;
  command.program = "/bin/sleep";
  command.args = {"600"};
  Supervision supervision = generous();
  supervision.tick = 20ms;
  supervision.deadline = std::chrono::steady_clock::now() + 60s;
  int ticks = 0;
  bool saw_deadline = false;
  supervision.on_tick = [&](bool deadline_passed) -> std::optional<std::string> {
    saw_deadline = saw_deadline || deadline_passed;
    if (++ticks == 3) return std::string("halt");
    return std::nullopt;
  };
  auto report = run_supervised(command, supervision);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->stop, RunStop::stopped);
  EXPECT_EQ(report->reason, "halt");
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(saw_deadline);
  EXPECT_TRUE(report->cleanup_confirmed);
  expect_nothing_left({}, descriptors);
}

TEST_F(ChildRunner, OutputUpToTheLimitIsWholeAndOneByteMoreIsOver) {
  const std::string input(5000, 'x');
  struct Case {
    std::size_t limit;
    std::size_t read;
    bool over;
  };
  for (const Case& c : {Case{5000, 5000, false}, Case{4999, 5000, true}, Case{8000, 5000, false}}) {
    SupervisedCommand command;
    command.program = "/bin/cat";
    command.input = input;
    command.output_limit = c.limit;
    auto report = run_supervised(command, generous());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->stop, RunStop::answered);
    ASSERT_TRUE(report->output);
    EXPECT_EQ(report->output->size(), c.read) << c.limit;
    EXPECT_EQ(*report->output, input.substr(0, c.read));
    EXPECT_EQ(report->output_over, c.over) << c.limit;
    EXPECT_FALSE(report->write_failed);
    EXPECT_TRUE(report->cleanup_confirmed);
  }
}

TEST_F(ChildRunner, EnvironmentIsExactlyTheGivenOneAndStderrIsCapturedWhenAsked) {
  SupervisedCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo \"$MARK:${HOME:-none}\"; echo oops >&2"};
  command.environment = {{"PATH", "/usr/bin:/bin"}, {"MARK", "m1"}};
  command.output_limit = 100;
  command.error_limit = 100;
  auto report = run_supervised(command, generous());
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->output);
  EXPECT_EQ(*report->output, "m1:none\n");
  EXPECT_EQ(report->errors, "oops\n");
}

TEST_F(ChildRunner, InputTheChildNeverReadsIsAFailedWrite) {
  SupervisedCommand command;
  command.program = "/bin/true";
  command.input = std::string(4 << 20, 'y');
  command.output_limit = 10;
  auto report = run_supervised(command, generous());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->stop, RunStop::answered);
  EXPECT_TRUE(report->write_failed);
  EXPECT_TRUE(report->cleanup_confirmed);
}

TEST_F(ChildRunner, ProgramsThatCannotStartAreErrorsAndLeakNothing) {
  const auto descriptors = testing::open_descriptors();
  SupervisedCommand missing;
  missing.program = (dir_ / "absent").string();
  auto report = run_supervised(missing, generous());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), std::errc::no_such_file_or_directory);
  SupervisedCommand relative;
  relative.program = "sleep";
  ASSERT_FALSE(run_supervised(relative, generous()));
  EXPECT_EQ(run_supervised(relative, generous()).error(), std::errc::invalid_argument);
  expect_nothing_left({}, descriptors);
}

}  // namespace
}  // namespace ostrel::core
