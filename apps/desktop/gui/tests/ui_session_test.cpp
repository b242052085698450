// A restart brings the window back as it was left: each vault's tabs, the
// note shown and where it was scrolled, and the workspace; a tab whose note
// went meanwhile is left out. And once the help centre was removed from the
// vault list, the vault menu offers to add it again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

constexpr const char* kHelpName = "Ostrel 帮助中心";

class UiSession : public WindowTest {
 protected:
  fs::path session_file() const { return folders_.data() / "window-session.json"; }
  // The record as last written, null while there is none.
  Json session() const {
    if (!fs::exists(session_file())) return nullptr;
    Json doc = Json::parse(read_file(session_file()), nullptr, false);
    return doc.is_object() && doc.contains("session") ? doc["session"] : Json(nullptr);
  }
  // The note named, from the quick switcher, kept in its own tab.
  static void open_kept(PageDriver& page, const std::string& name, const std::string& rel) {
    switch_to_note(page, name, rel);
    page.ok({{"action", "dblclick"}, {"selector", "#tabs .tab.active[data-path=\"" + rel + "\"]"}});
    page.wait("#tabs .tab.active:not(.preview)[data-path=\"" + rel + "\"]");
  }
  static void switch_vault(PageDriver& page, const std::string& name) {
    page.click("#vault-switch");
    page.wait("#vaults .vault-item");
    page.click("#vaults .vault-item:not(.current) .vault-open");
    page.wait(".vault-name", name);
  }
  static std::string paths_of_tabs(PageDriver& page) {
    std::string out;
    for (int i = 1; i <= page.count("#tabs .tab"); ++i) {
      const Json path = page.ok({{"action", "attr"},
                                 {"selector", "#tabs .tab:nth-child(" + std::to_string(i) + ")"},
                                 {"name", "data-path"}});
      out += (path.is_string() ? path.get<std::string>() : std::string("?")) + ";";
    }
    return out;
  }
};

