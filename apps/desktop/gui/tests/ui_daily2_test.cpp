// The knowledge workspace's daily loop in the real program and a real window,
// driven by real keys and pointer: browsing notes through one preview tab,
// keeping a tab, closing it by key; lists and task boxes typed; back and
// forward; the command palette; the quick switcher putting the note named
// by the query first and listing files beside notes; an idea captured in
// 随手记, found again and moved into a note.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class UiDaily2 : public WindowTest {
 protected:
  // Ctrl+P, the query typed and Enter, all as real keys.
  static void switch_to(PageDriver& page, const std::string& query, const std::string& first) {
    xdo({"key", "ctrl+p"});
    page.wait("#quick-input");
    type_keys(query);
    page.wait(".quick-item.active[data-path=\"" + first + "\"]");
    xdo({"key", "Return"});
    // The note's own tab, not the crumb the previous note left.
    page.wait("#tabs .tab.active[data-path=\"" + first + "\"]");
  }
};

TEST_F(UiDaily2, BrowsingReusesThePreviewTabAndTheSwitcherPutsTheNamedNoteFirst) {
  PageDriver page(driver_dir_);
  open_home(page);
  // Names that spell 0007 out in scattered letters, and the one that is it.
  for (const char* name :
       {"0100 周报-7.md", "0070 计划.md", "笔记-0107.md", "1000-7.md", "00-17 周.md", "0107.md",
        "1007 月报.md", "0700.md", "2000 年-7.md", "0010 7 条.md", "00 待办 07.md", "00 0 7.md",
        "0007.md", "2024-10-01 读书-0007.md"})
    write_file(vault() / name, std::string("# ") + name + "\n");
  fs::create_directories(vault() / "资料");
  write_file(vault() / "资料" / "0007 附录.pdf", "%PDF-1.4\n%%EOF\n");
  page.wait("#tree .row[data-path=\"0007.md\"]");
  page.wait("#tree .row[data-path=\"资料\"]");

  // The note named 0007 is first, and the PDF of the same name is listed.
  switch_to(page, "0007", "0007.md");
  EXPECT_EQ(page.text("#doc-path .crumb.current"), "0007");
  EXPECT_EQ(page.count("#tabs .tab"), 1);
  xdo({"key", "ctrl+p"});
  page.wait("#quick-input");
  type_keys("0007");
  page.wait(".quick-item:first-child[data-path=\"0007.md\"]");
  EXPECT_EQ(page.text(".quick-item:first-child .quick-name"), "0007");
  // Then the PDF that starts with it, then the note that holds it whole,
  // though its earlier digits scatter the letters.
  EXPECT_EQ(
      page.ok(
          {{"action", "attr"}, {"selector", ".quick-item:nth-child(2)"}, {"name", "data-path"}}),
      "资料/0007 附录.pdf");
  EXPECT_EQ(
      page.ok(
          {{"action", "attr"}, {"selector", ".quick-item:nth-child(3)"}, {"name", "data-path"}}),
      "2024-10-01 读书-0007.md");
  xdo({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return page.count("#quick-switch") == 0; }));

  // Browsing: each note opened takes the preview tab's place.
  for (const auto& [query, name] : {std::pair{"0100", "0100 周报-7"}, std::pair{"0700", "0700"},
                                    std::pair{"1007", "1007 月报"}}) {
    switch_to(page, query, std::string(name) + ".md");
    page.wait("#doc-path .crumb.current", name);
    EXPECT_EQ(page.count("#tabs .tab"), 1) << name;
    EXPECT_EQ(page.count("#tabs .tab.preview.active"), 1) << name;
  }
  // A double click keeps the tab; the next note opens beside it.
  page.ok({{"action", "dblclick"}, {"selector", "#tabs .tab.active"}});
  page.wait("#tabs .tab.active:not(.preview)[data-path=\"1007 月报.md\"]");
  switch_to(page, "0007", "0007.md");
  page.wait("#tabs .tab.active.preview[data-path=\"0007.md\"]");
  EXPECT_EQ(page.count("#tabs .tab"), 2);
  // Typing keeps a tab too.
  real_click(page, "#editor .cm-content");
  wait_for_focus(page, "#editor .cm-content");
  xdo({"key", "ctrl+End"});
  type_keys(" kept");
  page.wait("#tabs .tab.active:not(.preview)[data-path=\"0007.md\"]");
  // A list goes on with Enter and ends on an empty item; Ctrl+Enter adds a
  // task box, ticks it, and the next item starts unticked.
  for (const char* keys : {"Return", "minus", "space"}) xdo({"key", keys});
  type_keys("milk");
  xdo({"key", "Return"});
  type_keys("eggs");
  xdo({"key", "Return", "Return"});
  type_keys("done");
  EXPECT_TRUE(eventually([&] {
    return page.editor_text() == "# 0007.md\n kept\n- milk\n- eggs\n\ndone";
  })) << page.editor_text();
  xdo({"key", "Up", "Up", "ctrl+Return"});
  EXPECT_TRUE(eventually([&] { return page.editor_text().ends_with("- [ ] eggs\n\ndone"); }))
      << page.editor_text();
  xdo({"key", "ctrl+Return", "End", "Return"});
  type_keys("bread");
  EXPECT_TRUE(eventually([&] {
    return page.editor_text().ends_with("- milk\n- [x] eggs\n- [ ] bread\n\ndone");
  })) << page.editor_text();
  switch_to(page, "0700", "0700.md");
  EXPECT_EQ(page.count("#tabs .tab"), 3);
  EXPECT_TRUE(screenshot(page, x_, "daily2-tabs-1280x800"));

  // Alt+← goes back to the note open before, Alt+→ forward again.
  xdo({"key", "alt+Left"});
  page.wait("#tabs .tab.active[data-path=\"0007.md\"]");
  xdo({"key", "alt+Right"});
  page.wait("#tabs .tab.active[data-path=\"0700.md\"]");

  // The command palette lists the window's actions, the workspaces, the
  // panel's sections and the open note's menu; a name typed and Enter runs one.
  xdo({"key", "ctrl+shift+p"});
  page.wait("#palette-input");
  for (const char* id : {"close-tab", "back", "forward", "toggle-task", "workspace-reader",
                         "panel-properties", "button-open-trash", "note-rename", "note-trash"})
    EXPECT_EQ(page.count(std::string(".palette-item[data-id=\"") + id + "\"]"), 1) << id;
  EXPECT_TRUE(screenshot(page, x_, "daily2-palette-1280x800"));
  type_into(page, "#palette-input", "后退");
  page.wait(".palette-item.active[data-id=\"back\"]");
  xdo({"key", "Return"});
  page.wait("#tabs .tab.active[data-path=\"0007.md\"]");
  EXPECT_EQ(page.count("#command-palette"), 0);
  xdo({"key", "alt+Right"});
  page.wait("#tabs .tab.active[data-path=\"0700.md\"]");
  EXPECT_EQ(page.count("#tabs .tab"), 3);

  // Ctrl+Tab walks the strip round; Ctrl+W closes the active tab.
  xdo({"key", "ctrl+Tab"});
  page.wait("#doc-path .crumb.current", "1007 月报");
  xdo({"key", "ctrl+w"});
  EXPECT_TRUE(eventually([&] { return page.count("#tabs .tab") == 2; }));
  EXPECT_EQ(page.count("#tabs .tab[data-path=\"1007 月报.md\"]"), 0);
  page.wait("#doc-path .crumb.current");

  fit_window(x_, page, program_.pid(), 800, 600);
  // The right column stays open beside the left one, both narrowed, the
  // note keeping its room.
  page.wait("#knowledge-columns[data-right=\"open\"][data-left=\"open\"]");
  EXPECT_TRUE(eventually([&] {
    const Json left = page.ok({{"action", "rect"}, {"selector", "#left-column"}});
    const Json right = page.ok({{"action", "rect"}, {"selector", "#right-panel"}});
    const Json editor = page.ok({{"action", "rect"}, {"selector", "#editor"}});
    return left["width"].get<double>() >= 180 && right["width"].get<double>() >= 180 &&
           editor["width"].get<double>() >= 280;
  }));
  xdo({"key", "ctrl+shift+p"});
  page.wait("#palette-input");
  xdo({"mousemove", "790", "590"});
  EXPECT_TRUE(screenshot(page, x_, "daily2-palette-800x600", 800, 600));
  xdo({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return page.count("#command-palette") == 0; }));
  // The switcher in a small window (the query filled in: the ranking by real
  // keys is checked above).
  xdo({"key", "ctrl+p"});
  page.fill("#quick-input", "0007");
  page.wait(".quick-item:first-child[data-path=\"0007.md\"]");
  xdo({"mousemove", "790", "590"});
  EXPECT_TRUE(screenshot(page, x_, "daily2-switcher-800x600", 800, 600));
  xdo({"key", "Escape"});
  fit_window(x_, page, program_.pid(), 1440, 900);
  EXPECT_TRUE(screenshot(page, x_, "daily2-tabs-1440x900", 1440, 900));

  // A button's tooltip reads on one line, not a few characters a line, and
  // the system draws no second one beside it.
  const std::vector<Window> before = x_.windows_of(program_.pid());
  Json button = page.ok({{"action", "rect"}, {"selector", "#toggle-right"}});
  ASSERT_TRUE(button.is_object());
  xdo({"mousemove", std::to_string(static_cast<int>(button["left"].get<double>() + 8)),
       std::to_string(static_cast<int>(button["top"].get<double>() + 8))});
  page.wait(".tooltip", "显示或收起右栏");
  const Json tip = page.ok({{"action", "rect"}, {"selector", ".tooltip"}});
  ASSERT_TRUE(tip.is_object());
  EXPECT_GT(tip["width"].get<double>(), 3 * tip["height"].get<double>()) << tip.dump();
  page.frame();
  for (Window w : x_.windows_of(program_.pid())) {
    if (std::ranges::find(before, w) == before.end()) {
      EXPECT_FALSE(x_.viewable(w) && x_.override_redirect(w)) << "a system tooltip";
    }
  }
  EXPECT_TRUE(screenshot(page, x_, "daily2-tooltip-1440x900", 1440, 900));
  page.finish();
}

