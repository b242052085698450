// Cells and records of a dataset edited in the real window with real keys
// and clicks: each kind of cell through its own editor, records added,
// copied, removed and changed in a batch, relation links made and undone,
// attachments uploaded through the system's file dialog, opened and
// removed, and rich text written with the toolbar. After each step Python's
// sqlite3 module reads the dataset file to confirm what the screen shows;
// a refused change leaves both the screen and the file as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>

#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/datasets/tests/window_fixture.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace fs = std::filesystem;
using Json = dataset::Json;
using testing::first_group;
using testing::record_id;
using testing::run;

// Two tables: tasks with a column of each kind the grid edits, and the
// projects a task links to (one project per task, many tasks per project).
// The third task already links the second project.
struct Work {
  std::string id, tasks, projects;
  Json fields;  // label -> field id, of the tasks
  std::string title() const { return fields["名称"]; }
};

Work make_work(const fs::path& data) {
  dataset::DatasetStore store(data);
  Work w;
  auto ref = store.create("工作");
  EXPECT_TRUE(ref);
  if (!ref) return w;
  w.id = ref->id;
  Json s = testing::snapshot_of(store, w.id);
  const std::string group = first_group(s);
  run(store, w.id,
      {{"type", "object.add"}, {"groupId", group}, {"name", "任务"}, {"titleFieldLabel", "名称"}});
  s = run(
      store, w.id,
      {{"type", "object.add"}, {"groupId", group}, {"name", "项目"}, {"titleFieldLabel", "名称"}});
  w.tasks = testing::object_named(s, "任务");
  w.projects = testing::object_named(s, "项目");
  const auto add = [&](Json op) {
    op["type"] = "field.add";
    op["objectId"] = w.tasks;
    return run(store, w.id, op);
  };
  add({{"kind", "number"}, {"label", "数量"}});
  add({{"kind", "date"}, {"label", "日期"}});
  add({{"kind", "select"},
       {"label", "状态"},
       {"options",
        Json::array({{{"label", "待办"}}, {{"label", "进行中"}}, {{"label", "完成"}}})}});
  add({{"kind", "multi-select"},
       {"label", "标签"},
       {"options", Json::array({{{"label", "红"}}, {{"label", "绿"}}, {{"label", "蓝"}}})}});
  add({{"kind", "boolean"}, {"label", "完成"}});
  add({{"kind", "text"}, {"label", "网址"}, {"properties", {{"controlStyle", "url"}}}});
  add({{"kind", "rich-text"}, {"label", "说明"}});
  add({{"kind", "file"}, {"label", "附件"}});
  add({{"kind", "image"}, {"label", "图片"}});
  s = add({{"kind", "relation"},
           {"label", "项目"},
           {"relation",
            {{"targetObjectId", w.projects},
             {"multiple", false},
             {"inverseMultiple", true},
             {"inverseLabel", "任务"}}}});
  for (const auto& f : s["fieldsByObject"][w.tasks])
    w.fields[f["label"].get<std::string>()] = f["id"];
  const std::string ptitle = testing::field_labelled(s, w.projects, "名称");
  for (int i = 1; i <= 3; ++i)
    run(store, w.id,
        {{"type", "record.add"},
         {"objectId", w.tasks},
         {"id", record_id(i)},
         {"position", "end"},
         {"values", {{w.title(), "任务" + std::to_string(i)}}}});
  for (int i = 1; i <= 2; ++i)
    s = run(store, w.id,
            {{"type", "record.add"},
             {"objectId", w.projects},
             {"id", record_id(100 + i)},
             {"position", "end"},
             {"values", {{ptitle, "项目" + std::to_string(i)}}}});
  run(store, w.id,
      {{"type", "relation.link"},
       {"expectedRevision", s["revision"]},
       {"fieldId", w.fields["项目"]},
       {"relationId", s["fieldsByObject"][w.tasks].back()["relation"]["id"]},
       {"objectId", w.tasks},
       {"recordId", record_id(3)},
       {"targetRecordId", record_id(102)}});
  return w;
}

