// Properties in the real window over a vault of 1,000 notes, past what one
// listing of the vault's properties covers: a field made for the vault,
// given a value, ordered, switched off and on, hidden and shown again, put
// in its type's fields and cleared; a package imported into another note;
// then the filter counting every note that matches, exactly. Each change is
// read back from the note and the vault's property file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/tests/live_driver.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

// Written by hand: a comment and an inline list the form must leave alone.
constexpr const char* kHandWritten =
    "---\ntitle: 手写的笔记\ntags: [a, b]\n# 留着的注释\nstatus: draft\n---\n正文\n";

class UiProperties : public WindowTest {
 protected:
  UiProperties() : WindowTest(false) {}
  // 20 folders of 50 notes: every third is done, every tenth is about history.
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    char name[32];
    for (int i = 0; i < 1000; ++i) {
      std::snprintf(name, sizeof name, "资料-%02d", i / 50);
      const fs::path folder = vault() / name;
      fs::create_directories(folder);
      std::snprintf(name, sizeof name, "笔记-%04d.md", i);
      std::string front;
      if (i % 3 == 0) front += "status: done\n";
      if (i % 10 == 0) front += "tags: [历史, 年表]\n";
      write_file(folder / name, (front.empty() ? "" : "---\n" + front + "---\n") + "正文\n");
    }
    write_file(vault() / "手写.md", kHandWritten);
    write_file(vault() / "另一篇.md", "另一篇的正文\n");
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  Json manifest() const {
    const std::string text = read_file(vault() / ".ostrel-properties.json");
    return text.empty() ? Json() : Json::parse(text, nullptr, false);
  }
  // The note's entry in the property file (the only note this test gives one
  // to before the import).
  Json entry_of(const std::string& stable_id) const {
    const Json m = manifest();
    return m.is_object() && m["documents"].contains(stable_id) ? m["documents"][stable_id] : Json();
  }
  void open_note(PageDriver& page, const std::string& rel, const std::string& title) {
    page.ok({{"action", "wait"},
             {"selector", "#tree .row[data-path=\"" + rel + "\"]"},
             {"timeoutMs", 120000}});
    page.click("#tree .row[data-path=\"" + rel + "\"]");
    page.wait("#doc-path .crumb.current", title);
    page.click(".panel-tab[data-panel=\"properties\"]");
    page.wait("#properties-form");
  }
};

