// The datasets workspace in the real program and window, driven with the
// real pointer and keys: the library down the side (the sample and the
// preset workspace on first use, new, rename, reveal, remove and bring
// back, a listed file added again), the groups and tables of a dataset,
// the field headers, and the columns each view keeps. After each step the
// dataset file (or the catalog) is read back with Python's sqlite3 module
// to confirm what the screen shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/datasets/tests/rows_dataset.hpp"
#include "apps/desktop/datasets/tests/window_fixture.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace fs = std::filesystem;
using Json = dataset::Json;
using desktop::testing::eventually;
using desktop::testing::real_click;
using desktop::testing::real_click_on_hover;
using desktop::testing::type_into;
using desktop::testing::type_value;
using desktop::testing::xdo;
using testing::python_state;

// The first item whose `key` is `value`; null when none is.
Json named(const Json& list, const std::string& key, const std::string& value) {
  for (const Json& item : list)
    if (item.value(key, std::string()) == value) return item;
  return Json();
}

std::vector<std::string> names_of(const Json& list, const std::string& key = "name") {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.value(key, std::string()));
  return out;
}

class DatasetWorkspace : public testing::DatasetsWindowTest {
 protected:
  void open_workspace() {
    start();
    page.emplace(driver,
                 desktop::testing::PageOptions{.wait_ms = 60000, .stop_after_failure = true});
    desktop::testing::confirm_home(*page);
    desktop::testing::fit_window(x, *page, program->pid(), 1440, 900);
    real_click(*page, "#open-datasets");
  }
  void TearDown() override {
    if (page) page->finish();
    testing::DatasetsWindowTest::TearDown();
  }
  fs::path file_of(const std::string& id) const { return library() / (id + ".sqlite"); }
  // The workspace opened on the preset dataset made from the first-use page:
  // its file, or nothing when it was not made.
  fs::path open_presets() {
    open_workspace();
    real_click(*page, "#dataset-first-presets");
    page->wait(".ds-tree-object", "成员");
    EXPECT_EQ(catalog().size(), 1u);
    if (catalog().size() != 1u) return {};
    return file_of(catalog()[0]["id"]);
  }
  fs::path library() const { return data / "datasets-v1"; }
  Json catalog() const {
    auto parsed = core::parse_json(desktop::testing::read_file(library() / "catalog.json"));
    return parsed ? *parsed : Json::array();
  }
  // A name typed into the open prompt and confirmed with its button.
  void answer_prompt(const std::string& text) {
    page->wait(".dialog .text-input");
    type_value(*page, ".dialog .text-input", text);
    real_click(*page, ".dialog .btn-primary");
  }
  void menu(const std::string& holder, const std::string& button, const std::string& action) {
    real_click_on_hover(*page, holder, button);
    real_click(*page, ".menu-item[data-action=\"" + action + "\"]");
  }
  void shot(const std::string& name) {
    EXPECT_TRUE(desktop::testing::screenshot(*page, x, name, 1440, 900));
  }

  std::optional<desktop::testing::PageDriver> page;
};