std::string cell(const std::string& record, const std::string& field) {
  return ".dsg-row[data-record-id=\"" + record + "\"] .dsg-cell[data-field-id=\"" + field + "\"]";
}

// A task's stored values, as Python reads the file.
Json values_of(const fs::path& file, const std::string& record) {
  Json state = testing::python_state(file);
  if (!state.is_object()) return nullptr;
  for (const auto& r : state["records"])
    if (r["id"] == record) return r["values"];
  return nullptr;
}

// The option value stored for an option label.
std::string option_value(const fs::path& file, const std::string& field, const std::string& label) {
  Json state = testing::python_state(file);
  for (const auto& f : state["fields"])
    if (f["id"] == field)
      for (const auto& o : f["options"])
        if (o["label"] == label) return o["value"];
  ADD_FAILURE() << "no option " << label;
  return {};
}

class DatasetCells : public testing::DatasetsWindowTest {
 protected:
  // The program on the work dataset, its table of tasks in the grid, the
  // window 1440×900 at the screen's corner.
  desktop::testing::PageDriver& open() {
    work = make_work(data);
    file = data / "datasets-v1" / (work.id + ".sqlite");
    start();
    page.emplace(driver, page_options);
    desktop::testing::confirm_home(*page);
    desktop::testing::fit_window(x, *page, program->pid(), 1440, 900);
    desktop::testing::real_click(*page, "#open-datasets");
    page->wait("#datasets[data-records=\"3\"] .dsg-row", "任务1");
    return *page;
  }
  // The cell brought into view, a real click on it, then Return: its editor.
  void edit(const std::string& record, const std::string& label) {
    page->ok({{"action", "reveal"}, {"selector", cell(record, work.fields[label])}});
    desktop::testing::real_click(*page, cell(record, work.fields[label]));
    page->wait(cell(record, work.fields[label]) + ".dsg-active");
    key("Return");
  }
  static void key(const std::string& name) { desktop::testing::xdo({"key", name}); }
  // Types into the inline editor once it holds the focus, then Return.
  void type_and_enter(const std::string& text) {
    desktop::testing::type_into(*page, ".dsg-input", text);
    key("Return");
  }
  int revision() { return testing::python_state(file)["revision"].get<int>(); }

  Work work;
  fs::path file;
  std::optional<desktop::testing::PageDriver> page;
};

