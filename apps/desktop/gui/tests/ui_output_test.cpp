// What leaves the window for other programs, in the real program and a real
// window with real input: a note copied as rich text that another program
// reads back from the clipboard as HTML and as plain text; a note exported
// as a PDF that poppler reads and as an HTML page that Python's parser
// reads; an outside SQLite database imported into a
// dataset, whose view saved as CSV holds what Python's sqlite3 module reads
// from the database, and a dataset file restored into the library folder
// opened again. Each test runs on a vault of 10,000 notes besides its
// own files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/default_app.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/notes_vault.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

// What a program prints, run to its end (empty when it fails).
std::string output_of(const std::string& program, std::vector<std::string> args) {
  ostrel::core::Command c;
  c.program = program;
  c.search_path = true;
  c.args = std::move(args);
  c.stdout_mode = ostrel::core::Stdio::pipe;
  c.stderr_mode = ostrel::core::Stdio::null;
  auto child = ostrel::core::Child::spawn(c);
  if (!child) return {};
  auto out = child->communicate({}, 1 << 22);
  if (!out || !out->status.success()) return {};
  return out->out;
}

// A Python script's JSON answer.
Json python(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", script});
  auto parsed = ostrel::core::parse_json(output_of("/usr/bin/python3", std::move(args)));
  return parsed ? *parsed : Json();
}

class UiOutput : public NotesVaultTest {
 protected:
  void prepare() override {
    default_app_.emplace(driver_dir_.parent_path() / "xdg-data", work());
    // The print dialog's Print to File writes into the documents folder.
    const fs::path config = ::getenv("XDG_CONFIG_HOME");
    fs::create_directories(config);
    write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + work().string() + "\"\n");
  }
  // ASCII paths: xdotool types them into the dialogs key by key.
  fs::path work() const {
    const fs::path dir = folders_.data().parent_path() / "work";
    fs::create_directories(dir);
    return dir;
  }
  // The tree's menu of a row opened by the real pointer.
  static void open_row_menu(PageDriver& page, const std::string& path) {
    real_click_on_hover(page, "#tree .row[data-path=\"" + path + "\"]", ".row-more");
  }
  // The tree's menu of a row, then one of its items, by the real pointer.
  void row_action(PageDriver& page, const std::string& path, const std::string& action) {
    while (page.count(".toast .toast-close") > 0) page.click(".toast .toast-close");
    open_row_menu(page, path);
    real_click(page, ".menu-item[data-action=\"" + action + "\"]");
  }
  // The save dialog a click opened, answered with `target` typed in full.
  void save_as(const std::vector<Window>& before, const fs::path& target) {
    const Window dialog = new_window_since(x_, program_.pid(), before);
    ASSERT_NE(dialog, 0u) << "no save dialog";
    const std::string id = std::to_string(dialog);
    xdo({"windowfocus", "--sync", id});
    xdo({"key", "--window", id, "ctrl+a"});
    type_keys(target.string(), dialog, 10);
    accept_file_dialog(x_, dialog);
  }
  // The import menu's last entry (打开受管数据集文件…), chosen with the real
  // pointer and keys in the list the page opens for it, and its dialog
  // answered with `file`.
  void open_managed(PageDriver& page, const fs::path& file) {
    const std::vector<Window> before = x_.windows_of(program_.pid());
    real_click(page, "#dataset-import");
    EXPECT_TRUE(eventually([&] {
      for (Window w : x_.windows_of(program_.pid()))
        if (std::ranges::find(before, w) == before.end() && x_.viewable(w)) return true;
      return false;
    })) << "the import menu did not open";
    xdo({"key", "End", "Return"});
    const Window dialog = new_window_since(x_, program_.pid(), before);
    ASSERT_NE(dialog, 0u) << "no dataset dialog";
    ASSERT_EQ(x_.title_of(dialog), "打开受管数据集");
    answer_file_dialog(x_, dialog, file.string());
  }
  std::optional<RecordingDefaultApp> default_app_;
};

