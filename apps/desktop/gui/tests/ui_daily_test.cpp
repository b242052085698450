// The knowledge workspace as a person uses it every day, in the real program
// and a real window: a first start that shows the help centre, whose
// documents name the controls the screens offer, a rename that keeps the links to the
// note, properties that come from front matter, an order kept inside a folder, a switch of vaults
// that leaves the other vault's files alone, and a window whose web process is killed coming back
// with the unsaved text.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// Before the X headers, whose Status macro would take the core's name.
#include "platform/core/digest.hpp"
//
#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

// One digest over a vault's own files (path and bytes), hidden ones aside:
// the program keeps its records in those.
std::string files_digest(const fs::path& root) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root));
  }
  std::ranges::sort(files);
  std::string all;
  for (const fs::path& f : files) all += f.string() + '\0' + read_file(root / f) + '\0';
  auto digest = ostrel::core::digest(all);
  return digest ? *digest : std::string();
}

// The main window's web process: of the program's descendants that WebKit
// started for pages, the first. A hidden window's, started later, may still
// be launching, and WebKit ends the whole program when a process it is
// launching dies.
pid_t main_web_process(pid_t program) {
  struct Proc {
    pid_t pid;
    pid_t parent;
    unsigned long long started;
    bool web;
  };
  std::vector<Proc> procs;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    // The fields after the name, from the state (field 3) on.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 20) continue;
    procs.push_back({std::stoi(name), std::stoi(fields[1]), std::stoull(fields[19]),
                     stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")});
  }
  auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      auto it = std::ranges::find(procs, pid, &Proc::pid);
      if (it == procs.end()) return false;
      pid = it->parent;
      if (pid == program) return true;
    }
    return false;
  };
  const Proc* first = nullptr;
  for (const Proc& p : procs)
    if (p.web && descends(p.pid) && (!first || p.started < first->started)) first = &p;
  return first ? first->pid : -1;
}

// A control the help centre tells a person to use, and where the window
// shows it: the document's words, the real clicks that bring the screen
// (from the knowledge workspace), the control and its label.
struct HelpPromise {
  std::string document;
  std::string says;
  std::vector<std::string> open;
  std::string control;
  std::string label;
};

