// The reader workspace as a person uses it, in the real program and a real
// window with real input: a PDF of the vault opened from the tree, a word
// found in it and highlighted, the annotations exported into a note (the
// file read back); a PDF from elsewhere chosen in the real open dialog, put
// in the reading queue and opened again from there, changed on disk while
// open and opened anew, a property set for it; a web page from disk with
// its image and a video from disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class ReaderWorkspace : public WindowTest {
 protected:
  // First start: the Home vault confirmed, the window at the screen's corner.
  void open_home(PageDriver& page, int w, int h) {
    WindowTest::open_home(page, w, h);
    // The workspace a test before this one left shown comes back: start in the files.
    show(page, "knowledge");
  }
  // The reader's 打开… (or `button`) pressed and its dialog answered with `file`.
  void open_in_reader(PageDriver& page, const fs::path& file,
                      const std::string& button = "#reader-open-file") {
    const std::vector<Window> before = x_.windows_of(program_.pid());
    real_click(page, button);
    const Window picker = new_window_since(x_, program_.pid(), before);
    ASSERT_NE(picker, 0u) << "no open dialog";
    answer_file_dialog(x_, picker, file.string());
  }
  // The image `id` of the web page the reader shows, once it is drawn
  // `width` pixels wide from its own bytes. The reader shows the page only
  // once its images are read, and a step naming a missing element fails, so
  // only an answer that holds the width counts.
  static bool page_image_shows(PageDriver& page, const std::string& id, int width) {
    return eventually([&] {
      const Json r = page.step({{"action", "prop"},
                                {"selector", "#reader-pages .reader-html >>> img#" + id},
                                {"name", "naturalWidth"}});
      return r.contains("ok") && r["ok"].is_number() && r["ok"].get<int>() == width;
    });
  }
  // The window left for a dialog that is closed unanswered, then given the
  // focus back: without a window manager it does not come back by itself.
  void leave_and_return(PageDriver& page) {
    const std::vector<Window> before = x_.windows_of(program_.pid());
    real_click(page, "#reader-open-file");
    const Window dialog = new_window_since(x_, program_.pid(), before);
    ASSERT_NE(dialog, 0u) << "no open dialog";
    ASSERT_TRUE(dismiss_dialog(x_, dialog)) << "the dialog stays";
    xdo({"windowfocus", "--sync", std::to_string(main_window(x_, program_.pid()))});
  }
};