TEST_F(UiSession, ARestartBringsBackEachVaultsTabsTheWorkspaceAndTheScroll) {
  double scrolled = 0;
  {
    PageDriver page(driver_dir_);
    open_home(page, 1440, 900);
    std::string long_note = "# 长文\n";
    for (int i = 0; i < 400; ++i) long_note += "\n第 " + std::to_string(i) + " 行。\n";
    write_file(vault() / "长文.md", long_note);
    write_file(vault() / "短文.md", "# 短文\n");
    write_file(vault() / "将删除.md", "# 将删除\n");
    page.wait("#tree .row[data-path=\"将删除.md\"]");
    // The Home vault: three kept tabs, the long note shown and scrolled.
    open_kept(page, "将删除", "将删除.md");
    open_kept(page, "短文", "短文.md");
    open_kept(page, "长文", "长文.md");
    // The help vault: two tabs of its own.
    switch_vault(page, kHelpName);
    open_kept(page, "Ostrel 是什么", "开始使用/Ostrel 是什么.md");
    open_kept(page, "支持的文档格式", "知识库与笔记/支持的文档格式.md");
    // Back in the Home vault, the long note shown and scrolled.
    switch_vault(page, "Ostrel");
    page.wait("#tabs .tab.active[data-path=\"长文.md\"]");
    page.wait("#editor .cm-content", "第 10 行");
    const Json at =
        page.ok({{"action", "scroll"}, {"selector", "#editor .cm-scroller"}, {"value", 2400}});
    ASSERT_GT(at["scrollTop"].get<double>(), 1000);
    // Where the editor settled once it measured the lines it scrolled to.
    ASSERT_TRUE(eventually([&] {
      const Json top = page.ok(
          {{"action", "prop"}, {"selector", "#editor .cm-scroller"}, {"name", "scrollTop"}});
      const Json s = session();
      if (!top.is_number() || !s.is_object()) return false;
      scrolled = top.get<double>();
      for (const auto& [id, v] : s["vaults"].items())
        if (v["scroll"].is_object())
          for (const auto& [note, px] : v["scroll"].items())
            if (px.is_number() && std::abs(px.get<double>() - scrolled) < 2) return scrolled > 1000;
      return false;
    })) << session().dump();
    // Left in the reader.
    real_click(page, ".nav-item[data-workspace=\"reader\"]");
    page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden])");
    ASSERT_TRUE(eventually([&] {
      const Json s = session();
      if (!s.is_object() || s["workspace"] != "reader" || !s["vaults"].is_object() ||
          s["vaults"].size() != 2)
        return false;
      for (const auto& [id, v] : s["vaults"].items())
        if (v["tabs"].size() == 3 && v["scroll"].is_object() && !v["scroll"].empty()) return true;
      return false;
    })) << session().dump();
    page.finish();
  }
  program_.stop();
  // A note removed while the program was closed.
  fs::remove(vault() / "将删除.md");
  for (const auto& entry : fs::directory_iterator(driver_dir_)) fs::remove_all(entry.path());
  ASSERT_TRUE(program_.start(driver_dir_));

  PageDriver page(driver_dir_);
  page.wait(".nav-item.current[data-workspace=\"reader\"]");
  fit_window(x_, page, program_.pid(), 1440, 900);
  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  page.wait("#tabs .tab.active[data-path=\"长文.md\"]");
  EXPECT_EQ(page.text(".vault-name"), "Ostrel");
  EXPECT_EQ(paths_of_tabs(page), "短文.md;长文.md;") << "the removed note's tab is left out";
  EXPECT_EQ(page.count("#tabs .tab.preview"), 0);
  EXPECT_TRUE(eventually([&] {
    const Json top =
        page.ok({{"action", "prop"}, {"selector", "#editor .cm-scroller"}, {"name", "scrollTop"}});
    return top.is_number() && std::abs(top.get<double>() - scrolled) < 2;
  })) << page.ok({{"action", "prop"}, {"selector", "#editor .cm-scroller"}, {"name", "scrollTop"}})
      << " " << session().dump();
  EXPECT_TRUE(screenshot(page, x_, "session-restored", 1440, 900));
  switch_vault(page, kHelpName);
  page.wait("#tabs .tab.active[data-path=\"知识库与笔记/支持的文档格式.md\"]");
  EXPECT_EQ(paths_of_tabs(page), "开始使用/Ostrel 是什么.md;知识库与笔记/支持的文档格式.md;");
  page.finish();
}

TEST_F(UiSession, TheVaultMenuAddsTheRemovedHelpCentreAgain) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  const fs::path help = folders_.data().parent_path() / "data-libraries" / kHelpName;
  write_file(help / "我的笔记.md", "# 我的笔记\n");

  // Listed: nothing to add.
  page.click("#vault-switch");
  page.wait("#vaults .vault-item:not(.current)", kHelpName);
  EXPECT_EQ(page.count("#vaults [data-value=\"help\"]:not([hidden])"), 0);
  page.click("#vaults .vault-item:not(.current) .vault-forget");
  page.click(".dialog:not(#vaults) .btn-danger");
  EXPECT_TRUE(eventually([&] { return page.count("#vaults .vault-item") == 1; }));
  // Removed: the menu offers it back.
  page.wait("#vaults [data-value=\"help\"]:not([hidden])", "添加帮助中心");
  EXPECT_TRUE(screenshot(page, x_, "vaults-add-help-centre", 1440, 900));
  real_click(page, "#vaults [data-value=\"help\"]");
  page.wait(".vault-name", kHelpName);
  page.wait("#doc-path .crumb.current", "从这里开始");
  page.wait("#tree .row[data-path=\"我的笔记.md\"]");
  EXPECT_EQ(read_file(help / "我的笔记.md"), "# 我的笔记\n") << "its own notes kept";

  page.click("#vault-switch");
  page.wait("#vaults .vault-item.current", kHelpName);
  EXPECT_EQ(page.count("#vaults .vault-item"), 2);
  EXPECT_TRUE(
      eventually([&] { return page.count("#vaults [data-value=\"help\"]:not([hidden])") == 0; }));
  page.key("Escape", false);
  page.finish();
}

}  // namespace
