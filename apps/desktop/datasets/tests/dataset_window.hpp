#pragma once
// The dataset area's window tests: the installed program, started by each
// test once its data is in place, under the test's virtual display; and
// Python, which reads back what the program wrote.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/extension/tests/runtime_fixture.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"
#include "apps/desktop/tests/program_install.hpp"

namespace ostrel::desktop::datasets::testing {

class DatasetWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::make_program_install(dir.path());
    std::filesystem::create_directories(driver);
    ASSERT_NE(x.display(), nullptr);
  }
  void start_program() {
    auto spawned =
        core::Child::spawn(desktop::testing::installed_driven_command(dir.path(), data, driver));
    ASSERT_TRUE(spawned) << spawned.error().message();
    program.emplace(std::move(*spawned));
  }
  void TearDown() override {
    if (!program) return;
    (void)program->kill();
    (void)program->wait();
  }

  extension::testing::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path driver = dir.path() / "driver";
  std::optional<core::Child> program;
  desktop::testing::XSession x;
};

// What a Python script prints, given its arguments; nothing (and a test
// failure) when it does not end well.
inline std::optional<std::string> python_output(const std::string& script,
                                                const std::vector<std::string>& args) {
  core::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c", script};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  if (!child) return std::nullopt;
  auto output = child->communicate("", 64 << 20);
  if (!output || output->status.code.value_or(-1) != 0) {
    if (output) ADD_FAILURE() << output->err;
    return std::nullopt;
  }
  return std::move(output->out);
}

}  // namespace ostrel::desktop::datasets::testing