TEST_F(UiProperties, EveryActionFromThePanelAndAnExactFilterOverTheVault) {
  PageDriver page(driver_dir_, {.wait_ms = 120000, .stop_after_failure = true});
  confirm_home(page);
  fit_window(x_, page, program_.pid(), 1440, 900);
  open_note(page, "手写.md", "手写");

  // A field for the whole vault; making it leaves the note's text alone.
  page.click("#prop-new-field");
  page.fill("#prop-new-label", "标签");
  page.fill("#prop-new-key", "rating");
  page.click("#prop-new-dialog .btn-primary");
  page.wait("#prop-new-problem", "已有名为“标签”的字段");
  page.fill("#prop-new-label", "评分");
  page.ok({{"action", "choose"}, {"selector", "#prop-new-kind"}, {"value", "number"}});
  page.click("#prop-new-dialog .btn-primary");
  page.wait("#properties-status", "已创建字段");
  page.wait("#properties-form .prop-row[data-key=\"rating\"]");
  EXPECT_EQ(read_file(vault() / "手写.md"), kHandWritten);
  Json m = manifest();
  ASSERT_TRUE(m.is_object());
  ASSERT_EQ(m["customDefinitions"].size(), 1u);
  EXPECT_EQ(m["customDefinitions"][0]["key"], "rating");
  ASSERT_EQ(m["documents"].size(), 1u);
  const std::string id = m["documents"].begin().key();

  // A value: one line added at the block's end, every other byte kept.
  page.ok({{"action", "choose"}, {"selector", "#prop-rating"}, {"value", "4"}});
  page.wait("#properties-status", "已保存");
  EXPECT_EQ(
      read_file(vault() / "手写.md"),
      "---\ntitle: 手写的笔记\ntags: [a, b]\n# 留着的注释\nstatus: draft\nrating: 4\n---\n正文\n");

  // Ordered above the field before it, then pinned.
  const std::string menu = ".prop-row-menu[data-key=\"rating\"]";
  page.ok({{"action", "choose"}, {"selector", menu}, {"value", "up"}});
  page.wait("#properties-status", "已保存");
  Json order = entry_of(id)["order"];
  ASSERT_TRUE(order.is_array());
  const auto at = [&](const std::string& k) {
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i] == k) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(at("rating"), 0);
  EXPECT_LT(at("rating"), at("status")) << order.dump();
  page.ok({{"action", "choose"}, {"selector", menu}, {"value", "pin"}});
  page.wait("#properties-form .prop-row[data-key=\"rating\"] .prop-pin");
  EXPECT_EQ(entry_of(id)["pinned"], Json::array({"rating"}));

  // Switched off for the vault, then on again from its chip.
  page.ok({{"action", "choose"}, {"selector", menu}, {"value", "disable"}});
  page.wait("#properties-disabled .chip[data-key=\"rating\"]");
  EXPECT_EQ(page.count("#properties-form .prop-row[data-key=\"rating\"]"), 0);
  EXPECT_EQ(manifest()["customDefinitions"][0]["disabled"], true);
  page.click("#properties-disabled .chip[data-key=\"rating\"]");
  page.wait("#properties-status", "已启用“评分”");
  EXPECT_EQ(manifest()["customDefinitions"][0]["disabled"], false);

  // Hidden on this note, then shown again.
  page.ok({{"action", "choose"}, {"selector", menu}, {"value", "hide"}});
  page.wait("#properties-hidden .chip[data-key=\"rating\"]");
  EXPECT_EQ(page.count("#properties-form .prop-row[data-key=\"rating\"]"), 0);
  EXPECT_EQ(entry_of(id)["hidden"], Json::array({"rating"}));
  page.click("#properties-hidden .chip[data-key=\"rating\"]");
  page.wait("#properties-form .prop-row[data-key=\"rating\"]");
  EXPECT_EQ(entry_of(id)["hidden"], Json::array());

  // The note type's fields take the new one.
  page.click("#prop-edit-profile");
  page.click("#prop-profile-list input[data-key=\"rating\"]");
  page.click("#prop-profile-dialog .btn-primary");
  page.wait("#properties-status", "类型的字段");
  const Json profile = manifest()["typeProfileOverrides"]["note"];
  EXPECT_EQ(profile, Json::array({"tags", "description", "aliases", "rating"})) << profile.dump();

  // The value cleared: the note is byte for byte as it was written.
  page.ok({{"action", "choose"}, {"selector", menu}, {"value", "restore"}});
  page.wait("#properties-status", "已清除“评分”的值");
  EXPECT_EQ(read_file(vault() / "手写.md"), kHandWritten);

  // Exported from here, imported into another note.
  page.click("#prop-export");
  const std::string package =
      page.ok({{"action", "prop"}, {"selector", "#prop-export-text"}, {"name", "value"}})
          .get<std::string>();
  const Json exported = Json::parse(package, nullptr, false);
  ASSERT_TRUE(exported.is_object()) << package;
  EXPECT_EQ(exported["values"]["title"], "手写的笔记");
  page.click("#prop-export-dialog .dialog-buttons .btn");
  open_note(page, "另一篇.md", "另一篇");
  page.click("#prop-import");
  page.fill("#prop-import-text",
            "{\"fields\": [], \"values\": {\"rating\": 2, \"title\": \"导入的\"}}");
  page.click("#prop-import-dialog .btn-primary");
  page.wait("#properties-status", "已导入属性");
  EXPECT_EQ(read_file(vault() / "另一篇.md"),
            "---\nrating: 2\ntitle: \"导入的\"\n---\n另一篇的正文\n");
  // The vault's most used tags, offered from every note's front matter.
  page.click("#prop-tag-suggestions .chip[data-tag=\"历史\"]");
  page.wait("#properties-form .prop-row[data-key=\"tags\"]");
  EXPECT_TRUE(eventually([&] {
    return read_file(vault() / "另一篇.md") ==
           "---\nrating: 2\ntitle: \"导入的\"\ntags: [\"历史\"]\n---\n另一篇的正文\n";
  })) << read_file(vault() / "另一篇.md");
  EXPECT_TRUE(screenshot(page, x_, "properties-panel", 1440, 900));

  // The filter reads every note of the vault: exact counts, no "at least".
  real_click(page, "#property-filter-toggle");
  page.wait("#property-filter-key option[value=\"status\"]");
  page.ok({{"action", "choose"}, {"selector", "#property-filter-key"}, {"value", "status"}});
  page.wait("#search-results .results-summary", "335 篇笔记");
  real_click(page, "#property-filter-value");
  type_into(page, "#property-filter-value", "done");
  page.wait("#search-results .results-summary", "334 篇笔记");
  page.ok({{"action", "choose"}, {"selector", "#property-filter-key"}, {"value", "tags"}});
  page.ok({{"action", "insert-text"},
           {"selector", "#property-filter-value"},
           {"value", "历史"},
           {"replace", true},
           {"timeoutMs", 60000}});
  page.wait("#search-results .results-summary", "101 篇笔记");
  EXPECT_EQ(page.count("#search-results .result[data-path=\"资料-19/笔记-0990.md\"]"), 1);
  EXPECT_EQ(page.text("#search-results .results-summary").find("至少"), std::string::npos);
  EXPECT_TRUE(screenshot(page, x_, "properties-filter", 1440, 900));
  page.finish();
}

}  // namespace