TEST_F(DatasetWorkspace, TheLibraryIsMadeNamedShownRemovedAndBroughtBack) {
  open_workspace();
  auto& p = *page;
  // First use offers the sample and the preset workspace.
  p.wait("#dataset-first-use", "示例数据集");
  shot("workspace-01-first-use");
  real_click(p, "#dataset-first-sample");
  p.wait(".ds-lib-item.active", "示例数据集");
  ASSERT_EQ(catalog().size(), 1u);
  const std::string sample = catalog()[0]["id"];
  EXPECT_EQ(python_state(file_of(sample))["objects"].size(),
            static_cast<std::size_t>(p.count(".ds-tree-object")));

  // A new dataset from the presets, named in the dialog.
  real_click(p, "#dataset-new");
  p.ok({{"action", "choose"}, {"selector", "#dataset-new-kind"}, {"value", "create_presets"}});
  type_into(p, "#dataset-new-name", "团队", true);
  real_click(p, "#dataset-new-dialog .btn-primary");
  p.wait(".ds-lib-item.active", "团队");
  ASSERT_EQ(catalog().size(), 2u);
  const std::string team = catalog()[1]["id"];
  const Json presets = python_state(file_of(team));
  EXPECT_EQ(presets["objects"].size(), 8u);
  EXPECT_FALSE(named(presets["objects"], "role", "members").is_null());
  p.wait(".ds-tree-object", "成员");
  shot("workspace-02-presets");

  // Renamed from its menu; the catalog holds the new name.
  const std::string team_row = ".ds-lib-item[data-dataset-id=\"" + team + "\"]";
  menu(team_row, ".ds-lib-more", "rename");
  answer_prompt("团队空间");
  p.wait(team_row, "团队空间");
  EXPECT_EQ(names_of(catalog()), (std::vector<std::string>{"示例数据集", "团队空间"}));

  // Shown in the file manager on the session bus: it is asked for the file.
  const fs::path shown = dir.path() / "shown.txt";
  core::Command stub;
  stub.program = OSTREL_FILE_MANAGER_EXE;
  stub.args = {shown.string()};
  stub.stdout_mode = core::Stdio::null;
  auto file_manager = core::Child::spawn(stub);
  ASSERT_TRUE(file_manager.has_value());
  core::Command wait_name;
  wait_name.program = "gdbus";
  wait_name.search_path = true;
  wait_name.args = {"wait", "--session", "--timeout", "30", "org.freedesktop.FileManager1"};
  desktop::testing::run_to_end(wait_name);
  menu(team_row, ".ds-lib-more", "reveal");
  EXPECT_TRUE(eventually([&] {
    return desktop::testing::read_file(shown).find(file_of(team).filename().string()) !=
           std::string::npos;
  })) << desktop::testing::read_file(shown);
  (void)file_manager->kill();
  (void)file_manager->wait();

  // Removed after confirmation: off the list, the file kept; the notice's
  // 撤销 lists it again under the same id.
  menu(team_row, ".ds-lib-more", "remove");
  real_click(p, ".dialog .btn-danger");
  EXPECT_TRUE(eventually([&] { return p.count(team_row) == 0; }));
  EXPECT_EQ(names_of(catalog()), (std::vector<std::string>{"示例数据集"}));
  EXPECT_TRUE(fs::exists(file_of(team)));
  real_click(p, ".toast-action");
  p.wait(team_row + ".active", "团队空间");
  EXPECT_EQ(names_of(catalog(), "id"), (std::vector<std::string>{sample, team}));

  // The sample taken off the list comes back through the file dialog.
  const std::string sample_row = ".ds-lib-item[data-dataset-id=\"" + sample + "\"]";
  menu(sample_row, ".ds-lib-more", "remove");
  real_click(p, ".dialog .btn-danger");
  EXPECT_TRUE(eventually([&] { return p.count(sample_row) == 0; }));
  const std::vector<Window> before = x.windows_of(program->pid());
  real_click(p, "#dataset-register");
  const Window dialog = desktop::testing::new_window_since(x, program->pid(), before);
  ASSERT_NE(dialog, 0u) << "no file dialog";
  desktop::testing::answer_file_dialog(x, dialog, file_of(sample).string());
  // A file added from the folder is listed under the name such files get.
  p.wait(sample_row + ".active", "恢复的数据集");
  EXPECT_EQ(names_of(catalog(), "id"), (std::vector<std::string>{team, sample}));
  shot("workspace-03-library");
}

