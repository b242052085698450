// Canvas, workbook and CSV files edited in the real program with real
// input: a board made from scratch and reopened as it was saved, a
// LibreOffice workbook edited in two cells and a new sheet with every other
// part of the package kept and read back by LibreOffice and openpyxl, and a CSV table whose column
// layout outlives a restart while the file holds only the data; and edits that a conflict kept from
// the disk, offered back after the program was killed. Each test runs on a vault of 10,000 notes
// besides its own files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/notes_vault.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

void real_keys(const std::string& keys) { xdo({"key", "--delay", "30", keys}); }

// A real click on a cell, once the grid shows that cell selected and holds
// the keys: what is typed next goes to it, not to the cell selected before.
void select_cell(PageDriver& page, const std::string& ref) {
  const std::string cell = ".grid-cell[data-ref=\"" + ref + "\"]";
  real_click(page, cell);
  page.wait(".grid-cell.selected[data-ref=\"" + ref + "\"]");
  EXPECT_EQ(page.text("#grid-ref"), ref);
  wait_for_focus(page, "#grid-scroller");
}

// Every entry of a ZIP package, extracted by unzip into `dir`.
std::vector<std::string> unpack(const fs::path& zip, const fs::path& dir) {
  fs::create_directories(dir);
  ostrel::core::Command c;
  c.program = "unzip";
  c.search_path = true;
  c.args = {"-o", "-q", zip.string(), "-d", dir.string()};
  EXPECT_TRUE(run_to_end(c).success()) << zip;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).generic_string());
  std::ranges::sort(names);
  return names;
}

// LibreOffice without a window, with a profile of its own; CSV read and
// written as UTF-8 with commas.
bool soffice_convert(const fs::path& profile, const std::string& to, const fs::path& source,
                     const fs::path& out_dir) {
  ostrel::core::Command c;
  c.program = "soffice";
  c.search_path = true;
  c.args = {"-env:UserInstallation=file://" + profile.string(), "--headless"};
  if (source.extension() == ".csv") c.args.push_back("--infilter=CSV:44,34,76,1");
  c.args.insert(c.args.end(),
                {"--convert-to", to == "csv" ? "csv:Text - txt - csv (StarCalc):44,34,76" : to,
                 "--outdir", out_dir.string(), source.string()});
  return run_to_end(c).success();
}

// openpyxl's reading of a saved workbook: JSON written to `out`.
constexpr const char* kWorkbookCheck = R"(import json, sys
import openpyxl
after, out = sys.argv[1:3]
wb = openpyxl.load_workbook(after)
first, added = wb.worksheets[0], wb.worksheets[-1]
json.dump({"sheets": wb.sheetnames, "B3": first["B3"].value, "C3": first["C3"].value,
           "A1": added["A1"].value}, open(out, "w"), ensure_ascii=False)
)";

class UiEditors : public NotesVaultTest {
 protected:
  // A file put into the vault from outside, opened from the tree by a real click.
  void open_from_tree(PageDriver& page, const std::string& rel) {
    const std::string row = "#tree .row[data-path=\"" + rel + "\"]";
    page.wait(row);
    real_click(page, row);
    page.wait("#file-editor[data-path=\"" + rel + "\"]");
    page.wait("#file-editor-state");
  }
};

