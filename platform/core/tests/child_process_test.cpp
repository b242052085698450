#include "platform/core/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

ChildOutput run(Command c, std::string_view input = {}) {
  if (!input.empty()) c.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(c);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  if (!child) return {};
  auto out = child->communicate(input, 16 << 20);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : ChildOutput{};
}

// The pids of this process's children that are not yet reaped.
std::set<pid_t> unreaped_children() {
  std::set<pid_t> out;
  pid_t self = getpid();
  DIR* dir = opendir("/proc");
  while (dirent* entry = readdir(dir)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.insert(pid);
  }
  closedir(dir);
  return out;
}

// Gone, or dead and waiting for its (new) parent to reap it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ChildProcess, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}},
      {"exit 3", {.code = 3}},
      {"exit 255", {.code = 255}},
      {"kill -TERM $$", {.signal = SIGTERM}},
      {"kill -KILL $$", {.signal = SIGKILL}},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_EQ(status->success(), c.status.code == 0);
    // Waiting again gives the same status.
    EXPECT_EQ(*child->wait(), c.status);
  }
}

TEST(ChildProcess, StdinStdoutRoundTripAndStderr) {
  std::string input;
  for (int i = 0; i < 200'000; ++i) input += static_cast<char>('a' + i % 26);
  Command cat;
  cat.program = "/bin/cat";
  auto out = run(cat, input);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, input);

  Command both = shell("echo out; echo err >&2; exit 4");
  both.stderr_mode = Stdio::pipe;
  auto split = run(both);
  EXPECT_EQ(split.out, "out\n");
  EXPECT_EQ(split.err, "err\n");
  EXPECT_EQ(split.status.code, 4);

  // The pipe helpers by hand.
  cat.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(cat);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->stdin_pipe().write_all("line one\n").has_value());
  child->stdin_pipe().close();
  EXPECT_EQ(*child->stdout_pipe().wait_readable(60s), true);
  EXPECT_EQ(*child->stdout_pipe().read_to_end(1024), "line one\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcess, OutputLimitIsAnError) {
  auto child = Child::spawn(shell("head -c 100000 /dev/zero"));
  ASSERT_TRUE(child.has_value());
  auto out = child->communicate({}, 1000);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), std::errc::file_too_large);
}