TEST_F(DatasetWorkspace, GroupsAndTablesChangeOneOperationAtATime) {
  const fs::path file = open_presets();
  ASSERT_FALSE(file.empty());
  auto& p = *page;
  auto state = [&] { return python_state(file); };
  const auto object_id = [&](const std::string& name) {
    return named(state()["objects"], "name", name).value("id", std::string());
  };
  const auto row = [](const std::string& id) {
    return ".ds-tree-object[data-object-id=\"" + id + "\"]";
  };

  // A group, and a table made in it from the group's menu.
  real_click(p, "#dataset-add-group");
  answer_prompt("归档");
  p.wait(".ds-tree-group", "归档");
  const Json archive = named(state()["groups"], "name", "归档");
  ASSERT_TRUE(archive.is_object());
  const std::string archive_id = archive["id"];
  const std::string archive_row = ".ds-tree-group[data-group-id=\"" + archive_id + "\"]";
  menu(archive_row, ".ds-tree-more", "add-object");
  answer_prompt("旧项目");
  p.wait(".ds-tree-object.active", "旧项目");
  const std::string old_id = object_id("旧项目");
  EXPECT_EQ(named(state()["objects"], "id", old_id)["groupId"], archive_id);
  EXPECT_EQ(named(state()["fields"], "objectId", old_id)["label"], "名称");

  // Renamed, its group moved up, then the table moved to the first group.
  menu(row(old_id), ".ds-tree-more", "rename");
  answer_prompt("归档项目");
  p.wait(row(old_id), "归档项目");
  EXPECT_EQ(named(state()["objects"], "id", old_id)["name"], "归档项目");
  menu(archive_row, ".ds-tree-more", "up");
  EXPECT_TRUE(eventually([&] { return state()["groups"][0]["name"] == "归档"; }));
  p.wait(".ds-tree-group:first-child", "归档");
  menu(row(old_id), ".ds-tree-more", "move");
  const std::string work_group = state()["groups"][1]["id"];
  p.ok({{"action", "choose"}, {"selector", "#dataset-move-group"}, {"value", work_group}});
  real_click(p, "#dataset-move-dialog .btn-primary");
  EXPECT_TRUE(
      eventually([&] { return named(state()["objects"], "id", old_id)["groupId"] == work_group; }));

  // A table one step up within its group.
  const std::string projects = object_id("项目");
  const std::vector<std::string> order = names_of(state()["objects"]);
  menu(row(projects), ".ds-tree-more", "up");
  EXPECT_TRUE(eventually([&] { return names_of(state()["objects"]) != order; }));
  const std::vector<std::string> moved = names_of(state()["objects"]);
  const auto at = [&](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) - list.begin();
  };
  EXPECT_EQ(at(moved, "项目"), at(order, "项目") - 1);

  // Hidden: gone from the tabs, marked in the tree; undone with Ctrl+Z.
  const std::string tasks = object_id("任务");
  menu(row(tasks), ".ds-tree-more", "hide");
  p.wait(row(tasks) + ".is-hidden", "已隐藏");
  EXPECT_EQ(named(state()["objects"], "id", tasks)["hidden"], true);
  EXPECT_EQ(p.count(".ds-tab[data-object-id=\"" + tasks + "\"]"), 0);
  p.wait("#dataset-undo:not([disabled])");
  real_click(p, row(tasks));
  xdo({"key", "ctrl+z"});
  p.wait(row(tasks) + ":not(.is-hidden)");
  EXPECT_EQ(named(state()["objects"], "id", tasks)["hidden"], false);
  p.wait(".ds-tab[data-object-id=\"" + tasks + "\"]");

  // Refused by the engine: a protected table keeps its name, a table that
  // relations point at stays; each says why, and nothing changes.
  const std::uint64_t revision = state()["revision"];
  const std::string members = object_id("成员");
  menu(row(members), ".ds-tree-more", "rename");
  answer_prompt("人员");
  p.wait(".dialog .field-error", "受保护");
  shot("workspace-04-refused");
  xdo({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return p.count(".dialog") == 0; }));
  p.wait(row(members), "成员");
  menu(row(projects), ".ds-tree-more", "remove");
  real_click(p, ".dialog .btn-danger");
  p.wait(".toast-text", "指向这张表");
  EXPECT_EQ(p.count(row(projects)), 1);
  EXPECT_EQ(state()["revision"], revision);
  EXPECT_TRUE(named(state()["objects"], "name", "人员").is_null());

  // The new table removed, then its now empty group.
  menu(row(old_id), ".ds-tree-more", "remove");
  real_click(p, ".dialog .btn-danger");
  EXPECT_TRUE(eventually([&] { return p.count(row(old_id)) == 0; }));
  EXPECT_TRUE(named(state()["objects"], "id", old_id).is_null());
  menu(archive_row, ".ds-tree-more", "remove");
  real_click(p, ".dialog .btn-danger");
  EXPECT_TRUE(eventually([&] { return p.count(archive_row) == 0; }));
  EXPECT_TRUE(named(state()["groups"], "name", "归档").is_null());
  shot("workspace-05-structure");
}

