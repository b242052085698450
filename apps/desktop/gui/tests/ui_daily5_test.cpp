// The reader and the knowledge workspace in daily use, where they once went
// wrong: a Chinese PDF whose font names a predefined CMap had no text and
// could not be found; opening the reader's find bar moved the whole page up;
// a search hit on a PDF opened it as text; the links an annotation export
// writes did not open their document, and the exported note did not show
// in the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class UiDaily5 : public WindowTest {
 protected:
  void open_home(PageDriver& page, int w, int h) {
    WindowTest::open_home(page, w, h);
    show(page, "knowledge");
  }
  // The PDF `rel` (a file at the vault's top) opened from the tree, its
  // first page drawn in the reader.
  static void open_from_tree(PageDriver& page, const std::string& rel) {
    const std::string row = "#tree .row[data-path=\"" + rel + "\"]";
    page.wait(row);
    real_click(page, row);
    page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='1']");
  }
  // Where an element lies in the window, as "left,top,width,height".
  static std::string rect_of(PageDriver& page, const std::string& selector) {
    const Json r = page.ok({{"action", "rect"}, {"selector", selector}});
    if (!r.is_object()) return "none";
    return std::to_string(r["left"].get<double>()) + "," + std::to_string(r["top"].get<double>()) +
           "," + std::to_string(r["width"].get<double>()) + "," +
           std::to_string(r["height"].get<double>());
  }
};

TEST_F(UiDaily5, AChinesePdfWithAPredefinedCmapShowsItsTextAndIsFound) {
  PageDriver page(driver_dir_, {.wait_ms = 60000});
  open_home(page, 1440, 900);
  // 中文字 in STSong-Light through UniGB-UCS2-H, no font embedded.
  make_cmap_pdf(vault(), "中文资料", "4E2D65875B57");
  page.wait("#index-status", "索引已更新");

  search_for(page, "中文字");
  page.wait("#search-results .result[data-path=\"中文资料.pdf\"]");
  EXPECT_TRUE(screenshot(page, x_, "daily5-cmap-search-1440x900", 1440, 900));

  // Opened from the hit, the page shows the text.
  real_click(page, "#search-results .result[data-path=\"中文资料.pdf\"]");
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='1']");
  page.wait("#reader-pages .textLayer", "中文字");
  // And found inside the document too.
  xdo({"key", "ctrl+f"});
  page.wait("#reader-find:not([hidden])");
  type_into(page, "#reader-find-input", "文字");
  page.wait("#reader-find-count", "1 / 1");
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  EXPECT_TRUE(screenshot(page, x_, "daily5-cmap-reader-1440x900", 1440, 900));
  page.finish();
}

