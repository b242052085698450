// The knowledge workspace's daily loop with real keys and pointer, where it
// once went wrong: keys typed into the quick switcher right after Ctrl+W;
// many tabs open at once; the tree's menu opened on a low row; a folder's
// 用 Zovar 预览 without the extension; 剪藏's settings kept across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class UiDaily4 : public WindowTest {
 protected:
  // The note `name` (at the vault's top) opened from the tree and its tab
  // kept by a double click (the page's own: the strip's rects are read below).
  static void open_kept(PageDriver& page, const std::string& name) {
    const std::string row = "#tree .row[data-path=\"" + name + "\"]";
    page.wait(row);
    real_click(page, row);
    page.wait("#tabs .tab.active[data-path=\"" + name + "\"]");
    page.ok({{"action", "dblclick"}, {"selector", "#tabs .tab.active"}});
    page.wait("#tabs .tab.active:not(.preview)[data-path=\"" + name + "\"]");
  }
  static double number(PageDriver& page, const std::string& selector, const std::string& name) {
    const Json v = page.ok({{"action", "prop"}, {"selector", selector}, {"name", name}});
    return v.is_number() ? v.get<double>() : -1e9;
  }
  // Whether the tab `tab` is scrolled wholly into the strip's view.
  static bool shown_in_strip(PageDriver& page, const std::string& tab) {
    const double left = number(page, tab, "offsetLeft") - number(page, "#tabs", "offsetLeft") -
                        number(page, "#tabs", "scrollLeft");
    const double width = number(page, tab, "offsetWidth");
    return width > 0 && left >= 0 && left + width <= number(page, "#tabs", "clientWidth") + 0.5;
  }
  // Whether the element `selector` lies wholly inside `outer` (the window
  // itself when "window") on the screen.
  static bool inside(PageDriver& page, const std::string& selector, const std::string& outer) {
    const Json a = page.ok({{"action", "rect"}, {"selector", selector}});
    Json b = outer == "window" ? a : page.ok({{"action", "rect"}, {"selector", outer}});
    if (!a.is_object() || !b.is_object()) return false;
    if (outer == "window")
      b = Json{{"left", 0}, {"top", 0}, {"width", a["innerWidth"]}, {"height", a["innerHeight"]}};
    const double l = a["left"], t = a["top"], w = a["width"], h = a["height"];
    const double bl = b["left"], bt = b["top"], bw = b["width"], bh = b["height"];
    return w > 0 && h > 0 && l >= bl - 0.5 && t >= bt - 0.5 && l + w <= bl + bw + 0.5 &&
           t + h <= bt + bh + 0.5;
  }
  // A real right click on the row `selector`, near its start.
  static void right_click(PageDriver& page, const std::string& selector) {
    const Json r = page.ok({{"action", "rect"}, {"selector", selector}});
    ASSERT_TRUE(r.is_object());
    xdo({"mousemove", std::to_string(static_cast<int>(r["left"].get<double>() + 40)),
         std::to_string(static_cast<int>(r["top"].get<double>() + r["height"].get<double>() / 2)),
         "click", "3"});
  }
  void restart() {
    program_.stop();
    for (const auto& entry : fs::directory_iterator(driver_dir_)) fs::remove_all(entry.path());
    ASSERT_TRUE(program_.start(driver_dir_));
  }
};

TEST_F(UiDaily4, KeysTypedIntoTheSwitcherRightAfterCtrlWReachItsField) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  for (const char* name : {"alpha.md", "bravo.md", "charlie.md", "target-note.md"})
    write_file(vault() / name, std::string("# ") + name + "\n\nbody\n");
  for (const char* name : {"alpha.md", "bravo.md", "charlie.md"}) open_kept(page, name);
  real_click(page, "#editor .cm-content");
  wait_for_focus(page, "#editor .cm-content");

  // Ctrl+W, the switcher's key and the query at once, as a person types them.
  xdo({"key", "ctrl+w", "ctrl+p"});
  type_keys("target");
  page.wait("#quick-input");
  EXPECT_TRUE(eventually([&] {
    return page.ok({{"action", "prop"}, {"selector", "#quick-input"}, {"name", "value"}}) ==
           "target";
  })) << page.ok({{"action", "prop"}, {"selector", "#quick-input"}, {"name", "value"}});
  page.wait(".quick-item.active[data-path=\"target-note.md\"]");
  // The note the close left open took none of the keys (its tab goes once
  // the next note is shown).
  page.wait("#tabs .tab.active[data-path=\"bravo.md\"]");
  EXPECT_EQ(page.count("#tabs .tab[data-path=\"charlie.md\"]"), 0);
  EXPECT_EQ(page.editor_text(), "# bravo.md\n\nbody\n");
  xdo({"key", "Return"});
  page.wait("#tabs .tab.active[data-path=\"target-note.md\"]");
  EXPECT_EQ(page.editor_text(), "# target-note.md\n\nbody\n");
  for (const char* name : {"alpha.md", "bravo.md", "charlie.md", "target-note.md"})
    EXPECT_EQ(read_file(vault() / name), std::string("# ") + name + "\n\nbody\n") << name;
  page.finish();
}

