// A PDF from outside the vaults in daily use, where it once went wrong: the
// passage sent to 随手记 and the exported annotations linked back to it
// through its display path ("folder/name"), a file URL that named no file,
// and 随手记 showed that link as raw Markdown. Now both link to the file's
// own address, the link in 随手记 is a link, and each opens the document at
// its page; away from the reader and back, the page is drawn.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"
#include "platform/core/text.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class UiDaily6 : public WindowTest {
 protected:
  void open_home(PageDriver& page, int w, int h) {
    WindowTest::open_home(page, w, h);
    show(page, "knowledge");
  }
  void expect_reader_at(PageDriver& page, int at) {
    page.wait("#reader-title", "tide report");
    page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='" +
              std::to_string(at) + "']");
    EXPECT_EQ(page.text("#reader-title"), "tide report");
    EXPECT_EQ(page.attr("#reader", "data-source"), Json("local"));
  }
};

TEST_F(UiDaily6, APdfFromOutsideTheVaultsLinksBackFromItsCaptureAndItsExport) {
  PageDriver page(driver_dir_, {.wait_ms = 60000, .stop_after_failure = true});
  open_home(page, 1440, 900);
  // Outside every vault, in a folder whose name a URL must encode.
  const fs::path folder = scratch() / "old downloads (2)";
  fs::create_directories(folder);
  const fs::path pdf = folder / "tide report.pdf";
  fs::rename(
      make_pdf_of(scratch(), "tide-report", {"Tides turn at dawn", "A lantern hung by the gate"}),
      pdf);
  const std::string url = "file://" + ostrel::core::percent_encode_path(pdf.string());

  const std::vector<Window> before = x_.windows_of(program_.pid());
  real_click(page, "#reader-open");
  const Window picker = new_window_since(x_, program_.pid(), before);
  ASSERT_NE(picker, 0u) << "no open dialog";
  answer_file_dialog(x_, picker, pdf.string());
  page.wait("#reader-title", "tide report");
  expect_reader_at(page, 1);
  page.wait("#reader[data-rendered-page='1'] .textLayer span");
  page.settle();

  // A word of the first page to 随手记, with where it came from.
  ASSERT_NO_FATAL_FAILURE(double_click_first_word(page));
  page.wait("#reader-selection:not([hidden]) .reader-selection-quote", "Tides");
  real_click(page, "#reader-send-capture");
  page.wait(".toast-text", "已记到随手记");
  std::vector<std::string> captures;
  for (const auto& f : fs::directory_iterator(vault() / "随手记"))
    captures.push_back(read_file(f.path()));
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_NE(captures[0].find("——摘自《tide report》，[第 1 页](" + url + "#page=1)"),
            std::string::npos)
      << captures[0];

  // Away to the notes and to the settings, and back: the page is drawn.
  for (const char* away : {"knowledge", "settings"}) {
    show(page, away);
    page.settle();
    show(page, "reader");
    expect_reader_at(page, 1);
    EXPECT_TRUE(eventually([&] { return dark_pixels(page, "#reader-pages .reader-canvas") > 100; }))
        << "the page came back blank from " << away;
  }
  EXPECT_TRUE(screenshot(page, x_, "daily6-reader-back-1440x900", 1440, 900));

  // Annotations exported into the open vault link to the file's pages.
  export_highlight_of(page, "lantern", 2);
  const std::string note_rel = "tide report 的批注.md";
  ASSERT_TRUE(eventually([&] { return fs::exists(vault() / note_rel); }));
  const std::string text = read_file(vault() / note_rel);
  EXPECT_NE(text.find("[第 2 页](" + url + "#page=2)"), std::string::npos) << text;

  // The exported note's link, in its preview and with Ctrl and a click in
  // the editor, opens the file at its page.
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  show(page, "knowledge");
  const std::string note_row = "#tree .row[data-path=\"" + note_rel + "\"]";
  page.wait(note_row);
  real_click(page, note_row);
  page.wait("#tabs .tab.active[data-path=\"" + note_rel + "\"]");
  real_click(page, "#toggle-preview");
  const std::string link = "#preview a[href=\"" + url + "#page=2\"]";
  page.wait(link, "第 2 页");
  EXPECT_TRUE(screenshot(page, x_, "daily6-export-preview-1440x900", 1440, 900));
  real_click(page, link);
  expect_reader_at(page, 2);
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  show(page, "knowledge");
  real_click(page, "#toggle-preview");
  page.wait("#editor .cm-content");
  ctrl_click_text(page, "[第 2 页](");
  expect_reader_at(page, 2);

  // 随手记 shows the passage's source as a link, and it opens the file.
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  show(page, "notes");
  page.wait("#capture-list .capture-text", "摘自《tide report》");
  page.wait("#capture-list .capture-text a.capture-link", "第 1 页");
  EXPECT_EQ(page.text("#capture-list .capture-text").find("]("), std::string::npos)
      << page.text("#capture-list .capture-text");
  EXPECT_TRUE(screenshot(page, x_, "daily6-capture-link-1440x900", 1440, 900));
  real_click(page, "#capture-list .capture-text a.capture-link");
  expect_reader_at(page, 1);
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  page.finish();
}

}  // namespace