TEST_F(UiDaily5, TheFindBarLeavesTheWindowInPlaceAndAPageComesBackDrawn) {
  PageDriver page(driver_dir_);
  open_home(page, 1280, 800);
  // The word looked for at the foot of a long page, so finding it scrolls.
  std::string first = "TIDE TABLES";
  for (int line = 0; line < 44; ++line) first += "\nline " + std::to_string(line);
  first += "\nHARBOUR LIGHTS AT DUSK";
  const fs::path made = make_pdf_of(scratch(), "harbour", {first, "Second"});
  fs::copy_file(made, vault() / "harbour.pdf");
  open_from_tree(page, "harbour.pdf");
  EXPECT_GT(dark_pixels(page, "#reader-pages .reader-canvas"), 100u) << "the page is drawn";

  const std::vector<std::string> held = {"#app", ".navbar", ".reader-bar", ".reader-side"};
  for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{800, 600}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    fit_window(x_, page, program_.pid(), w, h);
    page.settle();
    std::vector<std::string> before;
    for (const std::string& s : held) before.push_back(rect_of(page, s));
    // Opened by its button and by its key; a word found; closed with Escape.
    for (const bool by_key : {false, true}) {
      if (by_key) xdo({"key", "ctrl+f"});
      else real_click(page, "#reader-find-open");
      page.wait("#reader-find:not([hidden])");
      wait_for_focus(page, "#reader-find-input");
      type_keys("HARBOUR");
      page.wait("#reader-find-count", "1 / 1");
      page.settle();
      EXPECT_EQ(rect_of(page, "#app"), before[0]) << "the page moved while the bar is open";
      EXPECT_EQ(rect_of(page, ".navbar"), before[1]) << "the page moved while the bar is open";
      if (by_key) {
        EXPECT_TRUE(screenshot(
            page, x_, "daily5-find-open-" + std::to_string(w) + "x" + std::to_string(h), w, h));
      }
      xdo({"key", "Escape"});
      page.wait("#reader-find[hidden]");
      page.settle();
      for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(rect_of(page, held[i]), before[i]) << held[i];
      for (const char* scroller : {"html", "body", "#app", ".shell", ".workspaces",
                                   ".ws-pane[data-workspace=\"reader\"]", "#reader-workspace"})
        EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", scroller}, {"name", "scrollTop"}}),
                  Json(0))
            << scroller;
    }
  }

  // Away to the notes and back: the page is drawn, not blank.
  fit_window(x_, page, program_.pid(), 1440, 900);
  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  page.wait("#knowledge-columns:not([hidden])");
  page.settle();
  real_click(page, ".nav-item[data-workspace=\"reader\"]");
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='1']");
  EXPECT_TRUE(eventually([&] { return dark_pixels(page, "#reader-pages .reader-canvas") > 100; }))
      << "the page came back blank";
  EXPECT_TRUE(screenshot(page, x_, "daily5-reader-back-1440x900", 1440, 900));
  page.finish();
}

TEST_F(UiDaily5, ExportedAnnotationsLinkBackToTheirPageFromThePreviewAndTheEditor) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  // A PDF of the vault, in a folder whose name a link must encode.
  const std::string dir = "field docs (1)#2";
  fs::create_directories(vault() / dir);
  fs::copy_file(make_pdf_of(scratch(), "survey", {"Morning survey", "A lantern hung by the gate"}),
                vault() / dir / "survey.pdf");
  const std::string folder_row = "#tree .row[data-path=\"" + dir + "\"]";
  page.wait(folder_row);
  real_click(page, folder_row + " .row-label");
  const std::string pdf_row = "#tree .row[data-path=\"" + dir + "/survey.pdf\"]";
  page.wait(pdf_row);
  real_click(page, pdf_row);
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='1']");
  export_highlight_of(page, "lantern", 2);
  const std::string note_rel = dir + "/survey 的批注.md";
  ASSERT_TRUE(eventually([&] { return fs::exists(vault() / note_rel); }));
  const std::string text = read_file(vault() / note_rel);
  const std::string href = "field%20docs%20%281%29%232/survey.pdf#page=2";
  EXPECT_NE(text.find("[第 2 页](" + href + ")"), std::string::npos) << text;

  // Back in the notes, the note's preview shows the link, and it opens the
  // PDF at its page.
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  // The new note is in the tree at once.
  const std::string note_row = "#tree .row[data-path=\"" + note_rel + "\"]";
  page.wait(note_row);
  real_click(page, note_row);
  page.wait("#tabs .tab.active[data-path=\"" + note_rel + "\"]");
  real_click(page, "#toggle-preview");
  const std::string link = "#preview a[href=\"" + href + "\"]";
  page.wait(link, "第 2 页");
  EXPECT_TRUE(screenshot(page, x_, "daily5-export-preview-1440x900", 1440, 900));
  real_click(page, link);
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='2']");
  EXPECT_EQ(page.text("#reader-title"), "survey");

  // And from the editor with Ctrl and a click.
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  real_click(page, "#toggle-preview");
  page.wait("#editor .cm-content");
  ctrl_click_text(page, "[第 2 页](");
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='2']");
  EXPECT_EQ(page.text("#reader-title"), "survey");
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  EXPECT_TRUE(screenshot(page, x_, "daily5-export-followed-1440x900", 1440, 900));
  page.finish();
}

}  // namespace