TEST(ChildProcess, EnvironmentAndWorkingDirectory) {
  Command env;
  env.program = "/usr/bin/env";
  env.environment = std::vector<EnvironmentVariable>{{"ONLY", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(run(env).out, "ONLY=1\nEMPTY=\n");

  env.environment.reset();
  EXPECT_NE(run(env).out.find("PATH="), std::string::npos);

  Command pwd;
  pwd.program = "/bin/pwd";
  pwd.working_directory = "/tmp";
  EXPECT_EQ(run(pwd).out, "/tmp\n");

  pwd.working_directory = "/nonexistent-directory-for-test";
  auto bad = Child::spawn(pwd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, SpawnFailuresAreValues) {
  Command missing;
  missing.program = "/nonexistent/program";
  auto r = Child::spawn(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);

  // A bare name is not looked up unless asked.
  Command bare = shell("exit 7");
  bare.program = "sh";
  EXPECT_EQ(Child::spawn(bare).error(), std::errc::no_such_file_or_directory);
  bare.search_path = true;
  EXPECT_EQ(run(bare).status.code, 7);

  Command nul = shell(std::string("echo a\0b", 8));
  EXPECT_EQ(Child::spawn(nul).error(), std::errc::invalid_argument);
  Command bad_env;
  bad_env.program = "/usr/bin/env";
  bad_env.environment = std::vector<EnvironmentVariable>{{"A=B", "1"}};
  EXPECT_EQ(Child::spawn(bad_env).error(), std::errc::invalid_argument);
  EXPECT_TRUE(unreaped_children().empty());
}

TEST(ChildProcess, NoDescriptorLeaksIntoTheChild) {
  // A descriptor without close-on-exec, at a high number.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(dup2(leaky, 57), 57);
  Command ls;
  ls.program = "/bin/ls";
  ls.args = {"/proc/self/fd"};
  ls.stdin_mode = Stdio::pipe;
  ls.stderr_mode = Stdio::null;
  auto out = run(ls);
  close(57);
  close(leaky);
  // 0-2 and the descriptor ls opens on the directory itself.
  EXPECT_EQ(out.out, "0\n1\n2\n3\n");
}

TEST(ChildProcess, SignalDispositionsAreResetForTheChild) {
  ignore_sigpipe();
  Command grep;
  grep.program = "/bin/grep";
  grep.args = {"^SigIgn", "/proc/self/status"};
  std::string line = run(grep).out;
  ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
  std::uint64_t ignored = std::stoull(line.substr(8), nullptr, 16);
  // No standard signal (SIGPIPE among them) stays ignored. glibc marks its
  // two internal real-time signals ignored in spawned children.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << line;
}

TEST(ChildProcess, BrokenPipeIsAValue) {
  Command t;
  t.program = "/bin/true";
  t.stdin_mode = Stdio::pipe;
  std::string big(1 << 20, 'x');
  // In a fresh process with SIGPIPE at its default: spawning alone must
  // keep a write to the exited child from killing the writer.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        auto child = Child::spawn(t);
        if (!child || !child->wait()) std::_Exit(2);
        auto written = child->stdin_pipe().write_all(big);
        std::_Exit(!written && written.error() == std::errc::broken_pipe ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // communicate drops input the child does not read.
  auto again = Child::spawn(t);
  ASSERT_TRUE(again.has_value());
  auto out = again->communicate(big, 1024);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success());
}

TEST(ChildProcess, TryWaitWaitForAndKill) {
  // Runs until its input ends, however slowly this machine gets to the checks.
  Command reader = shell("read line; exit 0");
  reader.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(reader);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->try_wait()->has_value());
  EXPECT_FALSE(child->wait_for(10ms)->has_value());
  child->stdin_pipe().close();
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->success());
  // Once reaped, kill does nothing (the pid may belong to someone else now).
  EXPECT_TRUE(child->kill().has_value());

  auto sleeper = Child::spawn(shell("exec sleep 300"));
  ASSERT_TRUE(sleeper.has_value());
  // A kill from another thread ends a blocked wait.
  std::thread killer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sleeper->kill(SIGTERM).has_value());
  });
  auto ended = sleeper->wait();
  killer.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
}

TEST(ChildProcess, GroupKillReachesGrandchildren) {
  Command c = shell("sleep 300 & echo $!; wait");
  c.new_process_group = true;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->process_group(), child->pid());
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  std::string line;
  char ch = 0;
  std::span<std::uint8_t> one(reinterpret_cast<std::uint8_t*>(&ch), 1);
  while (*child->stdout_pipe().read_some(one) == 1 && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(getpgid(grandchild), child->pid());

  // Killing the leader alone leaves the grandchild running.
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(process_ended(grandchild));

  // The group kill still reaches it after the leader is gone.
  ASSERT_TRUE(child->kill_group(SIGKILL).has_value());
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
  EXPECT_TRUE(child->kill_group().has_value());  // empty group: no error

  auto no_group = Child::spawn(shell("exit 0"));
  ASSERT_TRUE(no_group.has_value());
  EXPECT_FALSE(no_group->process_group().has_value());
  EXPECT_EQ(no_group->kill_group().error(), std::errc::invalid_argument);
}