std::vector<HelpPromise> help_promises() {
  const std::string folder_menu = "#tree .row[data-path=\"由此开始\"] .row-more";
  const std::string note_menu = "#tree .row[data-path=\"由此开始/从这里开始.md\"] .row-more";
  const std::string settings = ".nav-item[data-workspace=\"settings\"]";
  auto item = [](const std::string& action) {
    return ".menu-item[data-action=\"" + action + "\"]";
  };
  auto tab = [](const std::string& section) {
    return ".settings-tab[data-section=\"" + section + "\"]";
  };
  return {
      {"开始使用/创建第一篇笔记.md",
       "在文件夹上右键选择新建",
       {folder_menu},
       item("new-note"),
       "新建笔记"},
      {"知识库与笔记/整理文件与文件夹.md",
       "右键选择“新建文件夹”",
       {folder_menu},
       item("new-folder"),
       "新建文件夹"},
      {"知识库与笔记/整理文件与文件夹.md",
       "右键选择“重命名”",
       {note_menu},
       item("rename"),
       "重命名"},
      {"知识库与笔记/整理文件与文件夹.md",
       "右键选择“创建副本”",
       {note_menu},
       item("duplicate"),
       "创建副本"},
      {"常见问题与故障排除/文件无法打开.md",
       "右键选择“用系统默认应用打开”",
       {note_menu},
       item("system-open"),
       "用系统默认应用打开"},
      {"开始使用/创建或打开知识库.md",
       "选择“打开文件夹”",
       {"#vault-switch"},
       "#vaults .dialog-buttons [data-value=\"pick\"]",
       "打开文件夹"},
      {"知识库与笔记/查找笔记与资料.md", "用属性筛选结果", {}, "#property-filter-toggle", "属性"},
      {"阅读器/打开资料与阅读队列.md",
       "在阅读器中选择“打开”",
       {".nav-item[data-workspace=\"reader\"]"},
       "#reader-open-file",
       "打开"},
      {"随手记/快速记录想法.md",
       "在导航栏中打开“随手记”",
       {},
       ".nav-item[data-workspace=\"notes\"]",
       "随手记"},
      {"扩展与设置/配置网页剪藏.md",
       "在知识库左下角点“剪藏网页”",
       {},
       "#open-web-clip",
       "剪藏网页"},
      {"扩展与设置/配置网页剪藏.md", "点“预览”", {"#open-web-clip"}, "#web-clip-fetch", "预览"},
      {"扩展与设置/配置网页剪藏.md",
       "点“剪藏到知识库”",
       {"#open-web-clip"},
       ".dialog-buttons [data-value=\"clip\"]",
       "剪藏到知识库"},
      {"扩展与设置/配置网页剪藏.md", "打开设置中的“剪藏”", {settings}, tab("web-clip"), "剪藏"},
      {"扩展与设置/安装、启用和管理扩展.md",
       "打开设置中的“扩展”",
       {settings},
       tab("extensions"),
       "扩展"},
      {"扩展与设置/安装、启用和管理扩展.md",
       "“可用扩展”列出可以另外安装的扩展包",
       {settings, tab("extensions")},
       ".settings-pane[data-section=\"extensions\"] .ext-view",
       "可用扩展"},
      {"扩展与设置/用 Zovar 把知识库变成文档站.md",
       "选择“用 Zovar 预览”",
       {folder_menu},
       item("zovar-preview"),
       "用 Zovar 预览"},
      {"与智能体协作/配置模型.md", "打开设置中的“模型”", {settings}, tab("models"), "模型"},
      {"常见问题与故障排除/获取帮助与提交反馈.md",
       "在设置的“关于”中",
       {settings},
       tab("about"),
       "关于"},
  };
}

class UiDaily : public WindowTest {
 protected:
  // The vault the window session file names as shown, or "" while it names none.
  std::string vault_in_session() const {
    const fs::path file = folders_.data() / "window-session.json";
    if (!fs::exists(file)) return {};
    const Json doc = Json::parse(read_file(file), nullptr, false);
    if (!doc.is_object() || !doc.contains("session") || !doc["session"].is_object()) return {};
    const Json& session = doc["session"];
    return session.contains("vault") && session["vault"].is_string()
               ? session["vault"].get<std::string>()
               : std::string();
  }
  fs::path help_vault() const {
    return folders_.data().parent_path() / "data-libraries" / "Ostrel 帮助中心";
  }
  // A note made with Ctrl+N, given its text and saved.
  static void new_note(PageDriver& page, const std::string& name, const std::string& text) {
    page.key("n", true);
    page.fill(".dialog input", name);
    page.click(".dialog .btn-primary");
    page.wait("#doc-path .crumb.current", name);
    page.ok({{"action", "editor-set"}, {"value", text}});
    page.key("s", true);
    page.wait("#save-state", "已保存");
  }
  static void show_properties(PageDriver& page) {
    page.click(".panel-tab[data-panel=\"properties\"]");
    page.wait("#panel-body[data-panel=\"properties\"]");
  }
};

