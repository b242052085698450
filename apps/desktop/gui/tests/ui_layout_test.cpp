// The layout holds at 1440×900 and at 800×600: in every workspace and its
// main dialogs, with something open in each, no short control label breaks
// over two lines or ends in an ellipsis, and no control is cut by the
// window's edge or by a container that clips it. Measured in the page with
// the elements' own rectangles ("layout-faults"); each screen is kept as a
// PNG file to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

// Drives the program through a table of screens at two window sizes and reports the layout faults
// the page finds in each. screens() builds the table as pairs of callables, and the test runs
// open, settles, measures through faults(), takes the picture and then runs leave. Entries share
// one page and one vault, so fill_vault() has to run first, and their order matters:
// "reader-agent" does not switch workspace itself and works on the document that "reader" left
// open.
struct Screen {
  // Used in the trace, the failure message and the picture's name, such as
  // "layout-reader-800x600", so two entries must not share a name.
  std::string name;
  // Brings the screen up; `leave` takes it down again.
  std::function<void(PageDriver&)> open;
  // Does nothing for entries whose successor switches workspace itself or, as with "reader",
  // builds on what is shown. Dialogs and layers must be closed here, or the next entry would start
  // with them still up.
  std::function<void(PageDriver&)> leave;
};

class UiLayout : public WindowTest {
 protected:
  // The faults of the screen now shown, one line each.
  static std::vector<std::string> faults(PageDriver& page) {
    std::vector<std::string> out;
    const Json found = page.ok({{"action", "layout-faults"}});
    // An answer that is not a list counts as a fault, so a failed measurement cannot pass for a
    // screen without faults.
    if (!found.is_array()) return {"no answer"};
    for (const Json& f : found)
      out.push_back(f.value("kind", "") + " “" + f.value("text", "") + "” " + f.value("where", "") +
                    " " + f["rect"].dump());
    return out;
  }
  // A vault with something in every kind of screen: a note with headings,
  // links and backlinks, a canvas board, a PDF, a capture.
  void fill_vault() {
    // The folders are made first because an ofstream does not create them; binary mode writes the
    // text byte for byte.
    const auto write = [](const fs::path& p, const std::string& text) {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    };
    // This note links to the other two and each links back, so all three have both outgoing links
    // and backlinks.
    write(
        vault() / "项目计划.md",
        "# 项目计划\n\n## 目标\n\n[[会议记录]] 与 [[资料/阅读清单]]\n\n## 进度\n\n- [ ] 第一步\n");
    write(vault() / "会议记录.md", "# 会议记录\n\n见 [[项目计划]]\n");
    write(vault() / "资料" / "阅读清单.md", "# 阅读清单\n\n回到 [[项目计划]]\n");
    write(
        vault() / "白板.canvas",
        R"({"nodes":[{"id":"a","type":"text","text":"想法","x":0,"y":0,"width":200,"height":80}],"edges":[]})");
    write(vault() / "随手记" / "2026-12-17 090000.md", "一个随手记下的想法\n");
    // Comes after the reading list is written, since that creates 资料 and copy_file makes no
    // folders.
    fs::copy_file(make_pdf_of(scratch(), "tides", {"Tides turn at dawn", "Second page"}),
                  vault() / "资料" / "tides.pdf");
  }
  // Every workspace and its main dialogs, each with what it shows in use.
  std::vector<Screen> screens() {
    const auto none = [](PageDriver&) {};
    const auto escape = [](PageDriver& page) {
      xdo({"key", "Escape"});
      page.settle();
    };
    // Common start of the knowledge entries: the note is selected and its tab active before a
    // dialog is opened over it.
    const auto in_notes = [this](PageDriver& page) {
      show(page, "knowledge");
      real_click(page, "#tree .row[data-path=\"项目计划.md\"]");
      page.wait("#tabs .tab.active[data-path=\"项目计划.md\"]");
    };
    // The entries run after this function has returned, so they hold in_notes by value. They also
    // hold the fixture's pointer and must not outlive it.
    std::vector<Screen> out = {
        {"knowledge", in_notes, none},
        {"knowledge-palette",
         [in_notes](PageDriver& page) {
           in_notes(page);
           xdo({"key", "ctrl+shift+p"});
           page.wait("#command-palette #palette-input");
         },
         escape},
        {"knowledge-vaults",
         [in_notes](PageDriver& page) {
           in_notes(page);
           real_click(page, "#vault-switch");
           page.wait("#vaults .vault-item");
         },
         escape},
        {"knowledge-web-clip",
         [in_notes](PageDriver& page) {
           in_notes(page);
           real_click(page, "#open-web-clip");
           page.wait("#web-clip-url");
         },
         [](PageDriver& page) { real_click(page, "#web-clip .btn:not(.btn-primary)"); }},
        {"knowledge-graph",
         [in_notes](PageDriver& page) {
           in_notes(page);
           real_click(page, ".panel-tab[data-panel=\"graph\"]");
           // The button for the full graph is waited for after its panel tab is chosen, before the
           // pointer goes to it.
           page.wait("#open-graph-view");
           real_click(page, "#open-graph-view");
           page.wait("#graph-stage .graph-focus");
         },
         escape},
        {"knowledge-feeds",
         [in_notes](PageDriver& page) {
           in_notes(page);
           real_click(page, "#open-feeds");
           page.wait("#feed-close");
         },
         [](PageDriver& page) { real_click(page, "#feed-close"); }},
        {"knowledge-packages",
         [in_notes](PageDriver& page) {
           in_notes(page);
           real_click(page, "#open-remote-packages");
           page.wait("#remote-layer:not([hidden]) .remote-bar");
         },
         [](PageDriver& page) { real_click(page, "#remote-layer .remote-layer-bar .btn"); }},
        {"knowledge-canvas",
         [this](PageDriver& page) {
           show(page, "knowledge");
           real_click(page, "#tree .row[data-path=\"白板.canvas\"]");
           page.wait("#file-editor[data-path=\"白板.canvas\"] .canvas-viewport");
           page.settle();
         },
         none},
        {"reader",
         [this](PageDriver& page) {
           show(page, "knowledge");
           real_click(page, "#tree .row[data-path=\"资料/tides.pdf\"]");
           page.wait(
               ".ws-pane[data-workspace=\"reader\"]:not([hidden]) "
               "#reader[data-rendered-page='1'] .textLayer span");
           // A highlight is made only when none is listed, so one kept from the 1440×900 round is
           // used again at 800×600 instead of a second being added.
           if (page.count("#reader-annotations .reader-annotation") == 0) {
             xdo({"key", "ctrl+f"});
             page.wait("#reader-find:not([hidden])");
             type_keys("Tides");
             // "Tides" stands only on the first of the PDF's two pages, hence one match of one.
             page.wait("#reader-find-count", "1 / 1");
             real_click(page, "#reader-find-highlight");
             page.wait("#reader-annotations .reader-annotation[data-page=\"1\"]");
           }
           // The thread's buttons show under the pointer.
           const auto [x, y] = middle_of(page, "#reader-annotations .reader-annotation");
           xdo({"mousemove", std::to_string(x), std::to_string(y)});
           page.settle();
         },
         none},
        // The agent in the reader's notes column (shown by 批注栏 in a narrow window).
        {"reader-agent",
         [](PageDriver& page) {
           // The toggle is pressed only if the column is closed and the button takes up space; an
           // element that is not displayed has an offsetWidth of 0 and offers the pointer nothing
           // to hit.
           if (page.attr("#reader-workspace", "data-notes") == Json("closed") &&
               page.ok({{"action", "prop"},
                        {"selector", "#reader-notes-toggle"},
                        {"name", "offsetWidth"}}) != Json(0))
             real_click(page, "#reader-notes-toggle");
           page.click("#reader-agent > summary");
           page.wait("#reader-agent[open] .agent-input");
           page.settle();
         },
         [](PageDriver& page) {
           // The same click opens and closes the summary, so open and leave must stay paired; an
           // agent left open would be closed by the next round's open.
           page.click("#reader-agent > summary");
           if (page.attr("#reader-workspace", "data-notes") == Json("open"))
             real_click(page, "#reader-notes-toggle");
         }},
        {"notes", [this](PageDriver& page) { show(page, "notes"); }, none},
        {"agent", [this](PageDriver& page) { show(page, "agent"); }, none},
        {"account", [this](PageDriver& page) { show(page, "account"); }, none},
    };
    // Each name is a string literal, so the pointer captured below stays valid after the loop
    // ends.
    for (const char* section : {"appearance", "editor", "models", "extensions", "publishing",
                                "quick-commands", "web-clip", "data", "about"}) {
      out.push_back({std::string("settings-") + section,
                     [this, section](PageDriver& page) {
                       show(page, "settings");
                       real_click(page,
                                  std::string(".settings-tab[data-section=\"") + section + "\"]");
                       page.wait(std::string(".settings-pane[data-section=\"") + section +
                                 "\"]:not([hidden])");
                       page.settle();
                     },
                     none});
    }
    return out;
  }
};