TEST_F(DatasetCells, EachKindOfCellTakesItsValueAndARefusalChangesNothing) {
  auto& p = open();
  const std::string t1 = record_id(1);

  // A number typed with real keys; Return saves it.
  edit(t1, "数量");
  type_and_enter("12.5");
  p.wait(cell(t1, work.fields["数量"]) + ":not(.dsg-pending)", "12.5");
  EXPECT_EQ(values_of(file, t1)[work.fields["数量"].get<std::string>()], 12.5);

  // Letters in a number: the engine refuses, a sentence says what to do,
  // and neither the cell nor the file changes.
  const int before = revision();
  key("Return");
  desktop::testing::type_into(p, ".dsg-input", "abc", true);
  key("Return");
  p.wait(".toast-error .toast-text", "这里需要填写数字");
  p.wait(".dsg[data-last-edit=\"refused\"]");
  EXPECT_EQ(p.text(cell(t1, work.fields["数量"])), "12.5");
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-cells-01-refused", 1440, 900));

  // The arrow key moves to the date; typing over it starts its editor, Tab
  // saves and moves on to the choice.
  key("Right");
  p.wait(cell(t1, work.fields["日期"]) + ".dsg-active");
  desktop::testing::type_keys("2024-02-29");
  key("Tab");
  p.wait(cell(t1, work.fields["状态"]) + ".dsg-active");
  p.wait(cell(t1, work.fields["日期"]) + ":not(.dsg-pending)", "2024-02-29");
  EXPECT_EQ(values_of(file, t1)[work.fields["日期"].get<std::string>()], "2024-02-29");

  // A choice from the list of options.
  key("Return");
  p.wait(".dsc-choice .dsc-option", "进行中");
  desktop::testing::real_click(p, ".dsc-choice .dsc-option:nth-child(2)");
  p.wait(cell(t1, work.fields["状态"]) + ":not(.dsg-pending)", "进行中");
  EXPECT_EQ(values_of(file, t1)[work.fields["状态"].get<std::string>()],
            option_value(file, work.fields["状态"], "进行中"));

  // Several choices, ticked and saved.
  key("Tab");
  key("Return");
  p.wait(".dsc-multi .dsc-check", "蓝");
  desktop::testing::real_click(p, ".dsc-multi .dsc-check:nth-child(1) input");
  desktop::testing::real_click(p, ".dsc-multi .dsc-check:nth-child(3) input");
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-cells-02-multi", 1440, 900));
  desktop::testing::real_click(p, ".dsc-multi .dsc-save");
  p.wait(cell(t1, work.fields["标签"]) + ":not(.dsg-pending)", "红、蓝");
  EXPECT_EQ(values_of(file, t1)[work.fields["标签"].get<std::string>()],
            Json::array({option_value(file, work.fields["标签"], "红"),
                         option_value(file, work.fields["标签"], "蓝")}));

  // A checkbox flips at a click, and back with the space bar.
  desktop::testing::real_click(p, cell(t1, work.fields["完成"]));
  p.wait(cell(t1, work.fields["完成"]) + "[aria-checked=\"true\"]");
  EXPECT_EQ(values_of(file, t1)[work.fields["完成"].get<std::string>()], true);
  key("space");
  p.wait(cell(t1, work.fields["完成"]) + "[aria-checked=\"false\"]");
  EXPECT_EQ(values_of(file, t1)[work.fields["完成"].get<std::string>()], false);

  // An address the URL column refuses, then one it takes.
  key("Tab");
  p.wait(cell(t1, work.fields["网址"]) + ".dsg-active");
  key("Return");
  type_and_enter("ftp://example.com");
  p.wait(".toast-error .toast-text", "http://");
  p.wait(cell(t1, work.fields["网址"]) + ":not(.dsg-pending)");
  EXPECT_EQ(p.text(cell(t1, work.fields["网址"])), "");
  EXPECT_FALSE(values_of(file, t1).contains(work.fields["网址"].get<std::string>()));
  key("Return");
  type_and_enter("https://example.com/a");
  p.wait(cell(t1, work.fields["网址"]) + ":not(.dsg-pending)", "https://example.com/a");
  EXPECT_EQ(values_of(file, t1)[work.fields["网址"].get<std::string>()], "https://example.com/a");

  // Escape leaves an edit unsaved; the arrow moves to the next record.
  edit(t1, "名称");
  desktop::testing::type_into(p, ".dsg-input", "不要的", true);
  key("Escape");
  p.wait(cell(t1, work.title()), "任务1");
  EXPECT_EQ(values_of(file, t1)[work.title()], "任务1");
  key("Down");
  p.wait(cell(record_id(2), work.title()) + ".dsg-active");
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-cells-03-kinds", 1440, 900));
  p.finish();
}