TEST_F(UiDaily2, AnIdeaCapturedInQuickNotesIsFoundAgainAndMovedIntoANote) {
  PageDriver page(driver_dir_);
  open_home(page);
  write_file(vault() / "Reading list.md", "# Reading list\n");
  page.wait("#tree .row[data-path=\"Reading list.md\"]");
  real_click(page, ".nav-item[data-workspace=\"notes\"]");
  page.wait("#capture-list .results-empty", "还没有记录");

  // Two ideas typed and saved with Enter, the second typed on at once while
  // the first is being saved: its keys stay in the box.
  const auto box = [&] {
    return page.ok({{"action", "prop"}, {"selector", "#capture-input"}, {"name", "value"}});
  };
  real_click(page, "#capture-input");
  type_into(page, "#capture-input", "tabs should stay put 42");
  xdo({"key", "Return"});
  type_keys("read the switcher paper");
  page.wait("#capture-list .capture-text", "tabs should stay put 42");
  EXPECT_TRUE(eventually([&] { return box() == "read the switcher paper"; })) << box();
  xdo({"key", "Return"});
  page.wait("#capture-list .capture-item:nth-child(2)");
  EXPECT_EQ(box(), "");
  // Each is a note of the vault's 随手记 folder.
  std::vector<std::string> texts;
  for (const auto& f : fs::directory_iterator(vault() / "随手记"))
    texts.push_back(read_file(f.path()));
  std::ranges::sort(texts);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"read the switcher paper\n", "tabs should stay put 42\n"}));

  // Found again by two of its words; the other idea is not shown.
  real_click(page, "#capture-search");
  type_into(page, "#capture-search", "stay 42");
  EXPECT_TRUE(eventually([&] { return page.count("#capture-list .capture-item") == 1; }));
  EXPECT_EQ(page.text("#capture-list .capture-text"), "tabs should stay put 42");
  EXPECT_TRUE(screenshot(page, x_, "daily2-capture-1280x800"));

  // Moved into an existing note: appended there, gone from the list.
  real_click(page, "#capture-list .capture-item [data-action=\"move\"]");
  type_into(page, ".dialog input", "Reading list");
  xdo({"key", "Return"});
  EXPECT_TRUE(eventually([&] {
    return read_file(vault() / "Reading list.md") == "# Reading list\n\ntabs should stay put 42\n";
  })) << read_file(vault() / "Reading list.md");
  page.wait("#capture-list .results-empty", "没有符合条件的记录");
  real_click(page, "#capture-search");
  xdo({"key", "ctrl+a", "BackSpace"});
  EXPECT_TRUE(eventually([&] { return page.count("#capture-list .capture-item") == 1; }));
  EXPECT_EQ(page.text("#capture-list .capture-text"), "read the switcher paper");

  // Marked 已处理: hidden until asked for.
  real_click(page, "#capture-list .capture-item [data-action=\"done\"]");
  page.wait("#capture-list .results-empty");
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : fs::directory_iterator(vault() / "随手记"))
      if (read_file(f.path()).find("status: \"done\"") != std::string::npos) return true;
    return false;
  }));
  real_click(page, "#capture-with-done");
  page.wait("#capture-list .capture-item.done .capture-done", "已处理");
  fit_window(x_, page, program_.pid(), 800, 600);
  xdo({"mousemove", "790", "590"});
  EXPECT_TRUE(screenshot(page, x_, "daily2-capture-800x600", 800, 600));
  fit_window(x_, page, program_.pid(), 1440, 900);
  EXPECT_TRUE(screenshot(page, x_, "daily2-capture-1440x900", 1440, 900));
  page.finish();
}