TEST_F(UiEditors, ACanvasMadeFromScratchIsSavedAndReopenedAsItWasSaved) {
  PageDriver page(driver_dir_);
  open_home(page);
  // A new board from the tree's menu, opened in its editor.
  // A right click on the tree's empty space, below its rows.
  const Json tree = page.ok({{"action", "rect"}, {"selector", "#tree"}});
  xdo({"mousemove", std::to_string(static_cast<int>(tree["left"].get<double>()) + 20),
       std::to_string(static_cast<int>(tree["top"].get<double>() + tree["height"].get<double>()) -
                      12),
       "click", "3"});
  real_click(page, ".menu-item[data-action=\"new-canvas\"]");
  page.fill(".dialog input", "计划");
  page.click(".dialog .btn-primary");
  page.wait("#file-editor[data-path=\"计划.canvas\"] .canvas-viewport");
  page.wait("#file-editor-state", "已保存");
  const std::string empty = read_file(vault() / "计划.canvas");
  EXPECT_EQ(empty,
            "{\n  \"nodes\": [],\n  \"edges\": [],\n  \"ostrel\": {\n    \"extensionVersion\": "
            "1,\n    \"revision\": 0\n  }\n}\n");

  // Three text cards, each typed into as it is made.
  for (const char* text : {"Goal", "Steps", "Result"}) {
    real_click(page, "[data-action=\"add-text\"]");
    wait_for_focus(page, ".canvas-card textarea");
    type_keys(text);
    real_keys("Escape");
    page.wait(".canvas-card .card-body", text);
  }
  real_click(page, "[data-action=\"fit\"]");
  ASSERT_EQ(page.count(".canvas-card"), 3);
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i)
    ids.push_back(page.attr(".canvas-card:nth-of-type(" + std::to_string(i) + ")", "data-id")
                      .get<std::string>());
  auto card = [&](int i) { return ".canvas-card[data-id=\"" + ids[i] + "\"]"; };

  // The first card dragged down; then connected to the second, the second to the third.
  auto at = middle_of(page, card(0) + " .card-body");
  real_drag(at, {at.first, at.second + 120});
  page.frame();
  for (int i = 0; i < 2; ++i) {
    real_click(page, card(i) + " .card-body");
    real_drag(middle_of(page, card(i) + " .card-handle"), middle_of(page, card(i + 1)));
    page.wait(".canvas-edge:nth-of-type(" + std::to_string(i + 1) + ")");
  }
  EXPECT_EQ(page.count(".canvas-edge"), 2);
  real_click(page, "#canvas-viewport");
  real_keys("ctrl+s");
  page.wait("#file-editor-state", "已保存");

  // The file holds what the board shows, and passes the save's own checks.
  const std::string saved = read_file(vault() / "计划.canvas");
  auto doc = ostrel::core::parse_json(saved);
  ASSERT_TRUE(doc.has_value()) << saved;
  ASSERT_TRUE((*doc)["nodes"].is_array() && (*doc)["edges"].is_array()) << saved;
  ASSERT_EQ((*doc)["nodes"].size(), 3u) << saved;
  ASSERT_EQ((*doc)["edges"].size(), 2u) << saved;
  std::set<std::string> seen;
  std::vector<std::string> texts;
  for (const Json& n : (*doc)["nodes"]) {
    EXPECT_TRUE(seen.insert(n["id"].get<std::string>()).second);
    EXPECT_EQ(n["type"], "text");
    for (const char* k : {"x", "y", "width", "height"}) EXPECT_TRUE(n[k].is_number()) << k;
    texts.push_back(n["text"].get<std::string>());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Goal", "Steps", "Result"}));
  for (const Json& e : (*doc)["edges"]) EXPECT_TRUE(seen.insert(e["id"].get<std::string>()).second);
  EXPECT_EQ((*doc)["edges"][0]["fromNode"], ids[0]);
  EXPECT_EQ((*doc)["edges"][0]["toNode"], ids[1]);
  EXPECT_EQ((*doc)["edges"][1]["fromNode"], ids[1]);
  EXPECT_EQ((*doc)["edges"][1]["toNode"], ids[2]);
  // The drag moved the first card below the others.
  EXPECT_GT((*doc)["nodes"][0]["y"].get<double>(), (*doc)["nodes"][1]["y"].get<double>() + 60);
  // Each save counts, the idle autosave too when the machine is slow between the steps.
  EXPECT_GE((*doc)["ostrel"]["revision"].get<int>(), 1);
  EXPECT_TRUE(screenshot(page, x_, "editors-canvas", 1440, 900));

  // Reopened from the tree: the same cards at the same places, the file untouched.
  page.click("#tabs .tab.active .tab-close");
  page.wait("#empty:not([hidden])");
  open_from_tree(page, "计划.canvas");
  page.wait(".canvas-card");
  EXPECT_EQ(page.count(".canvas-card"), 3);
  EXPECT_EQ(page.count(".canvas-edge"), 2);
  for (const Json& n : (*doc)["nodes"]) {
    const std::string style =
        page.attr(".canvas-card[data-id=\"" + n["id"].get<std::string>() + "\"]", "style")
            .get<std::string>();
    EXPECT_NE(style.find("left:" + std::to_string(n["x"].get<int>()) + "px"), std::string::npos)
        << style;
    EXPECT_NE(style.find("top:" + std::to_string(n["y"].get<int>()) + "px"), std::string::npos)
        << style;
  }
  EXPECT_EQ(page.text("#file-editor-state"), "已保存");
  EXPECT_EQ(read_file(vault() / "计划.canvas"), saved);
  fit_window(x_, page, program_.pid(), 800, 600);
  EXPECT_TRUE(screenshot(page, x_, "editors-canvas-small", 800, 600));
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

TEST_F(UiEditors, AWorkbookEditedInTwoCellsAndANewSheetKeepsEveryOtherPart) {
  // A workbook as LibreOffice writes it, from a CSV.
  const fs::path work = folders_.data().parent_path() / "sheets";
  fs::create_directories(work);
  write_file(work / "账目.csv", "项目,金额,备注\n房租,3000,每月\n水电,200,\n");
  ASSERT_TRUE(soffice_convert(work / "profile", "xlsx", work / "账目.csv", work));
  ASSERT_TRUE(fs::exists(work / "账目.xlsx"));

  PageDriver page(driver_dir_);
  open_home(page);
  fs::copy_file(work / "账目.xlsx", vault() / "账目.xlsx");
  open_from_tree(page, "账目.xlsx");
  page.wait(".grid-cell[data-ref=\"A1\"]", "项目");
  EXPECT_EQ(page.text(".grid-cell[data-ref=\"B2\"]"), "3000");
  EXPECT_EQ(page.text(".sheet-tab.active"), "账目");
  // Columns and rows at the sizes the package gives (LibreOffice sized the
  // first columns to their text, rows at 12.8 pt): narrower than a column
  // the package leaves at its default width.
  const double width_a =
      page.ok({{"action", "rect"}, {"selector", ".grid-col-head[data-col=\"0\"]"}})["width"]
          .get<double>();
  const double width_d =
      page.ok({{"action", "rect"}, {"selector", ".grid-col-head[data-col=\"3\"]"}})["width"]
          .get<double>();
  EXPECT_LT(width_a + 10, width_d);
  EXPECT_NEAR(page.ok({{"action", "rect"}, {"selector", ".grid-cell[data-ref=\"A2\"]"}})["height"]
                  .get<double>(),
              12.8 * 96 / 72, 1.0);

  // B3 typed over; C3 given a formula in the formula bar. The press on C3
  // lands beside B3's open editor (column B is narrow): it commits B3 and
  // selects C3.
  select_cell(page, "B3");
  type_keys("250");
  page.wait("#grid-cell-editor");
  select_cell(page, "C3");
  page.wait(".grid-cell[data-ref=\"B3\"]", "250");
  EXPECT_EQ(page.count("#grid-cell-editor"), 0);
  real_click(page, "#grid-formula");
  type_into(page, "#grid-formula", "=B2+B3");
  real_keys("Return");
  page.wait(".grid-cell.cell-formula[data-ref=\"C3\"]");
  page.wait("#file-editor-state", "已保存");

  // A new sheet after the first.
  page.click("#sheet-add");
  page.fill(".dialog input", "汇总");
  page.click(".dialog .btn-primary");
  page.wait(".sheet-tab.active", "汇总");
  select_cell(page, "A1");
  type_keys("Total");
  real_keys("Return");
  page.wait(".grid-cell[data-ref=\"A1\"]", "Total");
  page.wait("#file-editor-state", "已保存");
  EXPECT_TRUE(screenshot(page, x_, "editors-workbook", 1440, 900));
  fit_window(x_, page, program_.pid(), 800, 600);
  EXPECT_TRUE(screenshot(page, x_, "editors-workbook-small", 800, 600));

  // Every part the edits did not touch is byte for byte what LibreOffice wrote.
  const std::vector<std::string> before = unpack(work / "账目.xlsx", work / "before");
  const std::vector<std::string> after = unpack(vault() / "账目.xlsx", work / "after");
  const std::set<std::string> touched{"[Content_Types].xml",        "xl/workbook.xml",
                                      "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
                                      "xl/worksheets/sheet1.xml",   "docProps/app.xml"};
  int kept = 0;
  for (const std::string& name : before) {
    if (touched.contains(name)) continue;
    ASSERT_TRUE(std::ranges::find(after, name) != after.end()) << name;
    EXPECT_EQ(read_file(work / "after" / name), read_file(work / "before" / name)) << name;
    ++kept;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(after.size(), before.size());

  // openpyxl reads the edits and the new sheet.
  write_file(work / "check.py", kWorkbookCheck);
  ostrel::core::Command check;
  check.program = "/usr/bin/python3";
  check.args = {(work / "check.py").string(), (vault() / "账目.xlsx").string(),
                (work / "check.json").string()};
  ASSERT_TRUE(run_to_end(check).success());
  auto read = ostrel::core::parse_json(read_file(work / "check.json"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["sheets"], Json::array({"账目", "汇总"}));
  EXPECT_EQ((*read)["B3"], 250);
  EXPECT_EQ((*read)["C3"], "=B2+B3");
  EXPECT_EQ((*read)["A1"], "Total");

  // LibreOffice reads the edits back, the formula computed.
  fs::create_directories(work / "check");
  ASSERT_TRUE(soffice_convert(work / "profile", "csv", vault() / "账目.xlsx", work / "check"));
  const std::string csv = read_file(work / "check" / "账目.csv");
  EXPECT_NE(csv.find("水电,250,3250"), std::string::npos) << csv;
  EXPECT_NE(csv.find("房租,3000,每月"), std::string::npos) << csv;
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

// openpyxl's reading of the formats, sizes and pasted cells.
constexpr const char* kFormatCheck = R"(import json, sys
import openpyxl
after, out = sys.argv[1:3]
ws = openpyxl.load_workbook(after).worksheets[0]
b2 = ws["B2"]
json.dump({"bold": b2.font.b, "size": b2.font.sz, "name": b2.font.name,
           "fill": b2.fill.fgColor.rgb, "border": b2.border.left.style,
           "numberFormat": b2.number_format, "horizontal": b2.alignment.horizontal,
           "B2": b2.value, "height": ws.row_dimensions[2].height,
           "width": ws.column_dimensions["B"].width,
           "pasted": [[ws["A5"].value, ws["B5"].value], [ws["A6"].value, ws["B6"].value]]},
          open(out, "w"), ensure_ascii=False)
)";

TEST_F(UiEditors, AWorkbookTakesFormatsSizesAndPastedCellsAndKeepsEveryOtherPart) {
  const fs::path work = folders_.data().parent_path() / "formats";
  fs::create_directories(work);
  // Written by XlsxWriter, whose cells carry their own formats (LibreOffice's
  // inherit theirs from cell styles, which the package writer leaves alone).
  write_file(work / "make.py",
             "import sys, xlsxwriter\n"
             "wb = xlsxwriter.Workbook(sys.argv[1])\n"
             "ws = wb.add_worksheet('预算')\n"
             "ws.write_row(0, 0, ['项目', '金额'])\n"
             "ws.write_row(1, 0, ['房租', 3000])\n"
             "wb.close()\n");
  ostrel::core::Command make;
  make.program = "/usr/bin/python3";
  make.args = {(work / "make.py").string(), (work / "预算.xlsx").string()};
  ASSERT_TRUE(run_to_end(make).success());
  PageDriver page(driver_dir_, {.stop_after_failure = true});
  open_home(page);
  fs::copy_file(work / "预算.xlsx", vault() / "预算.xlsx");
  open_from_tree(page, "预算.xlsx");
  page.wait(".grid-cell[data-ref=\"B2\"]", "3000");

  // The toolbar on B2: font, size, bold, fill, borders, alignment, number format.
  select_cell(page, "B2");
  page.ok({{"action", "choose"}, {"selector", "#sheet-font-name"}, {"value", "宋体"}});
  page.ok({{"action", "choose"}, {"selector", "#sheet-font-size"}, {"value", "14"}});
  page.click("#sheet-bold");
  page.wait("#sheet-bold.active");
  page.ok({{"action", "choose"}, {"selector", "#sheet-fill"}, {"value", "#ffff00"}});
  page.ok({{"action", "choose"}, {"selector", "#sheet-borders"}, {"value", "thin"}});
  page.click("#sheet-align-center");
  page.ok({{"action", "choose"}, {"selector", "#sheet-number-format"}, {"value", "0.00"}});
  // Its row's height and its column's width.
  page.click("#sheet-row-height");
  page.fill(".dialog input", "30");
  page.click(".dialog .btn-primary");
  page.click("#sheet-col-width");
  page.fill(".dialog input", "20");
  page.click(".dialog .btn-primary");
  page.wait("#file-editor-state", "已保存");

  // Tab-separated cells from the clipboard, pasted at A5 with real keys.
  ostrel::core::Command clip;
  clip.program = "/bin/sh";
  clip.args = {"-c", "printf 'a\\tb\\n1\\t2\\n' | xclip -selection clipboard >/dev/null 2>&1"};
  ASSERT_TRUE(run_to_end(clip).success());
  select_cell(page, "A5");
  real_keys("ctrl+v");
  page.wait(".grid-cell[data-ref=\"B6\"]", "2");
  page.wait("#file-editor-state", "已保存");
  EXPECT_TRUE(screenshot(page, x_, "editors-workbook-formats", 1440, 900));

  write_file(work / "check.py", kFormatCheck);
  ostrel::core::Command check;
  check.program = "/usr/bin/python3";
  check.args = {(work / "check.py").string(), (vault() / "预算.xlsx").string(),
                (work / "check.json").string()};
  ASSERT_TRUE(run_to_end(check).success());
  auto read = ostrel::core::parse_json(read_file(work / "check.json"));
  ASSERT_TRUE(read.has_value());
  const Json& r = *read;
  EXPECT_EQ(r["bold"], true) << r.dump();
  EXPECT_EQ(r["size"], 14.0);
  EXPECT_EQ(r["name"], "宋体");
  EXPECT_EQ(r["fill"], "FFFFFF00");
  EXPECT_EQ(r["border"], "thin");
  EXPECT_EQ(r["numberFormat"], "0.00");
  EXPECT_EQ(r["horizontal"], "center");
  EXPECT_EQ(r["B2"], 3000);
  EXPECT_EQ(r["height"], 30.0);
  EXPECT_EQ(r["width"], 20.0);
  EXPECT_EQ(r["pasted"], Json::parse(R"([["a", "b"], [1, 2]])"));

  // Only the style sheet, the worksheet and its strings changed.
  const std::vector<std::string> before = unpack(work / "预算.xlsx", work / "before");
  const std::vector<std::string> after = unpack(vault() / "预算.xlsx", work / "after");
  const std::set<std::string> touched{"xl/styles.xml", "xl/worksheets/sheet1.xml",
                                      "xl/sharedStrings.xml"};
  for (const std::string& name : before) {
    if (touched.contains(name)) continue;
    EXPECT_EQ(read_file(work / "after" / name), read_file(work / "before" / name)) << name;
  }
  // LibreOffice opens it.
  fs::create_directories(work / "pdf");
  ASSERT_TRUE(soffice_convert(work / "profile", "pdf", vault() / "预算.xlsx", work / "pdf"));
  EXPECT_TRUE(fs::exists(work / "pdf" / "预算.pdf"));
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

TEST_F(UiEditors, ACsvTableKeepsItsColumnLayoutAfterARestartAndTheFileOnlyItsData) {
  std::string stable_id;
  {
    PageDriver page(driver_dir_);
    open_home(page);
    write_file(vault() / "名单.csv", "姓名,城市,年龄\n张三,北京,30\n李四,上海,25\n");
    open_from_tree(page, "名单.csv");
    page.wait(".grid-cell[data-ref=\"A2\"]", "张三");
    stable_id = page.attr("#file-editor", "data-stable-id").get<std::string>();

    // 上海 becomes 广州 with real keys.
    select_cell(page, "B3");
    real_keys("Return");
    page.wait("#grid-cell-editor");
    real_keys("ctrl+a");
    type_keys("Guangzhou");
    real_keys("Return");
    page.wait(".grid-cell[data-ref=\"B3\"]", "Guangzhou");

    // Column A widened by dragging its edge; column C hidden from its menu.
    const Json head = page.ok({{"action", "rect"}, {"selector", ".grid-col-head[data-col=\"0\"]"}});
    const int right =
        static_cast<int>(head["left"].get<double>() + head["width"].get<double>()) - 1;
    const int y = static_cast<int>(head["top"].get<double>() + head["height"].get<double>() / 2);
    real_drag({right, y}, {right + 100, y});
    auto [cx, cy] = middle_of(page, ".grid-col-head[data-col=\"2\"]");
    xdo({"mousemove", std::to_string(cx), std::to_string(cy), "click", "3"});
    real_click(page, ".menu-item[data-action=\"col-hide\"]");
    page.wait("#table-hidden .chip", "年龄");
    page.wait("#file-editor-state", "已保存");
    // The hidden column reached the layout file before the program ends.
    EXPECT_TRUE(eventually([&] {
      return read_file(vault() / ".ostrel/editor/table-layout/by-id" / (stable_id + ".json"))
                 .find("\"tableKey\":\"csv:hidden\",\"columnWidths\":{\"c2\"") != std::string::npos;
    }));
    EXPECT_TRUE(screenshot(page, x_, "editors-csv", 1440, 900));
    page.finish();
  }
  // The file holds the data and nothing of the layout.
  EXPECT_EQ(read_file(vault() / "名单.csv"), "姓名,城市,年龄\n张三,北京,30\n李四,Guangzhou,25\n");
  const fs::path layout = vault() / ".ostrel/editor/table-layout/by-id" / (stable_id + ".json");
  auto stored = ostrel::core::parse_json(read_file(layout));
  ASSERT_TRUE(stored.has_value()) << layout;
  EXPECT_EQ((*stored)["version"], 1);

  restart();
  PageDriver page(driver_dir_);
  wait_for_row(page, "名单.csv");
  fit_window(x_, page, program_.pid(), 1440, 900);
  open_from_tree(page, "名单.csv");
  page.wait(".grid-cell[data-ref=\"B3\"]", "Guangzhou");
  page.wait("#table-hidden .chip", "年龄");
  EXPECT_EQ(page.count(".grid-col-head[data-col=\"2\"]"), 1);
  // The third shown column is the fourth, empty one: 年龄 stays hidden.
  EXPECT_EQ(page.count(".grid-cell[data-ref=\"C1\"]"), 0);
  const Json head = page.ok({{"action", "rect"}, {"selector", ".grid-col-head[data-col=\"0\"]"}});
  EXPECT_GT(head["width"].get<double>(), 200.0);
  fit_window(x_, page, program_.pid(), 800, 600);
  EXPECT_TRUE(screenshot(page, x_, "editors-csv-small", 800, 600));
  EXPECT_EQ(page.count(".toast-error"), 0);
  // Ctrl+W closes the table's tab as it closes a note's.
  select_cell(page, "A2");
  real_keys("ctrl+w");
  EXPECT_TRUE(eventually([&] {
    return page.count("#file-editor") == 0 &&
           page.count(".tab[data-stable-id=\"" + stable_id + "\"]") == 0;
  })) << "Ctrl+W left the table's tab open";
  page.finish();
}

TEST_F(UiEditors, EditsKeptByAConflictAreOfferedBackAfterTheProgramWasKilled) {
  const std::string board =
      R"({"nodes":[{"id":"d1","type":"text","x":0,"y":0,"width":240,"height":120,"text":"Disk"}],"edges":[]})";
  std::string stable_id;
  {
    PageDriver page(driver_dir_);
    open_home(page);
    write_file(vault() / "板.canvas", board);
    open_from_tree(page, "板.canvas");
    page.wait(".canvas-card .card-body", "Disk");
    stable_id = page.attr("#file-editor", "data-stable-id").get<std::string>();
    // The file changes on disk behind the open board; the board's save then
    // meets a conflict and keeps the edit unsaved.
    write_file(
        vault() / "板.canvas",
        R"({"nodes":[{"id":"o1","type":"text","x":0,"y":0,"width":240,"height":120,"text":"Other"}],"edges":[]})");
    real_click(page, "[data-action=\"add-text\"]");
    wait_for_focus(page, ".canvas-card textarea");
    type_keys("Mine");
    real_keys("Escape");
    page.wait("#file-editor-bar[data-kind=\"conflict\"] [data-action=\"conflict-mine\"]");
    EXPECT_EQ(page.text("#file-editor-state"), "有冲突");
    EXPECT_TRUE(screenshot(page, x_, "editors-conflict", 1440, 900));
  }
  const fs::path latest =
      vault() / ".ostrel/file-editor-recovery" / stable_id / "canvas" / "latest.json";
  ASSERT_TRUE(eventually([&] { return read_file(latest).find("Mine") != std::string::npos; }))
      << latest;
  EXPECT_NE(read_file(vault() / "板.canvas").find("Other"), std::string::npos);

  // Killed with the edit unsaved; started again, the snapshot is offered.
  restart();
  PageDriver page(driver_dir_);
  wait_for_row(page, "板.canvas");
  fit_window(x_, page, program_.pid(), 1440, 900);
  open_from_tree(page, "板.canvas");
  page.wait("#file-editor-bar[data-kind=\"recovery\"]", "又被修改过");
  page.wait(".canvas-card .card-body", "Other");
  EXPECT_TRUE(screenshot(page, x_, "editors-recovery", 1440, 900));
  real_click(page, "[data-action=\"recovery-restore\"]");
  page.wait(".canvas-card .card-body", "Mine");
  page.wait("#file-editor-state", "已保存");
  auto doc = ostrel::core::parse_json(read_file(vault() / "板.canvas"));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> texts;
  for (const Json& n : (*doc)["nodes"]) texts.push_back(n["text"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"Disk", "Mine"}));
  // The snapshot taken goes once its edits are saved.
  EXPECT_TRUE(eventually([&] { return !fs::exists(latest); }));
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

TEST_F(UiEditors, ANoteCardHoldsAReferenceToItsNoteAndOpensIt) {
  PageDriver page(driver_dir_);
  open_home(page);
  write_file(vault() / "想法.md", "# 想法\n正文内容\n");
  write_file(vault() / "图.canvas", R"({"nodes":[],"edges":[]})");
  open_from_tree(page, "图.canvas");
  real_click(page, "[data-action=\"add-note\"]");
  // Among the vault's 10,001 notes, found by its name.
  page.fill("#canvas-pick-filter", "想法");
  page.wait("#canvas-pick .canvas-pick-item[data-path=\"想法.md\"]");
  real_click(page, "#canvas-pick .canvas-pick-item[data-path=\"想法.md\"]");
  page.wait(".canvas-card.card-note .card-name", "想法.md");
  page.wait(".canvas-card.card-note .card-body", "正文内容");
  page.wait("#file-editor-state", "已保存");
  auto doc = ostrel::core::parse_json(read_file(vault() / "图.canvas"));
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ((*doc)["nodes"].size(), 1u);
  const Json& node = (*doc)["nodes"][0];
  EXPECT_EQ(node["type"], "note");
  EXPECT_EQ(node["file"], "想法.md");
  EXPECT_EQ(node["reference"]["kind"], "note");
  EXPECT_EQ(node["reference"]["source"], "vault");
  EXPECT_EQ(node["reference"]["uri"], "vault://想法.md");
  EXPECT_FALSE(node["reference"]["id"].get<std::string>().empty());

  // Reopened, the reference is resolved again and the card opens its note.
  page.click("#tabs .tab.active .tab-close");
  page.wait("#empty:not([hidden])");
  open_from_tree(page, "图.canvas");
  page.wait(".canvas-card.card-note .card-body", "正文内容");
  EXPECT_TRUE(screenshot(page, x_, "editors-note-card", 1440, 900));
  real_click(page, ".canvas-card.card-note [data-action=\"open-card\"]");
  page.wait("#doc-path .crumb.current", "想法");
  page.wait("#editor .cm-content", "正文内容");
  EXPECT_EQ(page.count("#file-editor"), 0);
  EXPECT_EQ(page.count(".toast-error"), 0);
  page.finish();
}

}  // namespace
