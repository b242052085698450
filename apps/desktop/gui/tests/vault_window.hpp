#pragma once
// What a window test of the Home vault starts from: fresh program folders,
// the test display, the real program with the page's driver, and the Home
// vault confirmed on the welcome page with the window at the screen's corner.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace ostrel::desktop::testing {

class VaultWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr);
    driver_dir_ = scratch() / "driver";
    prepare();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  void TearDown() override { program_.stop(); }
  // What the test puts in place before the program starts.
  virtual void prepare() {}
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }
  // The test's own folder beside the program's data.
  fs::path scratch() const { return folders_.data().parent_path(); }
  void open_home(PageDriver& page, int w = 1440, int h = 900) {
    page.click("#welcome [data-value=\"accept-proposal\"]");
    page.wait(".tree-empty, #tree .row");
    fit_window(x_, page, program_.pid(), w, h);
  }

  ProgramFolders folders_;
  XSession x_;
  fs::path driver_dir_;
  DrivenProgram program_;
};

}  // namespace ostrel::desktop::testing