TEST_F(DatasetCells, RecordsAreAddedCopiedRemovedAndChangedTogether) {
  auto& p = open();
  const std::string status = work.fields["状态"];

  desktop::testing::real_click(p, "#dataset-add-record");
  p.wait("#datasets[data-records=\"4\"]");
  EXPECT_EQ(testing::python_rows(file, "SELECT count(*) FROM state, json_each(data,'$.records')"),
            Json::parse("[[6]]"));

  // Two records chosen by their row numbers, given one status together.
  desktop::testing::real_click(p, ".dsg-row[data-record-id=\"" + record_id(1) + "\"] .dsg-index");
  desktop::testing::real_click(p, ".dsg-row[data-record-id=\"" + record_id(2) + "\"] .dsg-index");
  p.wait("#dataset-selected-count", "已选 2 条");
  desktop::testing::real_click(p, "#dataset-batch-edit");
  p.ok({{"action", "choose"}, {"selector", "#dataset-batch-field"}, {"value", status}});
  const std::string done = option_value(file, status, "完成");
  p.ok({{"action", "choose"}, {"selector", "#dataset-batch-value"}, {"value", done}});
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-records-01-batch", 1440, 900));
  desktop::testing::real_click(p, "#dataset-batch-apply");
  p.wait(cell(record_id(2), status), "完成");
  EXPECT_EQ(values_of(file, record_id(1))[status], done);
  EXPECT_EQ(values_of(file, record_id(2))[status], done);
  EXPECT_FALSE(values_of(file, record_id(3)).contains(status));

  // A copy of the third task, at the end.
  desktop::testing::real_click(p, "#dataset-clear-selection");
  desktop::testing::real_click(p, ".dsg-row[data-record-id=\"" + record_id(3) + "\"] .dsg-index");
  desktop::testing::real_click(p, "#dataset-duplicate");
  p.wait("#datasets[data-records=\"5\"]");
  p.wait(".dsg-row[data-index=\"4\"]", "任务3");
  EXPECT_EQ(testing::python_rows(file,
                                 "SELECT count(*) FROM state, json_each(data,'$.records') r "
                                 "WHERE json_extract(r.value,'$.values." +
                                     work.title() + "')='任务3'"),
            Json::parse("[[2]]"));

  // The third task is linked to a project: its removal is refused, and it
  // stays selected and in the file.
  desktop::testing::real_click(p, ".dsg-row[data-record-id=\"" + record_id(3) + "\"] .dsg-index");
  desktop::testing::real_click(p, "#dataset-remove-records");
  desktop::testing::real_click(p, ".dialog [data-value=\"true\"]");
  p.wait(".toast-error .toast-text", "解除链接");
  EXPECT_EQ(p.attr("#datasets", "data-records"), "5");
  EXPECT_FALSE(values_of(file, record_id(3)).is_null());

  // The copy and the empty record go (the third task's row number clicked
  // again takes it out of the selection).
  desktop::testing::real_click(p, ".dsg-row[data-record-id=\"" + record_id(3) + "\"] .dsg-index");
  desktop::testing::real_click(p, ".dsg-row[data-index=\"3\"] .dsg-index");
  desktop::testing::real_click(p, ".dsg-row[data-index=\"4\"] .dsg-index");
  p.wait("#dataset-selected-count", "已选 2 条");
  desktop::testing::real_click(p, "#dataset-remove-records");
  p.wait(".dialog", "2 条记录");
  desktop::testing::real_click(p, ".dialog [data-value=\"true\"]");
  p.wait("#datasets[data-records=\"3\"]");
  Json ids = testing::python_rows(
      file,
      "SELECT json_extract(r.value,'$.id') FROM state, json_each(data,'$.records') r WHERE "
      "json_extract(r.value,'$.objectId')='" +
          work.tasks + "'");
  EXPECT_EQ(ids, Json::array({Json::array({record_id(1)}), Json::array({record_id(2)}),
                              Json::array({record_id(3)})}));
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-records-02-removed", 1440, 900));
  p.finish();
}