TEST_F(UiDaily, AFirstStartShowsTheHelpCentreAtItsFirstPage) {
  {
    PageDriver page(driver_dir_);
    page.click("#welcome [data-value=\"accept-proposal\"]");
    page.wait("#doc-path .crumb.current", "从这里开始");
    EXPECT_EQ(page.text(".vault-name"), "Ostrel 帮助中心");
    page.wait("#editor .cm-content", "按目标选择阅读路线");
    page.wait("#tree .row[data-path=\"由此开始/从这里开始.md\"]");
    EXPECT_EQ(page.text(".toast-text").find("打开帮助中心"), std::string::npos)
        << "shown, not offered";
    fit_window(x_, page, program_.pid(), 1440, 900);
    EXPECT_TRUE(screenshot(page, x_, "daily-first-start-1440x900", 1440, 900));
    fit_window(x_, page, program_.pid(), 800, 600);
    EXPECT_TRUE(screenshot(page, x_, "daily-first-start-800x600", 800, 600));

    // What the help documents tell a person to press is on the screen they name.
    fit_window(x_, page, program_.pid(), 1440, 900);
    for (const HelpPromise& p : help_promises()) {
      SCOPED_TRACE(p.document + ": " + p.says);
      EXPECT_NE(read_file(help_vault() / p.document).find(p.says), std::string::npos)
          << "the document no longer says it";
      real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
      page.wait("#knowledge-columns:not([hidden])");
      for (const std::string& step : p.open) {
        page.wait(step);
        // A row's menu button shows only under the pointer.
        const std::string more = " .row-more";
        if (step.ends_with(more))
          real_click_on_hover(page, step.substr(0, step.size() - more.size()), more.substr(1));
        else real_click(page, step);
      }
      page.wait(p.control, p.label);
      const Json box = page.ok({{"action", "rect"}, {"selector", p.control}});
      EXPECT_TRUE(box.is_object() && box["width"].get<double>() > 0 &&
                  box["height"].get<double>() > 0)
          << p.control << " is not shown";
      xdo({"key", "Escape"});
      EXPECT_TRUE(eventually([&] { return page.count(".dialog") == 0; })) << "a dialog stays open";
    }
    real_click(page, ".nav-item[data-workspace=\"knowledge\"]");

    // The Home vault was made too: first in the list, one switch away.
    EXPECT_TRUE(fs::is_directory(vault()));
    page.click("#vault-switch");
    page.wait("#vaults .vault-item:first-child", "主知识库");
    EXPECT_NE(page.text("#vaults .vault-item:first-child .vault-title").find("Ostrel"),
              std::string::npos);
    // The vault shown is written at once, but the write may still be on its
    // way when the program is ended below: wait for it to name the new one.
    const std::string before = vault_in_session();
    page.click("#vaults .vault-item:not(.current) .vault-open");
    page.wait(".tree-empty");
    EXPECT_EQ(page.text(".vault-name"), "Ostrel");
    EXPECT_TRUE(eventually([&] {
      const std::string shown = vault_in_session();
      return !shown.empty() && shown != before;
    })) << "the switch to the Home vault is not in the window session";
  }
  // A later start asks nothing and shows the vault left open.
  program_.stop();
  for (const auto& entry : fs::directory_iterator(driver_dir_)) fs::remove_all(entry.path());
  ASSERT_TRUE(program_.start(driver_dir_));
  PageDriver page(driver_dir_);
  page.wait(".tree-empty");
  EXPECT_EQ(page.text(".vault-name"), "Ostrel");
  EXPECT_EQ(page.count("#welcome"), 0);
  EXPECT_EQ(page.count("#tabs .tab"), 0);
  page.finish();
}