TEST_F(UiDaily4, ManyTabsKeepTheActiveOneShownAndEveryOneReachable) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  std::vector<std::string> names;
  for (int i = 1; i <= 16; ++i) {
    names.push_back("周报 第" + std::to_string(i) + "周.md");
    write_file(vault() / names.back(), "# 周报\n");
  }
  for (const std::string& name : names) open_kept(page, name);
  EXPECT_EQ(page.count("#tabs .tab"), 16);

  for (const auto& [w, h] : {std::pair{1440, 900}, std::pair{800, 600}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    fit_window(x_, page, program_.pid(), w, h);
    // The active tab, the last opened, is shown whole inside the strip, its
    // label drawn.
    const std::string active = "#tabs .tab.active[data-path=\"" + names.back() + "\"]";
    EXPECT_TRUE(eventually([&] { return shown_in_strip(page, active); }));
    EXPECT_EQ(page.text(active + " .tab-label"), "周报 第16周");
    const Json label = page.ok(
        {{"action", "prop"}, {"selector", active + " .tab-label"}, {"name", "offsetWidth"}});
    ASSERT_TRUE(label.is_number());
    EXPECT_GT(label.get<double>(), 40) << label.dump();
    xdo({"mousemove", std::to_string(w - 10), std::to_string(h - 10)});
    EXPECT_TRUE(
        screenshot(page, x_, "daily4-tabs-" + std::to_string(w) + "x" + std::to_string(h), w, h));

    // The first tab, scrolled out of the strip, is reached from its list.
    EXPECT_FALSE(shown_in_strip(page, "#tabs .tab[data-path=\"" + names.front() + "\"]"));
    page.wait("#tabs-more:not([hidden])");
    real_click(page, "#tabs-more");
    const std::string entry = ".menu-item[data-action=\"tab-0\"]";
    page.wait(entry, "周报 第1周");
    EXPECT_EQ(page.count(".menu .menu-item"), 16);
    real_click(page, entry);
    const std::string first = "#tabs .tab.active[data-path=\"" + names.front() + "\"]";
    page.wait(first);
    EXPECT_TRUE(eventually([&] { return shown_in_strip(page, first); }));
    // And back to the last the same way.
    real_click(page, "#tabs-more");
    real_click(page, ".menu-item[data-action=\"tab-15\"]");
    page.wait(active);
  }
  page.finish();
}

TEST_F(UiDaily4, TheTreeMenuOnALowRowStaysInsideTheWindow) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  char name[32];
  for (int i = 0; i < 60; ++i) {
    std::snprintf(name, sizeof name, "entry-%02d.md", i);
    write_file(vault() / name, "# entry\n");
  }
  page.wait("#tree .row[data-path=\"entry-00.md\"]");
  // The lowest row drawn wholly inside the window.
  std::string low;
  double low_top = 0;
  const Json tree = page.ok({{"action", "rect"}, {"selector", "#tree"}});
  ASSERT_TRUE(tree.is_object());
  const double tree_bottom = tree["top"].get<double>() + tree["height"].get<double>();
  for (const Json& row : page.tree_rows()) {
    const std::string path = row["path"];
    const Json r =
        page.ok({{"action", "rect"}, {"selector", "#tree .row[data-path=\"" + path + "\"]"}});
    if (!r.is_object()) continue;
    const double top = r["top"], height = r["height"];
    if (top + height <= tree_bottom && top > low_top) low = path, low_top = top;
  }
  ASSERT_FALSE(low.empty());
  EXPECT_GT(low_top, 900 / 2) << "a row in the window's lower half";
  right_click(page, "#tree .row[data-path=\"" + low + "\"]");
  const std::string trash = ".menu-item[data-action=\"trash\"]";
  page.wait(trash, "移到废纸篓");
  const Json menu = page.ok({{"action", "rect"}, {"selector", ".menu"}});
  ASSERT_TRUE(menu.is_object());
  EXPECT_GT(low_top + menu["height"].get<double>(), 900) << "the menu would not fit below the row";
  EXPECT_TRUE(inside(page, ".menu", "window")) << menu.dump();
  EXPECT_TRUE(inside(page, trash, "window"));
  EXPECT_TRUE(screenshot(page, x_, "daily4-low-menu-1440x900", 1440, 900));
  real_click(page, trash);
  page.wait(".toast-text", "废纸篓");
  EXPECT_TRUE(eventually([&] { return !fs::exists(vault() / low); })) << low;
  page.finish();
}

