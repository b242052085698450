// The dataset surface in the real program and a real window: a dataset of
// 50,000 records opens in the virtualised grid and scrolls to its end, a
// cell edit, a new record, a new field and a view switch land in the file.
// The page is driven through its DOM by the UI's test driver; the screens
// are kept as PNG files in the build tree.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "apps/desktop/agent/tests/agent_fixture.hpp"
#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/extension/tests/runtime_fixture.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;
using Json = dataset::Json;

constexpr int kRecords = 50000;

void write_file(const fs::path& p, const std::string& text) {
  const fs::path temp = p.string() + ".test-tmp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(temp, p);
}

// One step at a time through "<dir>/step-<n>.json" and "<dir>/reply-<n>.json".
class Page {
 public:
  explicit Page(fs::path dir) : dir_(std::move(dir)) {}
  // After a failed step the rest fail at once: the page is gone or stuck.
  Json ok(const Json& step) {
    if (failed_) return Json();
    const std::string n = std::to_string(next_++);
    write_file(dir_ / ("step-" + n + ".json"), step.dump());
    auto reply = desktop::testing::wait_for_json(dir_ / ("reply-" + n + ".json"),
                                                 [](const Json&) { return true; });
    failed_ = !reply || !reply->contains("ok");
    EXPECT_FALSE(failed_) << step.dump() << " -> " << (reply ? reply->dump() : "none");
    return reply && reply->contains("ok") ? (*reply)["ok"] : Json();
  }
  void click(const std::string& selector) { ok({{"action", "click"}, {"selector", selector}}); }
  void fill(const std::string& selector, const std::string& value) {
    ok({{"action", "fill"}, {"selector", selector}, {"value", value}});
  }
  void key(const std::string& selector, const std::string& key) {
    ok({{"action", "key"}, {"selector", selector}, {"key", key}});
  }
  Json wait(const std::string& selector, const std::string& text = {}) {
    Json step{{"action", "wait"}, {"selector", selector}, {"timeoutMs", 60000}};
    if (!text.empty()) step["text"] = text;
    return ok(step);
  }
  void frame() { ok({{"action", "frame"}}); }
  void finish() { write_file(dir_ / "done", ""); }

 private:
  fs::path dir_;
  int next_ = 0;
  bool failed_ = false;
};

bool screenshot(desktop::testing::XSession& x, const std::string& name) {
  const fs::path dir =
      fs::path(OSTREL_BINARY_DIR) / "apps" / "desktop" / "datasets" / "ui-screenshots";
  fs::create_directories(dir);
  XWindowAttributes attrs{};
  XGetWindowAttributes(x.display(), x.root(), &attrs);
  const int w = std::min(attrs.width, 1280), hgt = std::min(attrs.height, 800);
  XImage* image = XGetImage(x.display(), x.root(), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(hgt), AllPlanes, ZPixmap);
  if (!image) return false;
  std::vector<guchar> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt) * 3);
  for (int y = 0; y < hgt; ++y)
    for (int xx = 0; xx < w; ++xx) {
      const unsigned long p = XGetPixel(image, xx, y);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                          static_cast<std::size_t>(xx)) *
                         3];
      out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
      out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
      out[2] = static_cast<guchar>(p & image->blue_mask);
    }
  XDestroyImage(image);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, hgt,
                                               w * 3, nullptr, nullptr);
  const gboolean saved =
      gdk_pixbuf_save(pixbuf, (dir / (name + ".png")).c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved == TRUE;
}

// The dataset's one table of kRecords rows, written by the library.
std::string make_large_dataset(const fs::path& data) {
  dataset::DatasetStore store(data);
  auto ref = store.create_with_builder(
      "五万行", [](const std::string& dataset_id) -> dataset::Result<dataset::State> {
        auto s = dataset::State::fresh(dataset_id);
        if (!s) return s;
        s->objects.push_back({"rows", s->groups[0].id, "明细", false, {}, {}, false});
        const char* kinds[][2] = {
            {"title", "text"}, {"qty", "number"}, {"done", "boolean"}, {"note", "long-text"}};
        for (auto& k : kinds) {
          dataset::Field f;
          f.id = k[0];
          f.object_id = "rows";
          f.label = k[0];
          f.kind = k[1];
          f.title = std::string_view(k[0]) == "title";
          s->fields.push_back(std::move(f));
        }
        for (int i = 0; i < kRecords; ++i)
          s->records.push_back({testing::record_id(i), "rows",
                                Json{{"title", "第" + std::to_string(i + 1) + "行"},
                                     {"qty", i * 0.5},
                                     {"done", i % 2 == 0},
                                     {"note", "备注 " + std::to_string(i)}}});
        return s;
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

  core::Command command;
  command.program = (dir.path() / "bin" / "ostrel-desktop").string();
  command.environment =
      std::vector<core::EnvironmentVariable>{{"OSTREL_APP_DATA_DIR", data.string()},
                                             {"HOME", (dir.path() / "home").string()},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"OSTREL_TEST_COMMANDS", "1"},
                                             {"OSTREL_TEST_UI_DRIVER_DIR", driver.string()}};
  for (const char* keep :
       {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
        "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND",
        "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "NO_AT_BRIDGE"})
    if (const char* value = ::getenv(keep)) command.environment->push_back({keep, value});
  auto program = core::Child::spawn(command);
  ASSERT_TRUE(program) << program.error().message();
  Page page(driver);
  desktop::testing::XSession x;
  ASSERT_NE(x.display(), nullptr);

  page.click("#welcome [data-value=\"accept-proposal\"]");
  page.click("#open-datasets");
  page.wait("#datasets[data-records=\"50000\"] .dsg-row[data-index=\"0\"]", "第1行");
  page.frame();
  EXPECT_TRUE(screenshot(x, "datasets-01-open"));
  // Only the rows in view are laid out.
  Json rows = page.ok({{"action", "count"}, {"selector", ".dsg-row"}});
  EXPECT_LT(rows.is_number() ? rows.get<int>() : 1000, 100);

  for (int i = 0; i < 20; ++i) page.key(".dsg-viewport", "PageDown");
  page.wait(".dsg-row:not([hidden])", "第4");
  page.key(".dsg-viewport", "End");
  page.wait(".dsg-row[data-index=\"49999\"]", "第50000行");
  page.frame();
  EXPECT_TRUE(screenshot(x, "datasets-02-end"));

  page.click(".dsg-row[data-index=\"49999\"] .dsg-cell[data-field-id=\"title\"]");
  page.fill(".dsg-input", "改过的末行");
  page.key(".dsg-input", "Enter");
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
  page.frame();
  EXPECT_TRUE(screenshot(x, "datasets-03-edited"));

  page.click(".ds-mode[data-mode=\"gallery\"]");
  page.wait(".ds-card", "第1行");
  EXPECT_EQ(sqlite_cli(file, "SELECT json_extract(data,'$.views.rows.mode') FROM state").out,
            "gallery\n");
  page.frame();
  EXPECT_TRUE(screenshot(x, "datasets-04-gallery"));

  page.finish();
  (void)program->kill();
  (void)program->wait();
}

}  // namespace
}  // namespace ostrel::desktop::datasets