TEST_F(DatasetCells, RelationLinksAreMadeAndUndoneWithinTheirRules) {
  auto& p = open();
  const std::string t1 = record_id(1);
  const std::string edges =
      "SELECT json_extract(e.value,'$.fromRecordId'), json_extract(e.value,'$.toRecordId') FROM "
      "state, json_each(data,'$.relationEdges') e";
  edit(t1, "项目");
  p.wait(".dsc-relation .dsc-candidate", "项目2");
  desktop::testing::real_click(
      p, ".dsc-candidate[data-record-id=\"" + record_id(101) + "\"] .dsc-link");
  p.wait(".dsc-relation .dsc-linked-row", "项目1");
  p.wait(cell(t1, work.fields["项目"]), "项目1");
  EXPECT_EQ(testing::python_rows(file, edges),
            Json::parse("[[\"" + record_id(3) + "\",\"" + record_id(102) + "\"],[\"" + t1 +
                        "\",\"" + record_id(101) + "\"]]"));
  // One project per task: the other project waits until this link is undone.
  EXPECT_EQ(
      p.attr(".dsc-candidate[data-record-id=\"" + record_id(102) + "\"] .dsc-link", "disabled"),
      "");
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-relations-01-linked", 1440, 900));
  desktop::testing::real_click(
      p, ".dsc-linked-row[data-record-id=\"" + record_id(101) + "\"] .dsc-unlink");
  p.wait(".dsc-relation .dsc-linked", "还没有链接");
  EXPECT_EQ(testing::python_rows(file, edges),
            Json::parse("[[\"" + record_id(3) + "\",\"" + record_id(102) + "\"]]"));
  desktop::testing::real_click(
      p, ".dsc-candidate[data-record-id=\"" + record_id(102) + "\"] .dsc-link");
  p.wait(".dsc-relation .dsc-linked-row", "项目2");
  key("Escape");
  p.wait(cell(t1, work.fields["项目"]), "项目2");
  EXPECT_EQ(testing::python_rows(file, edges),
            Json::parse("[[\"" + record_id(3) + "\",\"" + record_id(102) + "\"],[\"" + t1 +
                        "\",\"" + record_id(102) + "\"]]"));
  // The project's side lists both tasks.
  desktop::testing::real_click(p, ".ds-tab[data-object-id=\"" + work.projects + "\"]");
  p.wait(".dsg-row[data-record-id=\"" + record_id(102) + "\"]", "任务3、任务1");
  p.finish();
}

// A 1×1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

TEST_F(DatasetCells, AttachmentsAreUploadedOpenedAndRemoved) {
  const fs::path notes = dir.path() / "notes.txt";
  std::ofstream(notes) << "attachment text\n";
  const fs::path png = dir.path() / "dot.png";
  {
    core::Command c;
    c.program = "/usr/bin/python3";
    c.args = {"-c",
              "import base64,sys; open(sys.argv[1],'wb').write(base64.b64decode(sys.argv[2]))",
              png.string(), kPng};
    auto child = core::Child::spawn(c);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->communicate("", 1024));
  }
  auto& p = open();
  const std::string t1 = record_id(1);
  const auto upload = [&](const fs::path& path) {
    const auto before = x.windows_of(program->pid());
    desktop::testing::real_click(p, ".dsc-files .dsc-upload");
    const Window dialog = desktop::testing::new_window_since(x, program->pid(), before);
    ASSERT_NE(dialog, 0u) << "no file dialog";
    desktop::testing::answer_file_dialog(x, dialog, path.string());
  };
  const std::string assets =
      "SELECT json_extract(a.value,'$.name'), json_extract(a.value,'$.mime'), "
      "json_extract(a.value,'$.size') FROM state, json_each(data,'$.assets') a";

  edit(t1, "附件");
  p.wait(".dsc-files", "还没有附件");
  upload(notes);
  p.wait(".dsc-files .dsc-file", "notes.txt");
  EXPECT_EQ(testing::python_rows(file, assets), Json::parse(R"([["notes.txt","text/plain",16]])"));
  EXPECT_EQ(testing::python_rows(file, "SELECT data FROM attachment_bytes"),
            Json::parse(R"([["6174746163686d656e7420746578740a"]])"));
  desktop::testing::real_click(p, ".dsc-files .dsc-file .dsc-open");
  p.wait(".dsc-preview .dsc-text", "attachment text");
  key("Escape");
  p.wait(cell(t1, work.fields["附件"]), "notes.txt");

  edit(t1, "图片");
  upload(png);
  p.wait(".dsc-files .dsc-file", "dot.png");
  desktop::testing::real_click(p, ".dsc-files .dsc-file .dsc-open");
  p.wait(".dsc-preview img.dsc-image");
  EXPECT_EQ(p.attr(".dsc-preview", "data-bytes"), "70");
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-attachments-01-image", 1440, 900));
  key("Escape");

  // The text file removed: its asset and its bytes leave the file.
  edit(t1, "附件");
  desktop::testing::real_click(p, ".dsc-files .dsc-file .dsc-remove");
  p.wait(".dsc-files", "还没有附件");
  EXPECT_EQ(testing::python_rows(file, assets), Json::parse(R"([["dot.png","image/png",70]])"));
  EXPECT_EQ(testing::python_rows(file, "SELECT count(*) FROM attachment_bytes"),
            Json::parse("[[1]]"));
  p.finish();
}