// One table "rows" of five records: title (the title field), qty, done, note.
std::string make_rows(const fs::path& data) {
  dataset::DatasetStore store(data);
  auto ref = store.create_with_builder("明细", [](const std::string& dataset_id) {
    return testing::rows_state(dataset_id, "明细", 5, testing::record_id, 1);
  });
  EXPECT_TRUE(ref);
  return ref ? ref->id : std::string();
}

std::vector<std::string> header_ids(desktop::testing::PageDriver& p) {
  std::vector<std::string> out;
  const int n = p.count(".dsg-header .dsg-cell[data-field-id]");
  for (int i = 0; i < n; ++i) {
    Json id =
        p.attr(".dsg-header .dsg-cell[data-field-id]:nth-child(" + std::to_string(i + 2) + ")",
               "data-field-id");
    out.push_back(id.is_string() ? id.get<std::string>() : "");
  }
  return out;
}

TEST_F(DatasetWorkspace, FieldHeadersEditRenameHideAndRemoveFields) {
  const fs::path file = file_of(make_rows(data));
  open_workspace();
  auto& p = *page;
  p.wait(".dsg-row[data-index=\"0\"]", "第1行");
  const auto field = [&](const std::string& id) {
    return named(python_state(file)["fields"], "id", id);
  };
  const auto head = [](const std::string& id) {
    return ".dsg-header .dsg-cell[data-field-id=\"" + id + "\"]";
  };

  menu(head("qty"), ".ds-field-more", "rename");
  answer_prompt("数量");
  p.wait(head("qty"), "数量");
  EXPECT_EQ(field("qty")["label"], "数量");

  // A label longer than names may be is refused in the dialog.
  menu(head("qty"), ".ds-field-more", "rename");
  page->wait(".dialog .text-input");
  type_value(p, ".dialog .text-input", std::string(121, 'x'));
  real_click(p, ".dialog .btn-primary");
  p.wait(".dialog .field-error", "120");
  xdo({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return p.count(".dialog") == 0; }));
  EXPECT_EQ(field("qty")["label"], "数量");

  // Edited: its description and the required flag.
  menu(head("note"), ".ds-field-more", "edit");
  type_into(p, "#dataset-field-description", "写给自己看的话", true);
  real_click(p, "#dataset-field-required");
  real_click(p, "#dataset-field-dialog .btn-primary");
  EXPECT_TRUE(eventually([&] { return field("note")["required"] == true; }));
  EXPECT_EQ(field("note")["description"], "写给自己看的话");

  // The title field cannot be hidden or removed, so its menu offers neither.
  real_click(p, head("title") + " .ds-field-more");
  p.wait(".menu-item[data-action=\"rename\"]");
  EXPECT_EQ(p.count(".menu-item[data-action=\"hide\"]"), 0);
  EXPECT_EQ(p.count(".menu-item[data-action=\"remove\"]"), 0);
  real_click(p, ".dsg-row[data-index=\"4\"] .dsg-index");
  EXPECT_TRUE(eventually([&] { return p.count(".menu") == 0; }));

  // Removed after confirmation, with its values in every record.
  menu(head("done"), ".ds-field-more", "remove");
  real_click(p, ".dialog .btn-danger");
  EXPECT_TRUE(eventually([&] { return p.count(head("done")) == 0; }));
  const Json state = python_state(file);
  EXPECT_TRUE(named(state["fields"], "id", "done").is_null());
  for (const Json& r : state["records"]) EXPECT_FALSE(r["values"].contains("done")) << r.dump();
  EXPECT_EQ(header_ids(p), (std::vector<std::string>{"title", "qty", "note"}));
  shot("workspace-06-fields");
}

