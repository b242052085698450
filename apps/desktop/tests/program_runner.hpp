#pragma once
// Runs the real ostrel-desktop as a child process: input on stdin, the
// output lines parsed as JSON. The inherited environment loses OSTREL_*,
// HOME and XDG_* so every run sees only the folders the test gives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/json.hpp"

extern char** environ;

namespace ostrel::desktop::testing {

using core::Json;

inline std::vector<Json> parse_lines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream stream(out);
  std::string line;
  while (std::getline(stream, line)) {
    auto parsed = core::parse_json(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) lines.push_back(*parsed);
  }
  return lines;
}

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline ChildResult run_program(const std::vector<std::string>& args, const std::string& input,
                               const std::vector<std::string>& extra_env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The child gets its data and home folders from the test only.
    if (entry.starts_with("OSTREL_") || entry.starts_with("HOME=") || entry.starts_with("XDG_"))
      continue;
    env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = args;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildResult result;
  EXPECT_EQ(spawned, 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
  });
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  };
  std::thread err_reader([&] { drain(err_pipe[0], result.err); });
  drain(out_pipe[0], result.out);
  writer.join();
  err_reader.join();
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// What one headless run answered: the replies by id and the events in order.
struct HeadlessRun {
  std::map<std::string, Json> replies;
  std::vector<Json> events;
};

// One run of `ostrel-desktop --headless` over `lines`, its data in
// root/data and its home in root/home; the run must end with status 0.
inline HeadlessRun run_headless(const std::filesystem::path& root,
                                const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  auto r = run_program(
      {OSTREL_DESKTOP_EXE, "--headless"}, input,
      {"OSTREL_APP_DATA_DIR=" + (root / "data").string(), "HOME=" + (root / "home").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  HeadlessRun out;
  for (auto& line : parse_lines(r.out)) {
    if (line.contains("id") && line["id"].is_string()) out.replies[line["id"]] = line;
    if (line.contains("event")) out.events.push_back(line);
  }
  return out;
}

// One invocation line of the headless program.
inline std::string call(std::string_view id, std::string_view command,
                        const Json& args = Json::object(), std::string_view window = "main") {
  return core::dump_compact(
             Json{{"id", id}, {"command", command}, {"args", args}, {"window", window}})
      .value();
}

// The store error inside an error reply (its text is compact JSON).
inline Json store_error(const Json& reply) {
  EXPECT_TRUE(reply.contains("error")) << reply.dump();
  auto parsed = core::parse_json(reply.value("error", std::string("null")));
  return parsed ? *parsed : Json();
}

}  // namespace ostrel::desktop::testing