TEST_F(UiDaily, RenamedNoteKeepsTheLinksThatLedToIt) {
  PageDriver page(driver_dir_);
  open_home(page);
  new_note(page, "读书-0065 记录迭代", "# 记录迭代\n");
  new_note(page, "来源",
           "见 [[读书-0065 记录迭代]]，也见 [[读书-0065 记录迭代#记录迭代|那篇]]。\n");

  page.click(".row[data-path=\"读书-0065 记录迭代.md\"] .row-more");
  page.click(".menu-item[data-action=\"rename\"]");
  page.fill(".dialog input", "读书-0066 新名字");
  page.click(".dialog .btn-primary");
  page.wait(".row[data-path=\"读书-0066 新名字.md\"]");
  page.wait(".toast-text", "已更新 1 篇笔记");
  EXPECT_EQ(read_file(vault() / "来源.md"),
            "见 [[读书-0066 新名字]]，也见 [[读书-0066 新名字#记录迭代|那篇]]。\n");
  // The open note took the rewritten text.
  page.wait("#editor .cm-content", "[[读书-0066 新名字]]");
  EXPECT_EQ(page.text("#save-state"), "已保存");

  EXPECT_FALSE(fs::exists(vault() / "读书-0065 记录迭代.md"));
  EXPECT_TRUE(screenshot(page, x_, "daily-rename-links"));

  // The rewritten link followed by Ctrl and a real click, its line holding
  // the cursor so the link is drawn as typed: the renamed note opens, and
  // nothing offers to make it anew.
  follow_link(page, "ctrl+Home", "读书-0066 新名字]]", "读书-0066 新名字");
  std::vector<std::string> notes;
  for (const auto& f : fs::directory_iterator(vault()))
    if (f.is_regular_file() && !f.path().filename().string().starts_with("."))
      notes.push_back(f.path().filename().string());
  std::ranges::sort(notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"来源.md", "读书-0066 新名字.md"}));
  page.finish();
}