TEST_F(UiDaily2, SettingsChangeTheLookAtOnceAndNameTheVersion) {
  PageDriver page(driver_dir_);
  open_home(page);
  real_click(page, ".nav-item[data-workspace=\"settings\"]");
  real_click(page, ".settings-tab[data-section=\"appearance\"]");
  page.ok({{"action", "choose"}, {"selector", "#pref-theme"}, {"value", "dark"}});
  EXPECT_EQ(page.ok({{"action", "attr"}, {"selector", "html"}, {"name", "data-theme"}}), "dark");
  page.ok({{"action", "choose"}, {"selector", "#pref-fontSize"}, {"value", "19"}});
  real_click(page, ".settings-tab[data-section=\"editor\"]");
  page.ok({{"action", "choose"}, {"selector", "#pref-lineWidth"}, {"value", "wide"}});
  EXPECT_TRUE(screenshot(page, x_, "daily2-settings-dark"));
  real_click(page, ".settings-tab[data-section=\"about\"]");
  EXPECT_EQ(page.wait("#about-version"), "Ostrel " OSTREL_TEST_VERSION);
  // The chosen size and width reach the page.
  const Json style = page.ok({{"action", "attr"}, {"selector", "html"}, {"name", "style"}});
  ASSERT_TRUE(style.is_string());
  EXPECT_NE(style.get<std::string>().find("--editor-size: 19px"), std::string::npos) << style;
  EXPECT_NE(style.get<std::string>().find("--editor-width: 960px"), std::string::npos) << style;
  page.finish();
}

}  // namespace