TEST(ChildProcess, DroppedChildrenAreKilledAndReaped) {
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    Command c = shell("sleep 300 & echo $!; wait");
    c.new_process_group = true;
    auto child = Child::spawn(c);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    std::string line;
    char ch = 0;
    std::span<std::uint8_t> one(reinterpret_cast<std::uint8_t*>(&ch), 1);
    while (*child->stdout_pipe().read_some(one) == 1 && ch != '\n') line += ch;
    grandchild = std::stoi(line);
  }
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));

  // Moving a child over another drops (kills and reaps) the old one.
  auto a = Child::spawn(shell("exec sleep 300"));
  auto b = Child::spawn(shell("exit 0"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  pid_t old = a->pid();
  *a = std::move(*b);
  EXPECT_EQ(waitpid(old, nullptr, WNOHANG), -1);
  EXPECT_TRUE(a->wait()->success());
}

// Spawns `c` in a forked process that then exits without touching the
// child; the child's pid, or -1.
pid_t orphan_of_dead_parent(Command c) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t parent = fork();
  if (parent == 0) {
    auto child = Child::spawn(c);
    pid_t pid = child ? child->pid() : -1;
    (void)!write(p[1], &pid, sizeof pid);
    _exit(0);  // no destructor: the Child is left to its fate
  }
  close(p[1]);
  pid_t pid = -1;
  if (parent < 0 || read(p[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  close(p[0]);
  if (parent > 0) waitpid(parent, nullptr, 0);
  return pid;
}

TEST(ChildProcess, DieWithParentEndsTheChildWhenItsParentIsGone) {
  Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"300"};
  sleeper.stdout_mode = Stdio::null;
  sleeper.new_process_group = true;  // out of reach of any group kill
  sleeper.die_with_parent = true;
  pid_t orphan = orphan_of_dead_parent(sleeper);
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(eventually([&] { return process_ended(orphan); }));
  if (!process_ended(orphan)) ::kill(orphan, SIGKILL);

  // The fork path keeps everything else of a spawn: pipes, group, working
  // directory, environment, reset dispositions, failures as values.
  Command c = shell("cat; pwd; echo \"$X\"; trap");
  c.die_with_parent = true;
  c.new_process_group = true;
  c.working_directory = "/usr";
  c.environment = std::vector<EnvironmentVariable>{{"X", "x1"}};
  c.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  auto out = child->communicate("in\n", 1 << 20);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "in\n/usr\nx1\n");
  EXPECT_TRUE(out->status.success());
  Command missing;
  missing.program = "/nonexistent/program";
  missing.die_with_parent = true;
  EXPECT_EQ(Child::spawn(missing).error(), std::errc::no_such_file_or_directory);
  missing.program = "/bin/true";
  missing.working_directory = "/nonexistent";
  EXPECT_EQ(Child::spawn(missing).error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(unreaped_children().empty());
}

// In a forked process with a second thread: the thread spawns `c` (which
// must echo one line, then keep running) and ends; once that thread is gone
// the process checks the child still answers, reports its pid, and is
// killed outright. The child's pid (negative when it did not answer).
pid_t child_of_killed_parent(const Command& c) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 0;
  pid_t parent = fork();
  if (parent == 0) {
    std::optional<Child> child;
    pid_t tid = 0;
    std::thread([&] {
      tid = gettid();
      auto spawned = Child::spawn(c);
      if (spawned) child.emplace(std::move(*spawned));
    }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    while (access(task.c_str(), F_OK) == 0) std::this_thread::sleep_for(1ms);
    pid_t pid = 0;
    if (child) {
      pid = child->pid();
      std::uint8_t byte = 0;
      if (!child->stdin_pipe().write_all(std::string_view("x\n")) ||
          child->stdout_pipe().read_some(std::span(&byte, 1)).value_or(0) != 1 || byte != 'x') {
        pid = -pid;
      }
    }
    (void)!write(p[1], &pid, sizeof pid);
    for (;;) pause();
  }
  close(p[1]);
  pid_t pid = 0;
  if (parent < 0 || read(p[0], &pid, sizeof pid) != sizeof pid) pid = 0;
  close(p[0]);
  if (parent > 0) {
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
  }
  return pid;
}

TEST(ChildProcess, EveryChildOutlivesTheThreadThatSpawnedItButNotAKilledProcess) {
  // Its own group, so no group kill reaches it: only the tie does.
  Command c = shell("read line; echo \"$line\"; exec sleep 300");
  c.stdin_mode = Stdio::pipe;
  c.new_process_group = true;
  pid_t pid = child_of_killed_parent(c);
  ASSERT_NE(pid, 0);
  EXPECT_GT(pid, 0) << "the child ended with the thread that spawned it";
  pid = std::abs(pid);
  EXPECT_TRUE(eventually([&] { return process_ended(pid); })) << "the child outlived kill -9";
  if (!process_ended(pid)) ::kill(pid, SIGKILL);
}

TEST(ChildProcess, NoZombiesAfterManySpawns) {
  Command t;
  t.program = "/bin/true";
  t.stdout_mode = Stdio::null;
  for (int i = 0; i < 150; ++i) {
    auto child = Child::spawn(t);
    ASSERT_TRUE(child.has_value());
    if (i % 2 == 0) {
      EXPECT_TRUE(child->wait()->success());
    }  // the others are dropped running or exited
  }
  EXPECT_TRUE(unreaped_children().empty());
}

}  // namespace
}  // namespace ostrel::core