TEST_F(UiDaily4, ZovarPreviewWithoutTheExtensionSaysSoAndOpensTheExtensions) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  fs::create_directories(vault() / "文档站");
  write_file(vault() / "文档站" / "首页.md", "# 首页\n");
  const std::string row = "#tree .row[data-path=\"文档站\"]";
  page.wait(row);
  right_click(page, row);
  const std::string item = ".menu-item[data-action=\"zovar-preview\"]";
  page.wait(item, "用 Zovar 预览");
  real_click(page, item);
  // A sentence that says what is missing and what to do, and the screen it names.
  const std::string said = page.wait(".toast-error .toast-text", "Zovar");
  EXPECT_NE(said.find("没有附带 Zovar 扩展"), std::string::npos) << said;
  EXPECT_NE(said.find("不能在“设置 › 扩展”中另外安装"), std::string::npos) << said;
  EXPECT_NE(said.find("“导出”"), std::string::npos) << said;
  page.wait(".nav-item.current[data-workspace=\"settings\"]");
  page.wait(".settings-tab.current[data-section=\"extensions\"]");
  page.wait(".settings-pane[data-section=\"extensions\"]:not([hidden]) .ext-view", "已安装的扩展");
  // Where the sentence points, the page says why nothing is there to install.
  page.wait(".ext-bundled", "已附带全部官方扩展");
  EXPECT_TRUE(screenshot(page, x_, "daily4-zovar-1440x900", 1440, 900));
  // A file's menu has no such entry.
  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  real_click(page, row + " .row-label");
  page.wait("#tree .row[data-path=\"文档站/首页.md\"]");
  fit_window(x_, page, program_.pid(), 800, 600);
  right_click(page, "#tree .row[data-path=\"文档站/首页.md\"]");
  page.wait(".menu-item[data-action=\"trash\"]");
  EXPECT_EQ(page.count(item), 0);
  xdo({"key", "Escape"});
  // The folder's entry again in a small window.
  right_click(page, row);
  real_click(page, item);
  page.wait(".settings-pane[data-section=\"extensions\"]:not([hidden]) .ext-view");
  page.wait(".toast-error .toast-text", "Zovar");
  xdo({"mousemove", "790", "590"});
  EXPECT_TRUE(screenshot(page, x_, "daily4-zovar-800x600", 800, 600));
  page.finish();
}

TEST_F(UiDaily4, WebClipSettingsAreSavedAndReadAgainAfterARestart) {
  {
    PageDriver page(driver_dir_);
    open_home(page, 1440, 900);
    real_click(page, ".nav-item[data-workspace=\"settings\"]");
    real_click(page, ".settings-tab[data-section=\"web-clip\"]");
    page.wait("#web-clip-default-vault option");
    EXPECT_EQ(
        page.ok({{"action", "prop"}, {"selector", "#web-clip-default-vault"}, {"name", "value"}}),
        "");
    // The help centre chosen as the vault clips go to.
    const Json help = page.attr("#web-clip-default-vault option:last-child", "value");
    ASSERT_TRUE(help.is_string() && !help.get<std::string>().empty());
    const std::string help_name = page.text("#web-clip-default-vault option:last-child");
    page.ok({{"action", "choose"}, {"selector", "#web-clip-default-vault"}, {"value", help}});
    page.wait(".toast-text", "剪藏的默认知识库已保存");
    EXPECT_TRUE(screenshot(page, x_, "daily4-web-clip-settings-1440x900", 1440, 900));
    page.finish();
    restart();
    PageDriver again(driver_dir_);
    again.wait(".vault-name");
    fit_window(x_, again, program_.pid(), 800, 600);
    real_click(again, ".nav-item[data-workspace=\"settings\"]");
    real_click(again, ".settings-tab[data-section=\"web-clip\"]");
    again.wait("#web-clip-default-vault option");
    EXPECT_EQ(
        again.ok({{"action", "prop"}, {"selector", "#web-clip-default-vault"}, {"name", "value"}}),
        help);
    EXPECT_EQ(again.text("#web-clip-default-vault option:checked"), help_name);
    xdo({"mousemove", "790", "590"});
    EXPECT_TRUE(screenshot(again, x_, "daily4-web-clip-settings-800x600", 800, 600));
    again.finish();
  }
}

}  // namespace
