// The dataset surface in the real program and a real window: a dataset of
// 50,000 records opens in the virtualised grid and scrolls to its end, a
// cell edit, a new record, a new field and a view switch land in the file.
// The page is driven through its DOM by the UI's test driver; the screens
// are kept as PNG files in the build tree.
#include <gtest/gtest.h>

#include "apps/desktop/agent/tests/agent_fixture.hpp"
#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/datasets/tests/rows_dataset.hpp"
#include "apps/desktop/extension/tests/runtime_fixture.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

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

TEST(DatasetsWindow, FiftyThousandRecordsOpenScrollAndTakeAnEdit) {
  extension::testing::TempDir dir;
  desktop::testing::make_install_tree(dir.path());
  extension::testing::make_bundle(dir.path() / "lib" / "ostrel");
  agent::testing::make_runtime(dir.path() / "lib" / "ostrel");
  const fs::path data = dir.path() / "data";
  const std::string id = make_large_dataset(data);
  ASSERT_FALSE(id.empty());
  const fs::path file = data / "datasets-v1" / (id + ".sqlite");
  const fs::path driver = dir.path() / "driver";
  fs::create_directories(driver);

  auto program =
      core::Child::spawn(desktop::testing::installed_driven_command(dir.path(), data, driver));
  ASSERT_TRUE(program) << program.error().message();
  desktop::testing::PageDriver page(driver, {.wait_ms = 60000, .stop_after_failure = true});
  desktop::testing::XSession x;
  ASSERT_NE(x.display(), nullptr);

  page.click("#welcome [data-value=\"accept-proposal\"]");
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
  (void)program->kill();
  (void)program->wait();
}

}  // namespace
}  // namespace ostrel::desktop::datasets