TEST_F(DatasetCells, RichTextIsWrittenWithTheToolbarAndStoredAsADocument) {
  auto& p = open();
  const std::string t1 = record_id(1);
  edit(t1, "说明");
  p.wait(".dsc-rich .dsc-rich-area");
  desktop::testing::type_into(p, ".dsc-rich-area", "第一段");
  desktop::testing::real_click(p, ".dsc-rich [data-tool=\"bold\"]");
  desktop::testing::type_into(p, ".dsc-rich-area", "粗体");
  desktop::testing::real_click(p, ".dsc-rich [data-tool=\"bold\"]");
  key("Return");
  desktop::testing::real_click(p, ".dsc-rich [data-tool=\"bullet\"]");
  desktop::testing::type_into(p, ".dsc-rich-area", "条目");
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-rich-01-editor", 1440, 900));
  desktop::testing::real_click(p, ".dsc-rich .dsc-save");
  p.wait(cell(t1, work.fields["说明"]) + ":not(.dsg-pending)", "第一段粗体");
  const Json doc = values_of(file, t1)[work.fields["说明"].get<std::string>()];
  ASSERT_TRUE(doc.is_object()) << doc.dump();
  EXPECT_EQ(doc["type"], "doc");
  const Json& first = doc["content"][0];
  EXPECT_EQ(first["type"], "paragraph");
  EXPECT_EQ(first["content"][0], Json::parse(R"({"type":"text","text":"第一段"})"));
  EXPECT_EQ(first["content"][1],
            Json::parse(R"({"type":"text","text":"粗体","marks":[{"type":"bold"}]})"));
  EXPECT_EQ(doc["content"][1]["type"], "bulletList") << doc.dump();
  EXPECT_NE(doc["content"][1].dump().find("条目"), std::string::npos);

  // Opened again, the editor shows the stored document.
  key("Return");
  p.wait(".dsc-rich .dsc-rich-area strong", "粗体");
  EXPECT_EQ(p.count(".dsc-rich .dsc-rich-area ul li"), 1);
  key("Escape");
  p.finish();
}

// The presets' projects with an address, a date range, a place, a person
// in charge (one member), a team (several members) and a department; the
// members and departments come from the presets.
struct Directory {
  std::string id, projects, members, departments, project;
  std::string li, zhang, wang, engineering;
  std::string address, range, place, lead, team, department;
};

// The id of the record of `object` whose `label` field reads `title`.
std::string titled(const Json& s, const std::string& object, const std::string& label,
                   const std::string& title) {
  const std::string field = testing::field_labelled(s, object, label);
  for (const auto& r : s["recordsByObject"][object])
    if (r["values"][field] == title) return r["id"];
  ADD_FAILURE() << "no record " << title;
  return {};
}

