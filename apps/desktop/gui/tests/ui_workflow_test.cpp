// The web UI in the real program and a real window, driven through its DOM:
// the driver inside the page fetches each step from the test (test commands
// only) and answers with what it found. After each step the files on disk
// are checked, and the main screens are kept as PNG files in the build tree.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class UiWorkflow : public ::testing::Test {
 protected:
  void SetUp() override { launch(); }
  void TearDown() override { program_.stop(); }
  // Each launch gets a fresh driver folder: its steps count from 0.
  void launch() {
    driver_dir_ = folders_.data().parent_path() / ("driver-" + std::to_string(launches_++));
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }

  ProgramFolders folders_;
  fs::path driver_dir_;
  int launches_ = 0;
  DrivenProgram program_;
};

TEST_F(UiWorkflow, VaultNoteRenameSearchTrashRestoreAndConflict) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);

  // First start: the Home vault is offered and confirmed; the help centre
  // shown first, the Home vault is opened from the vault list.
  page.wait("#welcome .location", "Documents/Ostrel");
  EXPECT_TRUE(screenshot(page, x, "01-welcome"));
  confirm_home(page);
  page.wait(".tree-empty");
  ASSERT_TRUE(fs::is_directory(vault()));

  // A new note, written and saved.
  page.key("n", true);
  page.wait(".dialog input");
  page.fill(".dialog input", "第一篇笔记");
  page.click(".dialog .btn-primary");
  page.wait(".row[data-path=\"第一篇笔记.md\"]");
  const fs::path first = vault() / "第一篇笔记.md";
  ASSERT_TRUE(fs::exists(first));
  EXPECT_EQ(read_file(first), "");
  page.type("# 你好\n\n今天写下第一行字：alpha beta\n");
  page.key("s", true);
  page.wait("#save-state", "已保存");
  EXPECT_EQ(read_file(first), "# 你好\n\n今天写下第一行字：alpha beta\n");
  EXPECT_EQ(page.count(".row .dirty-dot"), 0);
  EXPECT_TRUE(screenshot(page, x, "02-editor"));
  page.key("e", true);
  EXPECT_EQ(page.wait("#preview:not([hidden]) h1"), "你好");
  EXPECT_TRUE(screenshot(page, x, "02-preview"));
  page.key("e", true);
  page.wait("#editor:not([hidden])");

  // Renamed through the row's menu; the file moves, its text stays.
  page.click(".row[data-path=\"第一篇笔记.md\"] .row-more");
  page.click(".menu-item[data-action=\"rename\"]");
  page.fill(".dialog input", "重命名的笔记");
  page.click(".dialog .btn-primary");
  page.wait(".row[data-path=\"重命名的笔记.md\"]");
  const fs::path renamed = vault() / "重命名的笔记.md";
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(read_file(renamed), "# 你好\n\n今天写下第一行字：alpha beta\n");
  EXPECT_EQ(page.text("#doc-path .crumb.current"), "重命名的笔记");

  // Found as the user types, with the hit highlighted.
  page.fill("#search-input", "alpha");
  page.wait(".result[data-path=\"重命名的笔记.md\"] .result-snippet mark", "alpha");
  EXPECT_EQ(page.text(".result[data-path=\"重命名的笔记.md\"] .result-snippet mark"), "alpha");
  EXPECT_TRUE(screenshot(page, x, "03-search"));
  page.click(".result[data-path=\"重命名的笔记.md\"] .result-snippet");
  page.wait("#doc-path .crumb.current", "重命名的笔记");
  page.key("Escape", false, false, "#search-input");
  page.wait("#tree:not([hidden]) .row[data-path=\"重命名的笔记.md\"]");
  EXPECT_EQ(page.count("#search-results:not([hidden])"), 0);

  // To the trash and back.
  page.click(".row[data-path=\"重命名的笔记.md\"] .row-more");
  page.click(".menu-item[data-action=\"trash\"]");
  page.wait(".toast-text", "废纸篓");
  EXPECT_EQ(page.count(".row[data-path=\"重命名的笔记.md\"]"), 0);
  EXPECT_FALSE(fs::exists(renamed));
  page.click("#open-trash");
  page.click(".trash-item[data-path=\"重命名的笔记.md\"]");
  page.wait("#trash-preview-text", "alpha beta");
  EXPECT_TRUE(screenshot(page, x, "04-trash"));
  page.click("#trash-restore");
  page.wait(".toast-text", "已恢复");
  page.wait("#tree .row[data-path=\"重命名的笔记.md\"]");
  EXPECT_EQ(read_file(renamed), "# 你好\n\n今天写下第一行字：alpha beta\n");
  page.click("#trash-dialog .dialog-buttons .btn");

  // Changed on disk behind the editor's back: the save shows both versions
  // and writes nothing until one is chosen; keeping mine writes mine.
  page.click(".row[data-path=\"重命名的笔记.md\"]");
  page.wait("#doc-path .crumb.current", "重命名的笔记");
  page.type("我的修改 ");
  write_file(renamed, "外部修改的内容\n");
  page.key("s", true);
  page.wait("#conflict-dialog #conflict-disk", "外部修改的内容");
  EXPECT_NE(page.text("#conflict-mine").find("我的修改"), std::string::npos);
  EXPECT_EQ(read_file(renamed), "外部修改的内容\n");
  EXPECT_TRUE(screenshot(page, x, "05-conflict"));
  const std::string mine = page.editor_text();
  page.click("#conflict-dialog [data-value=\"mine\"]");
  page.wait("#save-state", "已保存");
  EXPECT_EQ(read_file(renamed), mine);

  // Once more, now keeping the version on disk: the editor takes it.
  page.type("又一次修改 ");
  write_file(renamed, "磁盘上的第二版\n");
  page.key("s", true);
  page.wait("#conflict-dialog #conflict-disk", "磁盘上的第二版");
  page.click("#conflict-dialog [data-value=\"disk\"]");
  page.wait("#save-state", "已保存");
  EXPECT_EQ(page.editor_text(), "磁盘上的第二版\n");
  EXPECT_EQ(read_file(renamed), "磁盘上的第二版\n");

  // Unsaved text survives switching to another note.
  page.key("n", true);
  page.wait(".dialog input");
  page.fill(".dialog input", "第二篇");
  page.click(".dialog .btn-primary");
  page.wait("#doc-path .crumb.current", "第二篇");
  page.type("切换前没有保存的文字");
  page.click(".row[data-path=\"重命名的笔记.md\"]");
  page.wait("#doc-path .crumb.current", "重命名的笔记");
  EXPECT_EQ(read_file(vault() / "第二篇.md"), "切换前没有保存的文字");

  // Dragged above the other note: the order is kept in the vault.
  page.ok({{"action", "drop"},
           {"value", "第二篇.md"},
           {"target", "重命名的笔记.md"},
           {"zone", "before"}});
  std::vector<std::string> labels;
  for (const Json& row : page.tree_rows()) labels.push_back(row["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"第二篇", "重命名的笔记"}));
  auto order = ostrel::core::parse_json(read_file(vault() / ".ostrel/navigation-order.json"));
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ((*order)["folders"][""], Json::array({"第二篇.md", "重命名的笔记.md"}))
      << order->dump();

  // A file made outside the app appears by itself; hidden ones only on request.
  write_file(vault() / "外部新建.md", "来自别处\n");
  write_file(vault() / ".隐藏.md", "hidden\n");
  page.wait("#tree .row[data-path=\"外部新建.md\"]");
  EXPECT_EQ(page.count("#tree .row[data-path=\".隐藏.md\"]"), 0);
  page.click("#toggle-hidden");
  page.wait("#tree .row[data-path=\".隐藏.md\"]");
  page.click("#toggle-hidden");
  page.wait("#toggle-hidden[aria-pressed=\"false\"]");
  EXPECT_EQ(page.count("#tree .row[data-path=\".隐藏.md\"]"), 0);

  // A folder, and a note moved into it through the destination tree.
  page.click("#new-folder");
  page.fill(".dialog input", "资料");
  page.click(".dialog .btn-primary");
  page.wait("#tree .row[data-kind=\"folder\"][data-path=\"资料\"]");
  EXPECT_TRUE(fs::is_directory(vault() / "资料"));
  page.click(".row[data-path=\"第二篇.md\"] .row-more");
  page.click(".menu-item[data-action=\"move\"]");
  page.click("#move-dialog .dest-row[data-path=\"资料\"]");
  EXPECT_TRUE(screenshot(page, x, "06-move"));
  page.click("#move-dialog .btn-primary");
  page.wait("#tree .row[data-path=\"资料/第二篇.md\"]");
  EXPECT_FALSE(fs::exists(vault() / "第二篇.md"));
  EXPECT_EQ(read_file(vault() / "资料/第二篇.md"), "切换前没有保存的文字");

  // A copy beside the original, with the same text.
  page.click(".row[data-path=\"重命名的笔记.md\"] .row-more");
  page.click(".menu-item[data-action=\"duplicate\"]");
  page.wait("#tree .row[data-path=\"重命名的笔记（副本）.md\"]");
  EXPECT_EQ(read_file(vault() / "重命名的笔记（副本）.md"), "磁盘上的第二版\n");

  // The quick switcher finds the moved note by part of its name.
  page.key("p", true);
  page.fill("#quick-input", "第二");
  page.wait(".quick-item[data-path=\"资料/第二篇.md\"]");
  EXPECT_TRUE(screenshot(page, x, "07-quick-switch"));
  page.key("Enter", false, false, "#quick-input");
  page.wait("#doc-path .crumb.current", "第二篇");
  EXPECT_EQ(page.editor_text(), "切换前没有保存的文字");

  // Purged from the trash: the entry's folder leaves the vault's trash.
  page.click(".row[data-path=\"外部新建.md\"] .row-more");
  page.click(".menu-item[data-action=\"trash\"]");
  page.wait(".toast-text", "外部新建");
  page.click("#open-trash");
  page.wait(".trash-item[data-path=\"外部新建.md\"]");
  const Json trash_id = page.ok({{"action", "attr"},
                                 {"selector", ".trash-item[data-path=\"外部新建.md\"]"},
                                 {"name", "data-trash-id"}});
  ASSERT_TRUE(trash_id.is_string());
  const fs::path entry = vault() / ".ostrel/trash" / trash_id.get<std::string>();
  EXPECT_TRUE(fs::is_directory(entry));
  page.click(".trash-item[data-path=\"外部新建.md\"]");
  page.click("#trash-purge");
  page.click(".dialog:not(#trash-dialog) .btn-danger");
  page.wait("#trash-dialog .trash-list");
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); })) << entry;
  EXPECT_EQ(page.count(".trash-item[data-path=\"外部新建.md\"]"), 0);
  page.click("#trash-dialog .dialog-buttons .btn");

  // The vault list: the Home vault and the help vault of a first install,
  // renamed and then forgotten; its folder stays on disk.
  page.click("#vault-switch");
  page.wait("#vaults .vault-item.current", "Ostrel");
  ASSERT_EQ(page.count("#vaults .vault-item"), 2);
  EXPECT_TRUE(screenshot(page, x, "08-vaults"));
  page.click("#vaults .vault-item:not(.current) .vault-rename");
  page.fill(".dialog:not(#vaults) input", "帮助");
  page.click(".dialog:not(#vaults) .btn-primary");
  page.wait("#vaults .vault-item:not(.current) .vault-title", "帮助");
  page.click("#vaults .vault-item:not(.current) .vault-forget");
  page.click(".dialog:not(#vaults) .btn-danger");
  EXPECT_TRUE(eventually([&] { return page.count("#vaults .vault-item") == 1; }));
  EXPECT_TRUE(
      fs::is_directory(folders_.data().parent_path() / "data-libraries" / "Ostrel 帮助中心"));
  page.key("Escape", false);
  page.finish();
}