// Makes 44 measurements, 22 screens at each of two sizes. The checks are EXPECTs, so a fault in
// one screen does not keep the later ones from being measured.
TEST_F(UiLayout, NoControlWrapsOrIsCutInAnyWorkspaceAtEitherSize) {
  PageDriver page(driver_dir_, {.wait_ms = 30000, .click_ms = 20000, .stop_after_failure = false});
  open_home(page, 1440, 900);
  fill_vault();
  show(page, "knowledge");
  // The files are written while the program is already running, so the tree has to list them
  // before any row is clicked.
  page.wait("#tree .row[data-path=\"项目计划.md\"]");
  // The folder is expanded once for both rounds; the "reader" entry clicks the PDF's row without
  // opening its folder.
  real_click(page, "#tree .row[data-path=\"资料\"] .row-label");
  page.wait("#tree .row[data-path=\"资料/tides.pdf\"]");
  for (const auto& [w, h] : {std::pair{1440, 900}, std::pair{800, 600}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    fit_window(x_, page, program_.pid(), w, h);
    for (const Screen& screen : screens()) {
      SCOPED_TRACE(screen.name + " at " + size);
      screen.open(page);
      // An open step may return as soon as one element appears, so the page settles before its
      // rectangles are read.
      page.settle();
      const auto found = faults(page);
      std::string listed;
      for (const auto& f : found) listed += "\n  " + f;
      EXPECT_TRUE(found.empty()) << screen.name << " at " << size << ":" << listed;
      EXPECT_TRUE(screenshot(page, x_, "layout-" + screen.name + "-" + size, w, h));
      // Runs last, so that both the measurement and the picture are of the open screen.
      screen.leave(page);
    }
  }
  page.finish();
}

}  // namespace
