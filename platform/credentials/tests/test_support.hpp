/*
 * Starts real programs for tests and collects their exit code and output, and offers small value
 * helpers beside that. Every tool run goes through one path: a command with three pipes is
 * spawned, given its input, and turned into a ToolRun. Helpers that can fail record a gtest
 * expectation failure and return a fallback value, so the calling test goes on and must expect
 * that fallback.
 */
#pragma once
// Shared helpers of the credential tests: running real tools (secret-tool,
// the stand-in native host) with pipes, and fresh handles.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/ids.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/credentials/pipe_io.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace ostrel::credentials::testing {

inline const std::string kService(kRunvaleCredentialService);

struct ToolRun {
  // Stays -1 when the program did not start, its output could not be collected, or its status
  // holds no exit code.
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::vector<core::EnvironmentVariable> current_environment() {
  std::vector<core::EnvironmentVariable> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first '=' so that a value may contain more of them: "A=b=c" gives the name "A"
    // and the value "b=c". An entry without '=' is left out.
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      env.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return env;
}

inline std::string drain(int fd) {
  Secret buffer = Secret::with_capacity(1 << 20);
  EXPECT_TRUE(read_to_end(fd, buffer).has_value());
  // Copies the bytes out of the Secret into an ordinary string, which outlives the buffer and can
  // be compared in an expectation.
  return std::string(buffer.view());
}

// A command with pipes on all three standard streams.
inline core::Command piped_command(const std::string& program, std::vector<std::string> arguments,
                                   std::vector<core::EnvironmentVariable> environment) {
  core::Command command;
  command.program = program;
  command.args = std::move(arguments);
  command.environment = std::move(environment);
  command.stdin_mode = core::Stdio::pipe;
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  return command;
}

// Runs a program to completion with `input` on its standard input.
inline ToolRun run_tool(
    const std::string& program, std::vector<std::string> arguments, const std::string& input = "",
    std::vector<core::EnvironmentVariable> environment = current_environment()) {
  auto child =
      core::Child::spawn(piped_command(program, std::move(arguments), std::move(environment)));
  EXPECT_TRUE(child.has_value()) << "cannot start " << program;
  if (!child) return {};
  auto output = child->communicate(input, 1 << 20);
  EXPECT_TRUE(output.has_value());
  if (!output) return {};
  return ToolRun{output->status.code.value_or(-1), std::move(output->out), std::move(output->err)};
}

// The secret that `secret-tool lookup service S account A` prints, or nullopt
// when it finds nothing.
inline std::optional<std::string> secret_tool_lookup(std::string_view service,
                                                     std::string_view account) {
  ToolRun run = run_tool("/usr/bin/secret-tool", {"lookup", "service", std::string(service),
                                                  "account", std::string(account)});
  // A run that never started has exit code -1 and so also ends here, with the expectation failure
  // already recorded.
  if (run.exit_code != 0) return std::nullopt;
  return run.out;
}

inline std::string fresh_handle() {
  auto id = core::new_uuid_v4();
  EXPECT_TRUE(id.has_value());
  return id.value_or("");
}

inline std::string upper(std::string text) {
  for (char& c : text) {
    // Changes only the hexadecimal letters, enough for a UUID: "0f8f-a1" becomes "0F8F-A1", while
    // a 'g' would stay as it is.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened adds nothing, so the result is empty, as for an empty file.
  text << file.rdbuf();
  return text.str();
}

inline std::string stand_in_program() { return OSTREL_CREDENTIAL_STAND_IN; }

}  // namespace ostrel::credentials::testing
