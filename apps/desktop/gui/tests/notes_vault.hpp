#pragma once
// Window tests on a Home vault of 10,000 notes: the notes are written as
// plain files before the program's first start, one folder at the top
// holding 100 folders of 100 notes, so the tree's top shows that folder and
// then the files each test adds. Waits on the vault's listing allow for the
// time a first listing of that many notes takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace ostrel::desktop::testing {

constexpr const char* kNotesFolder = "笔记库";

inline void write_notes(const fs::path& vault) {
  char id[8];
  for (int f = 0; f < 100; ++f) {
    std::snprintf(id, sizeof id, "%02d", f);
    const fs::path folder = vault / kNotesFolder / (std::string("主题-") + id);
    fs::create_directories(folder);
    for (int n = 0; n < 100; ++n) {
      std::snprintf(id, sizeof id, "%04d", f * 100 + n);
      write_file(folder / (std::string("笔记-") + id + ".md"),
                 std::string("# 笔记 ") + id + "\n\n正文 " + id + "。\n");
    }
  }
}

// A row of the tree, given the time a first listing of the vault takes.
inline void wait_for_row(PageDriver& page, const std::string& rel) {
  page.ok({{"action", "wait"},
           {"selector", "#tree .row[data-path=\"" + rel + "\"]"},
           {"timeoutMs", 120000}});
}
inline void wait_for_notes(PageDriver& page) { wait_for_row(page, kNotesFolder); }

class NotesVaultTest : public WindowTest {
 protected:
  NotesVaultTest() : WindowTest(false) {}
  // The notes, then the test's own set-up (`prepare`), are there before the
  // program's first start.
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    write_notes(vault());
    prepare();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  virtual void prepare() {}
  // First start: the Home vault confirmed and open with its notes listed, in
  // a window of w×h at the screen's corner.
  void open_home(PageDriver& page, int w = 1440, int h = 900) {
    confirm_home(page);
    wait_for_notes(page);
    fit_window(x_, page, program_.pid(), w, h);
  }
  // The program ended and started again, the page's driver counting anew.
  void restart() {
    program_.stop();
    for (const auto& entry : fs::directory_iterator(driver_dir_)) fs::remove_all(entry.path());
    ASSERT_TRUE(program_.start(driver_dir_));
  }
};

}  // namespace ostrel::desktop::testing
