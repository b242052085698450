// A note renamed or moved in the file manager while the program runs, in a
// vault of 1,000 notes: the links that led to it once broke (backlinks 0,
// Ctrl+click offered a new note). And views that went stale: a tab kept the
// old name after a rename, and kept its "changed" mark after a save.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
namespace fs = std::filesystem;

constexpr int kNotes = 1000;
constexpr const char* kFolder = "历史";
// The notes that link to 笔记0122, the last of them by its path too.
constexpr int kLinking[] = {1, 2, 3, 4, 5};

std::string note_name(int n) {
  char id[8];
  std::snprintf(id, sizeof id, "%04d", n);
  return std::string("笔记") + id;
}

std::string linking_text(int n, const std::string& target, const std::string& by_path) {
  std::string text = "# " + note_name(n) + "\n\n见 [[" + target + "]]。\n";
  if (n == 5) text += "也见 [[" + by_path + "|那篇]]。\n";
  return text;
}

class UiOutsideRename : public WindowTest {
 protected:
  UiOutsideRename() : WindowTest(false) {}
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path folder = vault() / kFolder;
    fs::create_directories(folder);
    fs::create_directories(vault() / "归档");
    for (int n = 0; n < kNotes; ++n)
      write_file(folder / (note_name(n) + ".md"),
                 "# " + note_name(n) + "\n\n正文 " + std::to_string(n) + "。\n");
    for (int n : kLinking)
      write_file(folder / (note_name(n) + ".md"), linking_text(n, "笔记0122", "历史/笔记0122"));
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  // Every linking note on disk holds `target` (and the path link `by_path`).
  bool links_read(const std::string& target, const std::string& by_path) {
    for (int n : kLinking)
      if (read_file(vault() / kFolder / (note_name(n) + ".md")) != linking_text(n, target, by_path))
        return false;
    return true;
  }
  static void expect_backlinks(PageDriver& page, int count) {
    page.click(".panel-tab[data-panel=\"backlinks\"]");
    page.wait(".panel-count", std::to_string(count) + " 篇笔记链接到这里");
    EXPECT_EQ(page.count("#backlinks .backlink"), count);
  }
};

TEST_F(UiOutsideRename, AMoveInTheFileManagerKeepsTheLinksThatLedToTheNote) {
  PageDriver page(driver_dir_);
  confirm_home(page);
  page.wait("#tree .row[data-path=\"历史\"]");
  fit_window(x_, page, program_.pid(), 1440, 900);
  switch_to_note(page, "笔记0122", "历史/笔记0122.md");
  expect_backlinks(page, 5);

  // Renamed while the program runs: the links, the tab and the panel follow.
  fs::rename(vault() / kFolder / "笔记0122.md", vault() / "外部改名0122.md");
  page.wait("#tabs .tab.active[data-path=\"外部改名0122.md\"]");
  EXPECT_EQ(page.text("#tabs .tab.active .tab-label"), "外部改名0122");
  EXPECT_EQ(page.text("#doc-path .crumb.current"), "外部改名0122");
  EXPECT_TRUE(eventually([&] { return links_read("外部改名0122", "外部改名0122"); }))
      << read_file(vault() / kFolder / "笔记0005.md");
  expect_backlinks(page, 5);
  EXPECT_TRUE(screenshot(page, x_, "outside-rename-backlinks", 1440, 900));

  // A rewritten link followed with Ctrl and a click opens the note, and
  // nothing offers to make it anew.
  switch_to_note(page, "笔记0001", "历史/笔记0001.md");
  page.wait("#editor .cm-content", "[[外部改名0122]]");
  follow_link(page, "ctrl+End", "外部改名0122]]", "外部改名0122");
  EXPECT_FALSE(fs::exists(vault() / "笔记0122.md"));

  // Moved on into another folder: the tab follows, the links (names now)
  // lead there still and are left as they are.
  fs::rename(vault() / "外部改名0122.md", vault() / "归档" / "外部改名0122.md");
  page.wait("#tabs .tab.active[data-path=\"归档/外部改名0122.md\"]");
  EXPECT_EQ(page.text("#doc-path .crumb.current"), "外部改名0122");
  expect_backlinks(page, 5);
  EXPECT_TRUE(links_read("外部改名0122", "外部改名0122"));
  page.finish();
}

TEST_F(UiOutsideRename, ATabShowsItsNoteAsItIsNamedAndSaved) {
  PageDriver page(driver_dir_);
  confirm_home(page);
  page.wait("#tree .row[data-path=\"历史\"]");
  fit_window(x_, page, program_.pid(), 1440, 900);
  write_file(vault() / "草稿.md", "# 草稿\n");
  page.wait("#tree .row[data-path=\"草稿.md\"]");
  real_click(page, "#tree .row[data-path=\"草稿.md\"]");
  page.wait("#tabs .tab.active[data-path=\"草稿.md\"]");

  // Typed and saved: the header says 已保存 and the tab drops its mark.
  real_click(page, "#editor .cm-content");
  wait_for_focus(page, "#editor .cm-content");
  xdo({"key", "ctrl+End"});
  type_keys("abc");
  page.wait("#tabs .tab.active .dirty-dot");
  xdo({"key", "ctrl+s"});
  page.wait("#save-state", "已保存");
  EXPECT_TRUE(eventually([&] { return page.count("#tabs .tab.active .dirty-dot") == 0; }))
      << "a changed mark beside 已保存";
  EXPECT_EQ(read_file(vault() / "草稿.md"), "# 草稿\nabc");

  // Renamed here: the tab takes the new name at once.
  real_click_on_hover(page, "#tree .row[data-path=\"草稿.md\"]", ".row-more");
  page.click(".menu-item[data-action=\"rename\"]");
  page.fill(".dialog input", "定稿");
  page.click(".dialog .btn-primary");
  page.wait("#tree .row[data-path=\"定稿.md\"]");
  page.wait("#tabs .tab.active[data-path=\"定稿.md\"]");
  EXPECT_EQ(page.text("#tabs .tab.active .tab-label"), "定稿");
  EXPECT_EQ(page.count("#tabs .tab"), 1);
  page.finish();
}

}  // namespace