TEST_F(DatasetWorkspace, ColumnOrderWidthAndVisibilityAreKeptByTheView) {
  const fs::path file = file_of(make_rows(data));
  open_workspace();
  auto& p = *page;
  p.wait(".dsg-row[data-index=\"0\"]", "第1行");
  const auto table = [&] { return python_state(file)["views"]["rows"]["columnSettings"]["table"]; };
  const auto head = [](const std::string& id) {
    return ".dsg-header .dsg-cell[data-field-id=\"" + id + "\"]";
  };

  // Moved right: the whole order is kept by the table view.
  menu(head("qty"), ".ds-field-more", "right");
  EXPECT_TRUE(eventually([&] { return header_ids(p)[1] == "done"; }));
  EXPECT_EQ(table()["order"], Json::parse(R"(["title","done","qty","note"])"));

  // Wider by three steps of the keyboard on its handle: each step's answer
  // draws the header again, and the handle keeps the keys that follow.
  const Json drawn = p.ok({{"action", "rect"}, {"selector", head("title")}});
  ASSERT_TRUE(drawn.is_object());
  const int three_steps = static_cast<int>(std::lround(drawn["width"].get<double>())) + 3 * 20;
  real_click(p, head("title") + " .ds-col-resize");
  desktop::testing::wait_for_focus(p, head("title") + " .ds-col-resize");
  for (int i = 0; i < 3; ++i) xdo({"key", "Right"});
  std::string width;
  EXPECT_TRUE(eventually([&] {
    const Json saved = table()["widths"]["title"];
    const Json now = p.attr(head("title") + " .ds-col-resize", "aria-valuenow");
    width = now.is_string() ? now.get<std::string>() : "";
    return saved.is_number() && saved.get<int>() == three_steps && !width.empty() &&
           std::to_string(saved.get<int>()) == width;
  })) << table().dump()
      << " after three steps from " << drawn.dump();
  ASSERT_FALSE(width.empty());
  const int keyed_width = std::stoi(width);
  EXPECT_EQ(keyed_width, three_steps);
  // Then dragged 60 pixels wider with the pointer.
  const auto [hx, hy] = desktop::testing::middle_of(p, head("title") + " .ds-col-resize");
  desktop::testing::real_drag({hx, hy}, {hx + 60, hy});
  EXPECT_TRUE(eventually([&] {
    const Json saved = table()["widths"]["title"];
    return saved.is_number() && std::abs(saved.get<int>() - (keyed_width + 60)) <= 2;
  })) << table().dump();
  const int dragged = table()["widths"]["title"].get<int>();
  // Dragged 40 pixels back; while the button is down, a step keyed on the
  // handle is answered and the header drawn again under the pointer: the
  // drag goes on, and where the button comes up decides the width.
  const std::string handle = head("title") + " .ds-col-resize";
  // The page has drawn the answer to the last change the file holds.
  const auto drawn_from_file = [&] {
    const std::int64_t revision = python_state(file)["revision"];
    p.wait("#datasets[data-revision=\"" + std::to_string(revision) + "\"]");
  };
  drawn_from_file();
  const std::pair<int, int> grip = desktop::testing::middle_of(p, handle);
  const int gx = grip.first;
  const int gy = grip.second;
  const auto at = [&](int dx) {
    return std::vector<std::string>{"mousemove", std::to_string(gx + dx), std::to_string(gy)};
  };
  xdo(at(0));
  xdo({"mousedown", "1"});
  xdo(at(-20));
  EXPECT_TRUE(
      eventually([&] { return p.attr(handle, "aria-valuenow") == std::to_string(dragged - 20); }));
  xdo({"key", "Right"});
  EXPECT_TRUE(eventually([&] { return table()["widths"]["title"] == dragged + 20; }))
      << table().dump();
  drawn_from_file();
  xdo(at(-30));
  xdo(at(-40));
  xdo({"mouseup", "1"});
  EXPECT_TRUE(eventually([&] {
    const Json saved = table()["widths"]["title"];
    return saved.is_number() && std::abs(saved.get<int>() - (dragged - 40)) <= 2;
  })) << table().dump();
  const int title_width = table()["widths"]["title"].get<int>();

  // Hidden in the table view; back with undo; hidden again.
  menu(head("note"), ".ds-field-more", "hide");
  EXPECT_TRUE(eventually([&] { return p.count(head("note")) == 0; }));
  EXPECT_EQ(table()["visibility"]["note"], false);
  real_click(p, "#dataset-undo");
  p.wait(head("note"));
  EXPECT_EQ(table()["visibility"]["note"], true);
  menu(head("note"), ".ds-field-more", "hide");
  p.wait("#dataset-hidden-fields", "隐藏的字段（1）");
  EXPECT_EQ(table()["visibility"]["note"], false);

  // Opened again after a reload: the same columns, order and width.
  p.reload();
  p.click("#open-datasets");
  p.wait(".dsg-row[data-index=\"0\"]", "第1行");
  EXPECT_EQ(header_ids(p), (std::vector<std::string>{"title", "done", "qty"}));
  const Json rect = p.ok({{"action", "rect"}, {"selector", head("title")}});
  ASSERT_TRUE(rect.is_object());
  EXPECT_NEAR(rect["width"].get<double>(), title_width, 2.0);
  shot("workspace-07-view-columns");

  // The hidden field shown again from the list of hidden ones.
  real_click(p, "#dataset-hidden-fields");
  real_click(p, ".menu-item[data-action=\"show-note\"]");
  p.wait(head("note"));
  EXPECT_EQ(table()["visibility"]["note"], true);
  EXPECT_EQ(header_ids(p), (std::vector<std::string>{"title", "done", "qty", "note"}));

  // Each mode keeps its own: qty hidden on the gallery's cards stays a
  // column of the table.
  real_click(p, ".ds-mode[data-mode=\"gallery\"]");
  p.wait(".ds-card", "qty");
  real_click(p, "#dataset-card-fields");
  real_click(p, ".menu-item[data-action=\"hide-qty\"]");
  EXPECT_TRUE(eventually([&] { return p.text(".ds-card").find("qty") == std::string::npos; }));
  const Json settings = python_state(file)["views"]["rows"]["columnSettings"];
  EXPECT_EQ(settings["gallery"]["visibility"]["qty"], false);
  EXPECT_EQ(settings["table"]["visibility"]["qty"], true) << settings.dump();
  shot("workspace-08-gallery-fields");
  real_click(p, ".ds-mode[data-mode=\"table\"]");
  p.wait(head("qty"));
}