Directory make_directory(const fs::path& data) {
  dataset::DatasetStore store(data);
  Directory d;
  auto ref = store.create_presets("工作台");
  EXPECT_TRUE(ref);
  if (!ref) return d;
  d.id = ref->id;
  Json s = testing::snapshot_of(store, d.id);
  d.projects = testing::object_named(s, "项目");
  d.members = testing::object_named(s, "成员");
  d.departments = testing::object_named(s, "部门");
  const Json multi = {{"controlStyle", "multi"}};
  for (const auto& [label, kind, properties] : {std::tuple{"地址", "address", Json::object()},
                                                {"周期", "date-range", Json::object()},
                                                {"位置", "location", Json::object()},
                                                {"负责人", "member", Json::object()},
                                                {"成员们", "member", multi},
                                                {"所属部门", "department", Json::object()}}) {
    Json action = {
        {"type", "field.add"}, {"objectId", d.projects}, {"kind", kind}, {"label", label}};
    if (!properties.empty()) action["properties"] = properties;
    s = run(store, d.id, action);
  }
  d.address = testing::field_labelled(s, d.projects, "地址");
  d.range = testing::field_labelled(s, d.projects, "周期");
  d.place = testing::field_labelled(s, d.projects, "位置");
  d.lead = testing::field_labelled(s, d.projects, "负责人");
  d.team = testing::field_labelled(s, d.projects, "成员们");
  d.department = testing::field_labelled(s, d.projects, "所属部门");
  d.project = s["recordsByObject"][d.projects][0]["id"];
  d.li = titled(s, d.members, "姓名", "李四");
  d.zhang = titled(s, d.members, "姓名", "张三");
  d.wang = titled(s, d.members, "姓名", "王五");
  d.engineering = titled(s, d.departments, "部门名称", "工程部");
  return d;
}

