// The dataset surface in the real program and a real window: a dataset of
// 50,000 records opens in the virtualised grid and scrolls to its end, a
// cell edit, a new record, a new field and a view switch land in the file;
// a CSV file picked in the file dialog becomes a dataset beside a Home vault
// of 10,000 notes, and its view, filtered and sorted, is saved as CSV that
// Python's reader reads back; a second CSV comes in through the CSV-only
// choice.
// The page is driven through its DOM by the UI's test driver; the screens
// are kept as PNG files in the build tree.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/datasets/tests/rows_dataset.hpp"
#include "apps/desktop/datasets/tests/window_fixture.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/notes_vault.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;
using Json = dataset::Json;

constexpr int kRecords = 50000;

// The dataset's one table of kRecords rows, written by the library.
std::string make_large_dataset(const fs::path& data) {
  dataset::DatasetStore store(data);
  auto ref = store.create_with_builder("五万行", [](const std::string& dataset_id) {
    return testing::rows_state(dataset_id, "明细", kRecords, testing::record_id, 1);
  });
  EXPECT_TRUE(ref);
  return ref ? ref->id : std::string();
}

// The installed program, started by each test once its data is in place.
class DatasetsWindow : public testing::DatasetsWindowTest {};

TEST_F(DatasetsWindow, FiftyThousandRecordsOpenScrollAndTakeAnEdit) {
  const std::string id = make_large_dataset(data);
  ASSERT_FALSE(id.empty());
  const fs::path file = data / "datasets-v1" / (id + ".sqlite");
  start();
  desktop::testing::PageDriver page(driver, page_options);

  desktop::testing::confirm_home(page);
  page.click("#open-datasets");
  page.wait("#datasets[data-records=\"50000\"] .dsg-row[data-index=\"0\"]", "第1行");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-01-open"));
  // Only the rows in view are laid out.
  Json rows = page.ok({{"action", "count"}, {"selector", ".dsg-row"}});
  EXPECT_LT(rows.is_number() ? rows.get<int>() : 1000, 100);

  for (int i = 0; i < 20; ++i) page.key("PageDown", false, false, ".dsg-viewport");
  page.wait(".dsg-row:not([hidden])", "第4");
  page.key("End", false, false, ".dsg-viewport");
  page.wait(".dsg-row[data-index=\"49999\"]", "第50000行");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-02-end"));

  page.click(".dsg-row[data-index=\"49999\"] .dsg-cell[data-field-id=\"title\"]");
  page.key("Enter", false, false, ".dsg-viewport");
  page.fill(".dsg-input", "改过的末行");
  page.key("Enter", false, false, ".dsg-input");
  page.wait("#dataset-status", "已保存");
  const std::string where =
      "FROM state, json_each(data,'$.records') r WHERE json_extract(r.value,'$.id')='" +
      testing::record_id(49999) + "'";
  EXPECT_EQ(sqlite_cli(file, "SELECT json_extract(r.value,'$.values.title') " + where).out,
            "改过的末行\n");

  page.click("#dataset-add-record");
  page.wait("#datasets[data-records=\"50001\"]");
  page.click("#dataset-add-field");
  page.fill("#dataset-field-label", "负责人");
  page.click("#dataset-field-form .ds-ok");
  page.wait(".dsg-header .dsg-cell", "负责人");
  EXPECT_EQ(sqlite_cli(file, "SELECT count(*) FROM state, json_each(data,'$.records') r").out,
            "50001\n");
  EXPECT_EQ(sqlite_cli(file,
                       "SELECT count(*) FROM state, json_each(data,'$.fields') f WHERE "
                       "json_extract(f.value,'$.label')='负责人'")
                .out,
            "1\n");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-03-edited"));

  page.click(".ds-mode[data-mode=\"gallery\"]");
  page.wait(".ds-card", "第1行");
  EXPECT_EQ(sqlite_cli(file, "SELECT json_extract(data,'$.views.rows.mode') FROM state").out,
            "gallery\n");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-04-gallery"));

  page.finish();
}