TEST_F(ReaderWorkspace, APdfFromTheTreeIsSearchedHighlightedAndItsAnnotationsExported) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  const fs::path made =
      make_pdf_of(scratch(), "field-notes",
                  {"Morning survey of the river bank", "A lantern hung by the gate",
                   "Evening notes without the word"});
  fs::create_directories(vault() / "资料");
  fs::copy_file(made, vault() / "资料" / "field-notes.pdf");

  page.wait("#tree .row[data-path=\"资料\"]");
  real_click(page, "#tree .row[data-path=\"资料\"] .row-label");
  page.wait("#tree .row[data-path=\"资料/field-notes.pdf\"]");
  real_click(page, "#tree .row[data-path=\"资料/field-notes.pdf\"]");
  // The reader workspace comes forward with the vault's PDF on its first page.
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='1']");
  EXPECT_EQ(page.attr("#reader", "data-source"), Json("vault"));
  EXPECT_EQ(page.text("#reader-title"), "field-notes");
  EXPECT_EQ(page.text("#reader-page"), "1 / 3");
  EXPECT_GT(page.count("#reader-pages .textLayer span"), 0) << "the page's text can be selected";
  page.wait("#reader-recent .reader-list-title", "field-notes");
  // With a document open, the controls its help documents name are there.
  const fs::path help =
      folders_.data().parent_path() / "data-libraries" / "Ostrel 帮助中心" / "阅读器";
  EXPECT_NE(read_file(help / "打开资料与阅读队列.md").find("选择“加入阅读队列”"),
            std::string::npos);
  EXPECT_EQ(page.text("#reader-pin"), "加入阅读队列");
  EXPECT_NE(read_file(help / "批注与保存阅读成果.md").find("选择“导出批注到笔记”"),
            std::string::npos);
  EXPECT_EQ(page.text("#reader-export"), "导出批注到笔记");

  // Find with the keyboard: the hit is on the second page.
  xdo({"key", "ctrl+f"});
  page.wait("#reader-find:not([hidden])");
  type_keys("lantern");
  page.wait("#reader-find-count", "1 / 1");
  page.wait("#reader[data-rendered-page='2']");
  EXPECT_GT(page.count("#reader-pages .find-current"), 0);
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-find-1440", 1440, 900));

  // The found word highlighted; the list holds it under its page.
  real_click(page, "#reader-find-highlight");
  page.wait("#reader-annotations .reader-annotation[data-page=\"2\"]", "lantern");
  EXPECT_GT(page.count("#reader-pages .reader-mark"), 0);

  // Export: a note beside the PDF, each excerpt linking to its page.
  real_click(page, "#reader-export");
  page.wait(".toast-text", "已导出");
  const fs::path note = vault() / "资料" / "field-notes 的批注.md";
  ASSERT_TRUE(fs::exists(note));
  const std::string text = read_file(note);
  EXPECT_NE(text.find("## 第 2 页"), std::string::npos) << text;
  EXPECT_NE(text.find("> lantern"), std::string::npos) << text;
  EXPECT_NE(text.find("(%E8%B5%84%E6%96%99/field-notes.pdf#page=2)"), std::string::npos) << text;
  EXPECT_EQ(text.find("第 1 页"), std::string::npos) << text;
  EXPECT_EQ(page.count(".toast-error"), 0);

  // The annotation is kept with the document: back after opening it again.
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  real_click(page, "#reader-recent .reader-list-open");
  page.wait("#reader-annotations .reader-annotation[data-page=\"2\"]", "lantern");
  // Deleted from the list (its buttons show under the pointer), it is gone
  // from the page too.
  const std::string thread = "#reader-annotations .reader-annotation[data-page=\"2\"]";
  const Json box = page.ok({{"action", "rect"}, {"selector", thread}});
  ASSERT_TRUE(box.is_object());
  xdo({"mousemove",
       std::to_string(static_cast<int>(box["left"].get<double>() + box["width"].get<double>() / 2)),
       std::to_string(static_cast<int>(box["top"].get<double>() + 8))});
  // The buttons are laid out only once the page has seen the pointer arrive.
  page.wait(thread + ":hover [title=\"删除这条批注\"]");
  real_click(page, thread + " [title=\"删除这条批注\"]");
  page.wait("#reader-annotations .reader-list-empty");
  EXPECT_TRUE(eventually([&] { return page.count("#reader-pages .reader-mark") == 0; }))
      << "the mark stays on the page";
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");

  fit_window(x_, page, program_.pid(), 800, 600);
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-800", 800, 600));
  page.finish();
}