TEST_F(DatasetCells, PartsMembersAndDepartmentsAreEditedInTheirPanels) {
  const Directory d = make_directory(data);
  file = data / "datasets-v1" / (d.id + ".sqlite");
  start();
  page.emplace(driver, page_options);
  auto& p = *page;
  desktop::testing::confirm_home(p);
  desktop::testing::fit_window(x, p, program->pid(), 1440, 900);
  desktop::testing::real_click(p, "#open-datasets");
  desktop::testing::real_click(p, ".ds-tab[data-object-id=\"" + d.projects + "\"]");
  p.wait(".dsg-row[data-record-id=\"" + d.project + "\"]");
  const auto open_cell = [&](const std::string& field) {
    p.ok({{"action", "reveal"}, {"selector", cell(d.project, field)}});
    desktop::testing::real_click(p, cell(d.project, field));
    p.wait(cell(d.project, field) + ".dsg-active");
    key("Return");
  };
  const auto part = [](const std::string& key) {
    return ".dsc-structured .dsc-part[data-part=\"" + key + "\"]";
  };

  // An address, part by part.
  open_cell(d.address);
  p.wait(part("country"));
  desktop::testing::type_into(p, part("country"), "中国");
  desktop::testing::real_click(p, part("city"));
  desktop::testing::type_into(p, part("city"), "杭州");
  desktop::testing::real_click(p, part("detail"));
  desktop::testing::type_into(p, part("detail"), "文一西路 1 号");
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-structured-01-address", 1440, 900));
  desktop::testing::real_click(p, ".dsc-structured .dsc-save");
  p.wait(cell(d.project, d.address) + ":not(.dsg-pending)", "杭州");
  EXPECT_EQ(
      values_of(file, d.project)[d.address],
      Json::parse(R"({"city":"杭州","country":"中国","detail":"文一西路 1 号","province":""})"));

  // A day that does not exist: the engine refuses, the file keeps nothing.
  const int before = revision();
  open_cell(d.range);
  p.wait(part("start"));
  desktop::testing::type_into(p, part("start"), "2024-02-30");
  key("Return");
  p.wait(".toast-error .toast-text", "有效的日期");
  p.wait(".dsg[data-last-edit=\"refused\"]");
  EXPECT_EQ(revision(), before);
  EXPECT_FALSE(values_of(file, d.project).contains(d.range));
  // The cell is still the active one: Return opens its panel again.
  key("Return");
  p.wait(part("start"));
  // Held whole before the click: the click can reach the page before keys sent ahead of it.
  desktop::testing::type_value(p, part("start"), "2024-03-01");
  desktop::testing::real_click(p, part("end"));
  desktop::testing::type_into(p, part("end"), "2024-04-15");
  key("Return");
  p.wait(cell(d.project, d.range) + ":not(.dsg-pending)", "2024-04-15");
  EXPECT_EQ(values_of(file, d.project)[d.range],
            Json::parse(R"({"start":"2024-03-01","end":"2024-04-15"})"));

  // A member picked from the members by name.
  open_cell(d.lead);
  p.wait(".dsc-directory .dsc-option", "李四");
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-structured-02-member", 1440, 900));
  desktop::testing::real_click(p, ".dsc-directory .dsc-option[data-record-id=\"" + d.li + "\"]");
  p.wait(cell(d.project, d.lead) + ":not(.dsg-pending)", "李四");
  EXPECT_EQ(values_of(file, d.project)[d.lead],
            (Json{{"objectId", d.members}, {"recordId", d.li}}));

  // A place whose longitude is off the globe: the panel says so and keeps
  // it open; corrected, the place is stored with its numbers.
  open_cell(d.place);
  p.wait(part("label"));
  desktop::testing::type_into(p, part("label"), "西湖");
  desktop::testing::real_click(p, part("latitude"));
  desktop::testing::type_value(p, part("latitude"), "30.25");
  desktop::testing::real_click(p, part("longitude"));
  desktop::testing::type_into(p, part("longitude"), "200");
  key("Return");
  p.wait(".dsc-structured .dsc-problem", "经度要是 -180 到 180");
  EXPECT_FALSE(values_of(file, d.project).contains(d.place));
  desktop::testing::type_into(p, part("longitude"), "120.15", true);
  key("Return");
  p.wait(cell(d.project, d.place) + ":not(.dsg-pending)", "西湖");
  EXPECT_EQ(values_of(file, d.project)[d.place],
            Json::parse(R"({"label":"西湖","latitude":30.25,"longitude":120.15})"));

  // Several members ticked, then one of them taken off again.
  const auto tick = [&](const std::string& record) {
    desktop::testing::real_click(
        p, ".dsc-directory .dsc-check[data-record-id=\"" + record + "\"] input");
  };
  open_cell(d.team);
  p.wait(".dsc-directory .dsc-check", "张三");
  tick(d.zhang);
  tick(d.wang);
  tick(d.li);
  EXPECT_TRUE(desktop::testing::screenshot(p, x, "dataset-structured-03-members", 1440, 900));
  desktop::testing::real_click(p, ".dsc-directory .dsc-save");
  p.wait(cell(d.project, d.team) + ":not(.dsg-pending)", "王五");
  const auto ref = [&](const std::string& object, const std::string& record) {
    return Json{{"objectId", object}, {"recordId", record}};
  };
  // In the members' order, whatever the order of the ticks.
  EXPECT_EQ(values_of(file, d.project)[d.team],
            Json::array({ref(d.members, d.zhang), ref(d.members, d.li), ref(d.members, d.wang)}));
  open_cell(d.team);
  p.wait(".dsc-directory .dsc-check[data-record-id=\"" + d.wang + "\"] input:checked");
  tick(d.wang);
  desktop::testing::real_click(p, ".dsc-directory .dsc-save");
  p.wait(cell(d.project, d.team) + ":not(.dsg-pending)", "张三、李四");
  EXPECT_EQ(values_of(file, d.project)[d.team],
            Json::array({ref(d.members, d.zhang), ref(d.members, d.li)}));

  // A department found by the picker's search.
  open_cell(d.department);
  p.wait(".dsc-directory .dsc-search");
  desktop::testing::type_into(p, ".dsc-directory .dsc-search", "工程");
  p.wait(".dsc-directory .dsc-candidates:not(:has(.dsc-option:nth-child(2)))");
  desktop::testing::real_click(
      p, ".dsc-directory .dsc-option[data-record-id=\"" + d.engineering + "\"]");
  p.wait(cell(d.project, d.department) + ":not(.dsg-pending)", "工程部");
  EXPECT_EQ(values_of(file, d.project)[d.department], ref(d.departments, d.engineering));
  p.finish();
}

}  // namespace
}  // namespace ostrel::desktop::datasets