TEST_F(UiDaily, FrontMatterPropertiesAndTheOrderInsideAFolder) {
  PageDriver page(driver_dir_);
  open_home(page);
  new_note(page, "日记", "---\ntype: journal\nrating: 5\n---\n今天\n");
  show_properties(page);
  page.wait("#properties-form .prop-row[data-key=\"rating\"]");
  // A select shows the value the note holds, even one its options lack.
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", "#prop-type"}, {"name", "value"}}),
            "journal");
  // A key the catalog does not define is shown, not offered for editing.
  EXPECT_EQ(page.text(".prop-row[data-key=\"rating\"] .prop-value"), "5");
  EXPECT_EQ(page.count(".prop-row[data-key=\"rating\"] input"), 0);
  EXPECT_EQ(page.count("#properties-foreign-hint"), 1);
  // A catalog field is edited; the note keeps its own keys.
  page.ok({{"action", "choose"}, {"selector", "#prop-add"}, {"value", "status"}});
  page.ok({{"action", "choose"}, {"selector", "#prop-status"}, {"value", "done"}});
  page.wait("#properties-status", "已保存");
  const std::string note = read_file(vault() / "日记.md");
  EXPECT_NE(note.find("status: \"done\""), std::string::npos) << note;
  EXPECT_NE(note.find("rating: 5"), std::string::npos) << note;
  EXPECT_NE(note.find("type: journal"), std::string::npos) << note;
  EXPECT_EQ(page.text(".toast-text").find("已损坏"), std::string::npos);
  EXPECT_TRUE(screenshot(page, x_, "daily-properties"));

  // Three notes in a folder; the last dragged above the first.
  fs::create_directories(vault() / "资料");
  for (const char* name : {"a", "b", "c"})
    write_file(vault() / "资料" / (std::string(name) + ".md"), std::string("# ") + name + "\n");
  page.wait("#tree .row[data-path=\"资料\"]");
  page.click("#tree .row[data-path=\"资料\"]");
  page.wait("#tree .row[data-path=\"资料/c.md\"]");
  page.ok(
      {{"action", "drop"}, {"value", "资料/c.md"}, {"target", "资料/a.md"}, {"zone", "before"}});
  auto order = ostrel::core::parse_json(read_file(vault() / ".ostrel/navigation-order.json"));
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ((*order)["folders"]["资料"], Json::array({"资料/c.md", "资料/a.md", "资料/b.md"}))
      << order->dump();
  std::vector<std::string> inside;
  for (const Json& row : page.tree_rows())
    if (row["path"].get<std::string>().starts_with("资料/"))
      inside.push_back(row["label"].get<std::string>());
  EXPECT_EQ(inside, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

TEST_F(UiDaily, AVaultSwitchLeavesTheOtherVaultsFilesAlone) {
  PageDriver page(driver_dir_);
  open_home(page);

  // A note of the help vault open with its properties.
  page.click("#vault-switch");
  page.click("#vaults .vault-item:not(.current) .vault-open");
  page.wait(".vault-name", "帮助");
  page.key("p", true);
  page.fill("#quick-input", "Ostrel 是什么");
  page.wait(".quick-item[data-path=\"开始使用/Ostrel 是什么.md\"]");
  page.key("Enter", false, false, "#quick-input");
  page.wait("#doc-path .crumb.current", "Ostrel 是什么");
  show_properties(page);
  page.wait("#properties-form");
  ASSERT_TRUE(fs::is_directory(help_vault()));
  const std::string help_before = files_digest(help_vault());
  ASSERT_FALSE(help_before.empty());

  // Back in the Home vault: no tab, no form and no context of the help vault.
  page.click("#vault-switch");
  page.click("#vaults .vault-item:not(.current) .vault-open");
  page.wait(".vault-name", "Ostrel");
  page.wait(".tree-empty");
  EXPECT_EQ(page.count("#tabs .tab"), 0);
  page.wait("#panel-body .panel-empty", "打开一篇笔记后");
  EXPECT_EQ(page.count("#properties-form"), 0);

  // An edit of properties here writes the Home vault's note and nothing else.
  new_note(page, "家里的笔记", "# 家\n");
  page.wait("#properties-form");
  EXPECT_EQ(page.count("#tabs .tab"), 1);
  page.ok({{"action", "choose"}, {"selector", "#prop-add"}, {"value", "status"}});
  page.ok({{"action", "choose"}, {"selector", "#prop-status"}, {"value", "done"}});
  page.wait("#properties-status", "已保存");
  EXPECT_NE(read_file(vault() / "家里的笔记.md").find("status: \"done\""), std::string::npos);
  EXPECT_EQ(files_digest(help_vault()), help_before);
  EXPECT_TRUE(screenshot(page, x_, "daily-vault-switch"));

  // The help vault comes back with its own tab, not this vault's.
  page.click("#vault-switch");
  page.click("#vaults .vault-item:not(.current) .vault-open");
  page.wait("#tabs .tab[data-path=\"开始使用/Ostrel 是什么.md\"]");
  EXPECT_EQ(page.count("#tabs .tab[data-path=\"家里的笔记.md\"]"), 0);
  EXPECT_EQ(files_digest(help_vault()), help_before);
  page.finish();
}

TEST_F(UiDaily, AKilledWebProcessBringsTheWindowBackWithTheUnsavedText) {
  {
    PageDriver page(driver_dir_);
    accept_home(page);
    page.key("n", true);
    page.fill(".dialog input", "草稿");
    page.click(".dialog .btn-primary");
    page.wait("#doc-path .crumb.current", "草稿");
    page.type("进程停止前");
    // Right after another key: this one's draft waits a moment for storage.
    page.type("写下的字");
    page.frame();
    // A moment after typing, every key is in storage without anything asking for it.
    EXPECT_TRUE(eventually([&] {
      return page.ok({{"action", "stored-drafts"}}) == Json::array({"进程停止前写下的字"});
    }));
  }
  const pid_t web = main_web_process(program_.pid());
  ASSERT_GT(web, 0) << "the main window's web process";
  // The page comes back with a driver counting its steps from 0 again.
  for (const auto& entry : fs::directory_iterator(driver_dir_)) fs::remove(entry.path());
  ::kill(web, SIGKILL);

  PageDriver page(driver_dir_);
  page.wait(".toast-text", "重新载入");
  page.wait("#doc-path .crumb.current", "草稿");
  EXPECT_EQ(page.editor_text(), "进程停止前写下的字");
  EXPECT_TRUE(screenshot(page, x_, "daily-recovered"));
  page.key("s", true);
  page.wait("#save-state", "已保存");
  EXPECT_EQ(read_file(vault() / "草稿.md"), "进程停止前写下的字");
  page.finish();
}

}  // namespace