TEST_F(ReaderWorkspace, TheOpenDialogBringsALocalPdfThatTheQueueKeeps) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  const fs::path pdf = make_pdf_of(scratch(), "outside-report", {"First page", "Second page"});

  // 打开文档 at the foot of the knowledge workspace, pressed with the pointer.
  const std::vector<Window> before = x_.windows_of(program_.pid());
  real_click(page, "#reader-open");
  const Window picker = new_window_since(x_, program_.pid(), before);
  ASSERT_NE(picker, 0u) << "no open dialog";
  page.settle();
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-open-dialog", 1440, 900));
  answer_file_dialog(x_, picker, pdf.string());

  page.wait("#reader-title", "outside-report");
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader[data-rendered-page='1']");
  EXPECT_EQ(page.attr("#reader", "data-source"), Json("local"));
  real_click(page, "#reader-next");
  page.wait("#reader[data-rendered-page='2']");

  // Set aside in the queue, closed, and taken up again where it stopped.
  real_click(page, "#reader-pin");
  page.wait("#reader-queue .reader-list-title", "outside-report");
  page.wait("#reader-queue .reader-list-detail", "读到第 2/2 页");
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  real_click(page, "#reader-queue .reader-list-open");
  page.wait("#reader-title", "outside-report");
  page.wait("#reader[data-rendered-page='2']");
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-queue-1440", 1440, 900));
  EXPECT_EQ(page.count(".toast-error"), 0);

  // Moved away while closed: the queue's entry offers 重新定位…, and the file
  // chosen at its new place opens where it stopped.
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  const fs::path moved = scratch() / "moved";
  fs::create_directories(moved);
  fs::rename(pdf, moved / "outside-report.pdf");
  real_click(page, "#reader-queue .reader-list-open");
  page.wait("#reader-banner[data-reason=\"missing\"]:not([hidden]) .btn[data-action=\"missing\"]");
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-missing-1440", 1440, 900));
  // The way out is said once.
  const std::string banner = page.text("#reader-banner .reader-banner-text");
  EXPECT_NE(banner.find("重新定位"), std::string::npos) << banner;
  EXPECT_EQ(banner.find("重新定位", banner.find("重新定位") + 1), std::string::npos) << banner;
  const std::vector<Window> again = x_.windows_of(program_.pid());
  real_click(page, "#reader-banner .btn[data-action=\"missing\"]");
  const Window relocate = new_window_since(x_, program_.pid(), again);
  ASSERT_NE(relocate, 0u) << "no relocate dialog";
  answer_file_dialog(x_, relocate, (moved / "outside-report.pdf").string());
  page.wait("#reader-title", "outside-report");
  page.wait("#reader[data-rendered-page='2']");
  page.wait("#reader-banner[hidden]");
  // The queue opens it from its new place from now on.
  real_click(page, "#reader-close");
  page.wait("#reader[data-open='false']");
  real_click(page, "#reader-queue .reader-list-open");
  page.wait("#reader[data-rendered-page='2']");
  EXPECT_EQ(page.count(".toast-error"), 0);

  // Changed elsewhere while open: back in the window, the reader says so,
  // as its help promises, and the banner's button opens the file anew.
  const Json shown_bytes = page.attr("#reader", "data-byte-digest");
  std::ofstream(moved / "outside-report.pdf", std::ios::app) << "\n% changed elsewhere\n";
  leave_and_return(page);
  page.wait("#reader[data-file-state='changed']");
  page.wait("#reader-banner[data-reason=\"changed\"]:not([hidden])", "在别处被改动过");
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-changed-1440", 1440, 900));
  const fs::path help =
      folders_.data().parent_path() / "data-libraries" / "Ostrel 帮助中心" / "阅读器";
  EXPECT_NE(read_file(help / "打开资料与阅读队列.md").find("选择“重新打开…”"), std::string::npos);
  EXPECT_EQ(page.text("#reader-banner .btn[data-action=\"changed\"]"), "重新打开…");
  open_in_reader(page, moved / "outside-report.pdf",
                 "#reader-banner .btn[data-action=\"changed\"]");
  EXPECT_TRUE(eventually([&] { return page.attr("#reader", "data-byte-digest") != shown_bytes; }))
      << "the changed file is not shown anew";
  page.wait("#reader[data-open='true'][data-rendered-page]");
  // The file shown is the one on disk now: coming back says nothing.
  leave_and_return(page);
  page.wait("#reader[data-file-state='current']");
  EXPECT_EQ(page.count("#reader-banner:not([hidden])"), 0) << page.text("#reader-banner");

  // A property set in the reader's right column is kept for the local
  // file, as the data settings then tell.
  real_click(page, ".reader-properties summary");
  real_click(page, ".reader-properties input[data-key=\"title\"]");
  type_into(page, ".reader-properties input[data-key=\"title\"]", "Harbour report");
  xdo({"key", "Tab"});
  // Kept in the reader's own property store among the program's data.
  std::string store;
  const auto kept = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folders_.data().parent_path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "knowledge-content-properties.json") {
        store = read_file(it->path());
        if (store.find("Harbour report") != std::string::npos) return true;
      }
    return false;
  };
  ASSERT_TRUE(eventually(kept)) << "the property was not kept";
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  const auto manifest = ostrel::core::parse_json(store);
  ASSERT_TRUE(manifest && (*manifest)["documents"].is_object()) << store;
  // The settings count what the store holds.
  real_click(page, ".nav-item[data-workspace=\"settings\"]");
  real_click(page, ".settings-tab[data-section=\"data\"]");
  page.wait(".settings-local-properties", "阅读器为 " +
                                              std::to_string((*manifest)["documents"].size()) +
                                              " 个知识库以外的文件保存了属性");
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-settings-data-1440", 1440, 900));
  real_click(page, ".nav-item[data-workspace=\"reader\"]");
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

