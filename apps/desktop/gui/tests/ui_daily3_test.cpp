// The knowledge and reader workspaces with real keys and pointer: a note
// reads as laid out, its Markdown marks shown only on the line being
// written (and everywhere once the setting asks for them); a passage
// selected in a PDF goes to 随手记 with where it came from. Each test runs on
// a vault of 10,000 notes besides its own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"
#include "apps/desktop/gui/tests/notes_vault.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class UiDaily3 : public NotesVaultTest {
 protected:
  fs::path scratch() const { return folders_.data().parent_path(); }
  // The text of the editor's drawn line that holds `piece`.
  static std::string drawn_line(PageDriver& page, const std::string& piece) {
    const std::string all = page.text("#editor .cm-line");
    std::size_t at = all.find(piece);
    if (at == std::string::npos) return {};
    const std::size_t from = all.rfind('\n', at);
    const std::size_t to = all.find('\n', at);
    return all.substr(from == std::string::npos ? 0 : from + 1,
                      to == std::string::npos ? std::string::npos : to - from - 1);
  }
};

TEST_F(UiDaily3, MarkdownMarksShowOnlyOnTheLineBeingWritten) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  write_file(vault() / "layout.md", "# 版面\n\n第一段。\n");
  wait_for_row(page, "layout.md");
  real_click(page, "#tree .row[data-path=\"layout.md\"]");
  page.wait("#editor .cm-content", "第一段");

  // Typed at the end with real keys: the line being written keeps its marks.
  real_click(page, "#editor .cm-content");
  wait_for_focus(page, "#editor .cm-content");
  xdo({"key", "ctrl+End"});
  type_keys("a **bold** and `code` see [site](https://example.com/x)");
  page.wait("#editor .cm-line", "example.com/x)");
  EXPECT_EQ(drawn_line(page, "bold"), "a **bold** and `code` see [site](https://example.com/x)");
  EXPECT_EQ(drawn_line(page, "版面"), "版面") << "the heading away from the cursor";

  // The caret blinks while the note has the focus, yet no animation runs:
  // one would have the page composite a frame on every refresh while typing.
  const Json caret = page.ok({{"action", "caret-blink"}, {"timeoutMs", 15000}});
  EXPECT_EQ(caret["running"].get<int>(), 0);
  EXPECT_EQ(caret["seen"], Json::parse(R"(["visible","hidden","visible"])"));
  // Its scroller, contained, still takes the pane's height and scrolls itself.
  EXPECT_EQ(page.ok({{"action", "rect"}, {"selector", "#editor .cm-scroller"}})["height"],
            page.ok({{"action", "rect"}, {"selector", "#editor"}})["height"]);

  // The cursor goes up to the heading: the written line reads as laid out,
  // the heading shows its mark; the file keeps every mark.
  xdo({"key", "ctrl+Home"});
  EXPECT_TRUE(eventually([&] { return drawn_line(page, "bold") == "a bold and code see site"; }))
      << drawn_line(page, "bold");
  EXPECT_EQ(drawn_line(page, "版面"), "# 版面");
  EXPECT_TRUE(eventually([&] {
    return read_file(vault() / "layout.md").find("**bold** and `code` see [site](") !=
           std::string::npos;
  })) << read_file(vault() / "layout.md");
  EXPECT_TRUE(screenshot(page, x_, "daily3-live-preview-1440x900", 1440, 900));

  // 设置 › 编辑器: the marks shown everywhere, at once.
  real_click(page, ".nav-item[data-workspace=\"settings\"]");
  real_click(page, ".settings-tab[data-section=\"editor\"]");
  page.ok({{"action", "choose"}, {"selector", "#pref-showMarks"}, {"value", "true"}});
  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  EXPECT_TRUE(eventually([&] {
    return drawn_line(page, "bold") == "a **bold** and `code` see [site](https://example.com/x)";
  })) << drawn_line(page, "bold");

  fit_window(x_, page, program_.pid(), 800, 600);
  page.ok({{"action", "choose"}, {"selector", "#pref-showMarks"}, {"value", "false"}});
  xdo({"mousemove", "790", "590"});
  EXPECT_TRUE(screenshot(page, x_, "daily3-live-preview-800x600", 800, 600));
  page.finish();
}

TEST_F(UiDaily3, APassageSelectedInThePdfGoesToQuickNotesWithItsSource) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  const fs::path made = make_pdf_of(scratch(), "harbour", {"Tides turn at dawn", "Second page"});
  fs::create_directories(vault() / "资料");
  fs::copy_file(made, vault() / "资料" / "harbour.pdf");
  wait_for_row(page, "资料");
  real_click(page, "#tree .row[data-path=\"资料\"] .row-label");
  real_click(page, "#tree .row[data-path=\"资料/harbour.pdf\"]");
  page.wait("#reader[data-rendered-page='1'] .textLayer span");

  // A word chosen by a real double click on the page's text.
  ASSERT_NO_FATAL_FAILURE(double_click_first_word(page));
  page.wait("#reader-selection:not([hidden]) .reader-selection-quote", "Tides");
  EXPECT_TRUE(screenshot(page, x_, "daily3-reader-selection-1440x900", 1440, 900));
  real_click(page, "#reader-send-capture");
  page.wait(".toast-text", "已记到随手记");

  // One note in the vault's 随手记 folder: the quote, the document, its page.
  std::vector<std::string> notes;
  for (const auto& f : fs::directory_iterator(vault() / "随手记"))
    notes.push_back(read_file(f.path()));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("> Tides", 0), 0u) << notes[0];
  EXPECT_NE(notes[0].find("——摘自《harbour》，[第 1 页](%E8%B5%84%E6%96%99/harbour.pdf#page=1)"),
            std::string::npos)
      << notes[0];

  // 随手记 lists it.
  real_click(page, ".nav-item[data-workspace=\"notes\"]");
  page.wait("#capture-list .capture-text", "摘自《harbour》");
  page.finish();
}

}  // namespace
