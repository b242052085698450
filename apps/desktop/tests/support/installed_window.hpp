#pragma once
// The installed program in a real window under the virtual display, started
// by each test once its data is in place: the program's data, its home and
// the page driver's folder under the test's root, the program killed at the
// end. The dataset and feed window tests stand on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::testing {

class InstalledWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_program_install(dir.path());
    std::filesystem::create_directories(driver);
    ASSERT_NE(x.display(), nullptr);
  }
  // The program started, with `extra` in its environment.
  void start(std::vector<core::EnvironmentVariable> extra = {}) {
    auto spawned =
        core::Child::spawn(installed_driven_command(dir.path(), data, driver, std::move(extra)));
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
  XSession x;
};

}  // namespace ostrel::desktop::testing