// The cells of the named columns, row by row, as Python's csv module reads the file.
Json python_csv(const fs::path& file, const std::vector<std::string>& columns) {
  const std::string script =
      "import csv, json, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
      "want = json.loads(sys.argv[2])\n"
      "at = [rows[0].index(c) for c in want]\n"
      "print(json.dumps([[r[i] for i in at] for r in rows], ensure_ascii=False))\n";
  auto out = testing::python_output(script, {file.string(), Json(columns).dump()});
  if (!out) return Json();
  auto parsed = core::parse_json(*out);
  return parsed ? *parsed : Json();
}

TEST_F(DatasetsWindow, ACsvFileIsImportedAndItsFilteredViewSavedAsCsv) {
  // ASCII paths: xdotool types them into the dialog key by key.
  const fs::path csv = dir.path() / "fruit.csv";
  std::ofstream(csv)
      << "名称,数量,备注\n苹果,3,\"红, 甜\"\n香蕉,12,\"说 \"\"你好\"\"\"\n樱桃,7,\n苹果酱,1,罐装\n";
  const fs::path exported = dir.path() / "export.csv";
  desktop::testing::write_notes(dir.path() / "home" / "Documents" / "Ostrel");

  start();
  desktop::testing::PageDriver page(driver, page_options);

  desktop::testing::confirm_home(page);
  desktop::testing::wait_for_notes(page);
  desktop::testing::fit_window(x, page, program->pid(), 1440, 900);
  desktop::testing::real_click(page, "#open-datasets");
  page.wait("#datasets .ds-empty");
  // The file dialog, answered with real keys: the file's path typed and
  // accepted (Enter pressed again while the dialog stays open).
  const std::vector<Window> before_import = x.windows_of(program->pid());
  page.ok({{"action", "choose"}, {"selector", "#dataset-import"}, {"value", "source"}});
  Window dialog = desktop::testing::new_window_since(x, program->pid(), before_import);
  ASSERT_NE(dialog, 0u) << "no file dialog";
  desktop::testing::answer_file_dialog(x, dialog, csv.string());
  page.wait("#dataset-status", "已导入");
  page.wait("#datasets[data-records=\"4\"] .dsg-row", "苹果");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-05-imported", 1440, 900));

  // Filtered to two records, sorted by 数量 from the largest.
  desktop::testing::real_click(page, "#dataset-filter");
  desktop::testing::type_into(page, "#dataset-filter", "苹果");
  page.wait("#datasets[data-records=\"2\"]");
  const Json amount = page.attr("#dataset-sort option:nth-child(3)", "value");
  ASSERT_TRUE(amount.is_string());
  page.ok({{"action", "choose"}, {"selector", "#dataset-sort"}, {"value", amount}});
  page.click("#dataset-sort-direction");
  page.wait("#dataset-sort-direction", "降序");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-06-filtered", 1440, 900));

  const std::vector<Window> before_export = x.windows_of(program->pid());
  page.click("#dataset-export");
  dialog = desktop::testing::new_window_since(x, program->pid(), before_export);
  ASSERT_NE(dialog, 0u) << "no save dialog";
  desktop::testing::xdo({"windowfocus", "--sync", std::to_string(dialog)});
  desktop::testing::xdo({"key", "--window", std::to_string(dialog), "ctrl+a"});
  desktop::testing::type_keys(exported.string(), dialog, 10);
  desktop::testing::accept_file_dialog(x, dialog);
  page.wait("#dataset-status", "已导出 2 条记录");
  EXPECT_EQ(python_csv(exported, {"名称", "数量", "备注"}),
            Json::parse(R"([["名称","数量","备注"],["苹果","3","红, 甜"],["苹果酱","1","罐装"]])"));

  // The CSV-only choice: another file, another dataset, its three records shown.
  const fs::path tools = dir.path() / "tools.csv";
  std::ofstream(tools) << "tool,count\nhammer,2\n\"saw, hand\",1\nrope,40\n";
  const std::vector<Window> before = x.windows_of(program->pid());
  page.ok({{"action", "choose"}, {"selector", "#dataset-import"}, {"value", "csv"}});
  dialog = desktop::testing::new_window_since(x, program->pid(), before);
  ASSERT_NE(dialog, 0u) << "no file dialog";
  desktop::testing::answer_file_dialog(x, dialog, tools.string());
  page.wait("#dataset-status", "已导入");
  page.wait("#datasets[data-records=\"3\"] .dsg-row", "saw, hand");
  desktop::testing::fit_window(x, page, program->pid(), 800, 600);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-07-second-csv-small", 800, 600));
  // No button of the bar breaks its words over two lines.
  EXPECT_EQ(page.ok({{"action", "wrapped-buttons"}}), Json::array());

  page.finish();
}