constexpr const char* kNote =
    "# 季度报告\n\n本季度**收入增长**了 12%，详见 [附表](https://example.com/t)。\n\n- 甲组\n- "
    "乙组\n";

TEST_F(UiOutput, ANoteCopiedAsRichTextReadsBackAsHtmlAndText) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  write_file(vault() / "report.md", kNote);
  wait_for_row(page, "report.md");

  row_action(page, "report.md", "copy-rich");
  page.wait(".toast-text", "已复制为富文本");
  std::string html;
  EXPECT_TRUE(eventually([&] {
    html = output_of("xclip", {"-o", "-selection", "clipboard", "-t", "text/html"});
    return !html.empty();
  })) << "no HTML on the clipboard";
  for (const char* part : {"<h1", "季度报告</h1>", "<strong>收入增长</strong>",
                           "<a href=\"https://example.com/t\"", "<li>甲组</li>", "<li>乙组</li>"})
    EXPECT_NE(html.find(part), std::string::npos) << part << " in " << html;
  // A program that takes plain text gets the note's own text.
  EXPECT_EQ(output_of("xclip", {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"}), kNote);
  EXPECT_TRUE(screenshot(page, x_, "output-copied-1440x900", 1440, 900));
  page.finish();
}

TEST_F(UiOutput, AFileOpenedWithTheSystemsDefaultApplicationReachesIt) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  write_file(vault() / "季度 report.md", kNote);
  wait_for_row(page, "季度 report.md");

  row_action(page, "季度 report.md", "system-open");
  std::vector<std::string> opened;
  EXPECT_TRUE(eventually([&] {
    opened = default_app_->opened_paths();
    return !opened.empty();
  })) << "the default application was not started";
  EXPECT_EQ(opened, std::vector<std::string>{fs::canonical(vault() / "季度 report.md").string()});
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

// Printed to a file through the print dialog: the page holds the note, not
// the window it was printed from.
TEST_F(UiOutput, ANotePrintedHoldsTheNoteAlone) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  write_file(vault() / "report.md", kNote);
  wait_for_row(page, "report.md");

  const auto before = x_.windows_of(program_.pid());
  row_action(page, "report.md", "print");
  const Window dialog = new_window_since(x_, program_.pid(), before);
  ASSERT_NE(dialog, 0u) << "no print dialog";
  // Print to File, the one printer of the test's session, then 打印.
  const std::string id = std::to_string(dialog);
  xdo({"windowfocus", "--sync", id});
  EXPECT_TRUE(screenshot(page, x_, "output-print-dialog-1440x900", 1440, 900));
  // The dialog lists its printers and lays itself out after it maps, and its
  // print button does nothing until a printer is chosen: the two presses are
  // made again, every two seconds, until the dialog has gone.
  const fs::path at = work() / "output.pdf";
  int polls = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const auto open = x_.windows_of(program_.pid());
        if (std::ranges::find(open, dialog) == open.end()) return true;
        if (polls++ % 40 == 0 && !fs::exists(at)) {
          xdo({"mousemove", "--window", id, "85", "91", "click", "1"});
          xdo({"mousemove", "--window", id, "589", "484", "click", "1"});
        }
        return false;
      },
      std::chrono::seconds(120)))
      << "the print dialog stayed open";
  fs::path printed;
  EXPECT_TRUE(eventually([&] {
    if (fs::exists(at) && !output_of("pdfinfo", {at.string()}).empty()) printed = at;
    return !printed.empty();
  })) << "nothing was printed to a file";
  const std::string text = output_of("pdftotext", {"-enc", "UTF-8", printed.string(), "-"});
  for (const char* part : {"季度报告", "收入增长", "甲组", "乙组"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  // None of the window's own words.
  for (const char* part : {"知识库", "废纸篓", "数据集"})
    EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
  page.finish();
}

TEST_F(UiOutput, ANoteExportedAsPdfOrHtmlIsADocumentOtherProgramsRead) {
  PageDriver page(driver_dir_);
  open_home(page, 1440, 900);
  write_file(vault() / "report.md", kNote);
  wait_for_row(page, "report.md");
  const fs::path pdf = work() / "report.pdf";

  auto before = x_.windows_of(program_.pid());
  row_action(page, "report.md", "export-pdf");
  save_as(before, pdf);
  page.wait(".toast-text", "已导出为 PDF");
  ASSERT_TRUE(fs::exists(pdf));
  const std::string info = output_of("pdfinfo", {pdf.string()});
  EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
  const std::string text = output_of("pdftotext", {"-enc", "UTF-8", pdf.string(), "-"});
  for (const char* part : {"季度报告", "收入增长", "甲组", "乙组"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;

  // As a page of its own: the elements a browser shows, as Python's parser reads them.
  const fs::path html = work() / "report.html";
  before = x_.windows_of(program_.pid());
  row_action(page, "report.md", "export-html");
  save_as(before, html);
  page.wait(".toast-text", "已导出“");
  ASSERT_TRUE(fs::exists(html));
  const Json parsed = python(
      "import html.parser, json, sys\n"
      "class P(html.parser.HTMLParser):\n"
      "  def __init__(s):\n"
      "    super().__init__(); s.open = []; s.found = {}\n"
      "  def handle_starttag(s, tag, attrs):\n"
      "    s.open.append(tag)\n"
      "    if tag == 'a': s.found['href'] = dict(attrs).get('href')\n"
      "  def handle_endtag(s, tag):\n"
      "    if s.open and s.open[-1] == tag: s.open.pop()\n"
      "  def handle_data(s, d):\n"
      "    if s.open and d.strip(): s.found.setdefault(s.open[-1], []).append(d.strip())\n"
      "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
      "print(json.dumps(p.found, ensure_ascii=False))\n",
      {html.string()});
  ASSERT_TRUE(parsed.is_object()) << read_file(html);
  EXPECT_EQ(parsed.value("h1", Json()), Json::array({"季度报告"}));
  EXPECT_EQ(parsed.value("strong", Json()), Json::array({"收入增长"}));
  EXPECT_EQ(parsed.value("li", Json()), Json::array({"甲组", "乙组"}));
  EXPECT_EQ(parsed.value("href", Json()), "https://example.com/t");

  fit_window(x_, page, program_.pid(), 800, 600);
  open_row_menu(page, "report.md");
  page.wait(".menu-item[data-action=\"export-pdf\"]");
  xdo({"mousemove", "790", "590"});
  EXPECT_TRUE(screenshot(page, x_, "output-menu-800x600", 800, 600));
  page.finish();
}

TEST_F(UiOutput, AnOutsideSqliteDatabaseImportedMatchesWhatPythonReads) {
  PageDriver page(driver_dir_, {.wait_ms = 60000});
  open_home(page, 1440, 900);
  const fs::path db = work() / "library.sqlite";
  const fs::path exported = work() / "books.csv";
  // Text with commas, quotes and line breaks, numbers, an empty cell and a
  // second table that is left out of the import.
  python(
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "c.execute('CREATE TABLE books (title TEXT, pages INTEGER, price REAL, note TEXT)')\n"
      "c.executemany('INSERT INTO books VALUES (?,?,?,?)', [\n"
      "  ('海边的卡夫卡', 615, 39.5, '村上, 春树'),\n"
      "  ('引号 \"里面\"', 12, 0.25, '第一行\\n第二行'),\n"
      "  ('空备注', 7, 3.0, None),\n"
      "])\n"
      "c.execute('CREATE TABLE loans (who TEXT)')\n"
      "c.execute(\"INSERT INTO loans VALUES ('甲')\")\n"
      "c.commit()\n"
      "print('{}')\n",
      {db.string()});
  ASSERT_TRUE(fs::exists(db));

  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  page.click("#open-datasets");
  page.wait("#datasets .ds-empty");
  auto before = x_.windows_of(program_.pid());
  page.ok({{"action", "choose"}, {"selector", "#dataset-import"}, {"value", "external"}});
  const Window dialog = new_window_since(x_, program_.pid(), before);
  ASSERT_NE(dialog, 0u) << "no file dialog";
  answer_file_dialog(x_, dialog, db.string());
  // The tables are listed with their sizes; the loans are left out.
  page.wait("#dataset-external-tables", "books");
  EXPECT_NE(page.text("#dataset-external-tables").find("3 行"), std::string::npos);
  EXPECT_TRUE(screenshot(page, x_, "output-sqlite-tables-1440x900", 1440, 900));
  real_click(page, "#dataset-external-tables input[data-table=\"loans\"]");
  real_click(page, "#dataset-external .btn-primary");
  page.wait("#dataset-status", "已导入");
  page.wait("#datasets[data-records=\"3\"] .dsg-row", "海边的卡夫卡");

  before = x_.windows_of(program_.pid());
  page.click("#dataset-export");
  save_as(before, exported);
  page.wait("#dataset-status", "已导出 3 条记录");
  EXPECT_TRUE(screenshot(page, x_, "output-sqlite-imported-1440x900", 1440, 900));

  // The CSV's cells, as Python's csv module reads them, are the database's
  // values as Python's sqlite3 module reads them (numbers in their text
  // form, an empty cell for NULL).
  const Json from_db = python(
      "import sqlite3, json, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "cols = [r[1] for r in c.execute('PRAGMA table_info(books)')]\n"
      "rows = [['' if v is None else str(v) for v in r] for r in c.execute('SELECT * FROM books "
      "ORDER BY rowid')]\n"
      "print(json.dumps([cols] + rows, ensure_ascii=False))\n",
      {db.string()});
  const Json from_csv = python(
      "import csv, json, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig')))\n"
      "want = json.loads(sys.argv[2])\n"
      "at = [rows[0].index(c) for c in want]\n"
      "print(json.dumps([[r[i] for i in at] for r in rows], ensure_ascii=False))\n",
      {exported.string(), Json::array({"title", "pages", "price", "note"}).dump()});
  ASSERT_TRUE(from_db.is_array()) << "the database was not read";
  EXPECT_EQ(from_csv, from_db);

  // A dataset file put back into the library folder (restored from a
  // backup, say) is opened with 打开受管数据集文件… and listed again.
  fs::path managed;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folders_.data(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".sqlite" && it->path().stem().string().size() == 36)
      managed = it->path();
  ASSERT_FALSE(managed.empty()) << "no dataset file in the library folder";
  const fs::path restored = managed.parent_path() / "0f8fad5b-d9cb-469f-a165-70867728950e.sqlite";
  // A copy of the library's own file under the id it names inside.
  python(
      "import sqlite3, sys\n"
      "src = sqlite3.connect(sys.argv[1])\n"
      "dst = sqlite3.connect(sys.argv[2])\n"
      "src.backup(dst)\n"
      "dst.execute('UPDATE metadata SET library_id = ?', (sys.argv[3],))\n"
      "dst.commit()\n"
      "print('{}')\n",
      {managed.string(), restored.string(), restored.stem().string()});
  ASSERT_TRUE(fs::exists(restored));
  open_managed(page, restored);
  EXPECT_TRUE(eventually([&] {
    return page.text("#dataset-status").find("已把“恢复的数据集”加回数据集列表") !=
               std::string::npos ||
           page.count(".toast-error") > 0;
  }));
  ASSERT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text") << " (" << managed << ")";
  page.wait("#datasets[data-records=\"3\"] .dsg-row", "海边的卡夫卡");
  EXPECT_TRUE(screenshot(page, x_, "output-dataset-restored-1440x900", 1440, 900));
  // A database from elsewhere is not one: the way to import it is named.
  open_managed(page, db);
  page.wait(".toast-error", "外部 SQLite 数据库");
  page.finish();
}

}  // namespace