TEST_F(ReaderWorkspace, ALocalWebPageShowsItsImageAndALocalVideoPlays) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  const fs::path site = scratch() / "site";
  fs::create_directories(site / "img");
  ASSERT_TRUE(
      run_program("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=120x80", "-frames:v",
                             "1", "-y", (site / "img" / "chart.png").string()}));
  write_file(site / "page.html",
             "<html><body><h1>Harbour survey</h1><p>Tide tables for May</p>"
             "<img id=\"chart\" src=\"img/chart.png\"><img id=\"away\" src=\"../secret.png\">"
             "</body></html>");
  fs::copy_file(site / "img" / "chart.png", scratch() / "secret.png");
  real_click(page, ".nav-item[data-workspace=\"reader\"]");
  page.wait(".ws-pane[data-workspace=\"reader\"]:not([hidden]) #reader-open-file");

  // A web page from disk: its own image comes through the reader session;
  // one above its folder is refused and left out.
  open_in_reader(page, site / "page.html");
  page.wait("#reader[data-kind='html']");
  EXPECT_TRUE(page_image_shows(page, "chart", 120)) << "the page's image did not show";
  EXPECT_EQ(page.ok({{"action", "attr"},
                     {"selector", "#reader-pages .reader-html >>> img#away"},
                     {"name", "src"}}),
            Json());
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-html-1440", 1440, 900));

  // A video from disk plays in the reader through its media lease.
  const fs::path video = scratch() / "tide.mp4";
  ASSERT_TRUE(run_program(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=duration=2:size=320x240:rate=25",
                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", video.string()}));
  open_in_reader(page, video);
  page.wait("#reader[data-kind='media'] #reader-pages video.reader-media");
  EXPECT_TRUE(eventually([&] {
    const Json d = page.ok({{"action", "prop"},
                            {"selector", "#reader-pages video.reader-media"},
                            {"name", "duration"}});
    return d.is_number() && d.get<double>() > 1.5 && d.get<double>() < 2.5;
  })) << "the video never loaded";
  real_click(page, "#reader-pages video.reader-media");
  EXPECT_TRUE(eventually([&] {
    const Json t = page.ok({{"action", "prop"},
                            {"selector", "#reader-pages video.reader-media"},
                            {"name", "currentTime"}});
    return t.is_number() && t.get<double>() > 0;
  })) << "the click did not play it";
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-video-1440", 1440, 900));
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  page.finish();
}

TEST_F(ReaderWorkspace, AWordDocumentAWorkbookAndAWebPageOfTheVaultShowTheirContent) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  // LibreOffice writes both from plain text, as a person's office suite would.
  const fs::path dir = scratch();
  write_file(dir / "minutes.txt",
             "Minutes of the harbour meeting\nThe ferry timetable changes in May\n");
  write_file(dir / "budget.csv", "item,amount\nrope,42\nlantern,17\n");
  ASSERT_TRUE(run_program(
      "soffice",
      {"--headless", "-env:UserInstallation=file://" + (dir / "lo").string(), "--convert-to",
       "docx", "--outdir", dir.string(), (dir / "minutes.txt").string()}));
  ASSERT_TRUE(run_program(
      "soffice",
      {"--headless", "-env:UserInstallation=file://" + (dir / "lo").string(), "--convert-to",
       "xlsx", "--outdir", dir.string(), (dir / "budget.csv").string()}));
  fs::copy_file(dir / "minutes.docx", vault() / "minutes.docx");
  // As .xlsm: the vault's .xlsx files open in the sheet editor; the reader
  // shows the other workbooks.
  fs::copy_file(dir / "budget.xlsx", vault() / "budget.xlsm");

  page.wait("#tree .row[data-path=\"minutes.docx\"]");
  real_click(page, "#tree .row[data-path=\"minutes.docx\"] .row-label");
  page.wait("#reader[data-kind='docx'] .reader-docx", "ferry timetable");
  xdo({"key", "ctrl+f"});
  wait_for_focus(page, "#reader-find-input");
  type_keys("ferry");
  page.wait("#reader-find-count", "1 / 1");
  EXPECT_EQ(page.count("#reader-pages .find-current"), 1);
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-docx-1440", 1440, 900));

  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  real_click(page, "#tree .row[data-path=\"budget.xlsm\"] .row-label");
  page.wait("#reader[data-kind='workbook'] .reader-workbook td", "lantern");
  EXPECT_NE(page.text("#reader-pages .reader-workbook"), "");

  // A web page of the vault shows the image it names from a folder of the
  // vault above its own.
  fs::create_directories(vault() / "web" / "pages");
  fs::create_directories(vault() / "web" / "shared");
  ASSERT_TRUE(
      run_program("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=88x40", "-frames:v",
                             "1", "-y", (vault() / "web" / "shared" / "logo.png").string()}));
  write_file(vault() / "web" / "pages" / "harbour.html",
             "<html><body><p>Ferry notice</p><img id=\"logo\" src=\"../shared/logo.png\">"
             "</body></html>");
  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  page.wait("#tree .row[data-path=\"web\"]");
  real_click(page, "#tree .row[data-path=\"web\"] .row-label");
  page.wait("#tree .row[data-path=\"web/pages\"]");
  real_click(page, "#tree .row[data-path=\"web/pages\"] .row-label");
  page.wait("#tree .row[data-path=\"web/pages/harbour.html\"]");
  real_click(page, "#tree .row[data-path=\"web/pages/harbour.html\"] .row-label");
  page.wait("#reader[data-kind='html'][data-source='vault']");
  EXPECT_TRUE(page_image_shows(page, "logo", 88)) << "the vault page's image did not show";
  EXPECT_TRUE(screenshot(page, x_, "reader-ws-vault-html-1440", 1440, 900));
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

}  // namespace