TEST_F(DatasetsWindow, AViewGroupedByAColumnShowsItsGroups) {
  const fs::path csv = dir.path() / "produce.csv";
  std::ofstream(csv) << "名称,类别\n苹果,水果\n白菜,蔬菜\n香蕉,水果\n萝卜,蔬菜\n樱桃,水果\n核桃,\n";
  start();
  desktop::testing::PageDriver page(driver, page_options);
  desktop::testing::confirm_home(page);
  desktop::testing::fit_window(x, page, program->pid(), 1440, 900);
  desktop::testing::real_click(page, "#open-datasets");
  page.wait("#datasets .ds-empty");
  const std::vector<Window> before = x.windows_of(program->pid());
  page.ok({{"action", "choose"}, {"selector", "#dataset-import"}, {"value", "csv"}});
  const Window dialog = desktop::testing::new_window_since(x, program->pid(), before);
  ASSERT_NE(dialog, 0u) << "no file dialog";
  desktop::testing::answer_file_dialog(x, dialog, csv.string());
  page.wait("#datasets[data-records=\"6\"] .dsg-row", "核桃");
  EXPECT_EQ(page.count("#dataset-groups"), 0);

  // Grouped by 类别: a group for each value with its count, the empty last,
  // and the records listed group by group.
  const Json kind = page.attr("#dataset-group option:nth-child(3)", "value");
  ASSERT_TRUE(kind.is_string());
  EXPECT_EQ(page.text("#dataset-group option:nth-child(3)"), "类别");
  page.ok({{"action", "choose"}, {"selector", "#dataset-group"}, {"value", kind}});
  page.wait("#dataset-groups .ds-group", "水果（3）");
  EXPECT_EQ(page.text("#dataset-groups .ds-group"), "水果（3）\n蔬菜（2）\n（空）（1）");
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    const std::string row =
        page.text("#datasets .dsg-row[data-index=\"" + std::to_string(i) + "\"]");
    for (const char* name : {"苹果", "香蕉", "樱桃", "白菜", "萝卜", "核桃"})
      if (row.find(name) != std::string::npos) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"苹果", "香蕉", "樱桃", "白菜", "萝卜", "核桃"}));
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-08-grouped", 1440, 900));
  // A filter narrows the groups with the records.
  desktop::testing::real_click(page, "#dataset-filter");
  desktop::testing::type_into(page, "#dataset-filter", "蔬菜");
  page.wait("#datasets[data-records=\"2\"]");
  EXPECT_EQ(page.text("#dataset-groups .ds-group"), "蔬菜（2）");
  desktop::testing::fit_window(x, page, program->pid(), 800, 600);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "datasets-08-grouped-small", 800, 600));
  // Back to no groups.
  page.ok({{"action", "choose"}, {"selector", "#dataset-group"}, {"value", ""}});
  EXPECT_TRUE(desktop::testing::eventually([&] { return page.count("#dataset-groups") == 0; }));
  page.finish();
}

}  // namespace
}  // namespace ostrel::desktop::datasets