TEST_F(UiWorkflow, TextTypedJustBeforeTheWindowClosesIsThereAfterTheNextStart) {
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  {
    PageDriver page(driver_dir_);
    confirm_home(page);
    page.wait(".tree-empty");
    page.key("n", true);
    page.fill(".dialog input", "草稿");
    page.click(".dialog .btn-primary");
    page.wait("#doc-path .crumb.current", "草稿");
    page.type("关窗前刚写下的字");
    const Window main = main_window(x, program_.pid());
    ASSERT_NE(main, 0u);
    // As a window manager does when the window's close button is pressed.
    x.request_close(main);
    ASSERT_TRUE(program_.ended_within(std::chrono::seconds(60)))
        << "the program ends with its window";
    // Which way the text survived: the save on the way out, or the draft.
    ::testing::Test::RecordProperty("saved_before_close",
                                    read_file(vault() / "草稿.md").empty() ? "no" : "yes");
  }
  launch();
  PageDriver page(driver_dir_);
  // The note comes back with the text, whether it was saved on the way out
  // or kept as a draft and saved now.
  page.wait("#doc-path .crumb.current", "草稿");
  EXPECT_EQ(page.editor_text(), "关窗前刚写下的字");
  EXPECT_EQ(page.count("#welcome"), 0) << "the Home vault was confirmed once";
  page.key("s", true);
  page.wait("#save-state", "已保存");
  EXPECT_EQ(read_file(vault() / "草稿.md"), "关窗前刚写下的字");
  page.finish();
}

}  // namespace