// The add-field form makes fields of the kinds that need more than a name:
// a choice field with its options, a relation with its inverse on the table
// it links to.
TEST_F(DatasetWorkspace, ChoiceAndRelationFieldsAreAddedFromTheForm) {
  const fs::path file = open_presets();
  ASSERT_FALSE(file.empty());
  auto& p = *page;
  auto state = [&] { return python_state(file); };
  const std::string projects = named(state()["objects"], "name", "项目").value("id", std::string());
  const std::string members = named(state()["objects"], "name", "成员").value("id", std::string());
  ASSERT_FALSE(projects.empty());
  ASSERT_FALSE(members.empty());
  real_click(p, "#dataset-objects .ds-tab[data-object-id=\"" + projects + "\"]");
  p.wait("#dataset-objects .ds-tab.active", "项目");

  real_click(p, "#dataset-add-field");
  type_into(p, "#dataset-field-label", "阶段", true);
  p.ok({{"action", "choose"}, {"selector", "#dataset-field-kind"}, {"value", "select"}});
  real_click(p, "#dataset-field-options");
  type_into(p, "#dataset-field-options", "筹备，进行中、已完成", true);
  real_click(p, "#dataset-field-form .ds-ok");
  ASSERT_TRUE(eventually([&] { return named(state()["fields"], "label", "阶段").is_object(); }));
  const Json stage = named(state()["fields"], "label", "阶段");
  EXPECT_EQ(stage["kind"], "select");
  EXPECT_EQ(stage["objectId"], projects);
  EXPECT_EQ(names_of(stage["options"], "label"),
            (std::vector<std::string>{"筹备", "进行中", "已完成"}));

  const std::size_t relations = state()["relations"].size();
  real_click(p, "#dataset-add-field");
  type_into(p, "#dataset-field-label", "负责人", true);
  p.ok({{"action", "choose"}, {"selector", "#dataset-field-kind"}, {"value", "relation"}});
  p.ok({{"action", "choose"}, {"selector", "#dataset-field-target"}, {"value", members}});
  real_click(p, "#dataset-field-form .ds-ok");
  ASSERT_TRUE(eventually([&] { return state()["relations"].size() == relations + 1; }));
  const Json relation = state()["relations"].back();
  EXPECT_EQ(relation["fromObjectId"], projects);
  EXPECT_EQ(relation["toObjectId"], members);
  EXPECT_EQ(named(state()["fields"], "id", relation["fromFieldId"])["label"], "负责人");
  EXPECT_EQ(named(state()["fields"], "id", relation["toFieldId"])["label"], "项目");
  p.wait(".dsg-header", "负责人");
}

}  // namespace
}  // namespace ostrel::desktop::datasets
