/*
 * Checks the datasets that come with ready content: the preset workspace, the three-table sample
 * and the empty seed. Some tests build a State directly from a seed name or a JSON document,
 * others go through a DatasetStore in a temporary directory and read the saved file back. Object
 * and field ids differ between builds, so the helpers look them up by role and key before a record
 * value is read. Creating the presets must happen once per library, even when other datasets in it
 * are damaged.
 */
#include "contexts/dataset/seeds.hpp"

#include <gtest/gtest.h>

#include "contexts/dataset/library.hpp"
#include "contexts/dataset/snapshot.hpp"
#include "contexts/dataset/state_loading.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::dataset {
namespace {

using testing::TempDir;

// Reads the stored state straight from the database, without the display step of a snapshot, so
// values come back raw. A failure throws, which ends the calling test with the error text.
State load(const DatasetStore& store, const std::string& id) {
  auto db = store.open(id);
  if (!db) throw std::runtime_error(db.error().text());
  auto state = read_state(*db);
  if (!state) throw std::runtime_error(state.error().text());
  return std::move(*state);
}

const Object& object_with_role(const State& s, const std::string& role) {
  for (const Object& o : s.objects) {
    if (o.role == role) return o;
  }
  throw std::runtime_error("no object " + role);
}

// Keys such as "id" occur in more than one object, so the object id has to match too.
const Field& field_with_key(const State& s, const Object& o, const std::string& key) {
  for (const Field& f : s.fields) {
    if (f.object_id == o.id && f.key == key) return f;
  }
  throw std::runtime_error("no field " + key);
}

const Record& record(const State& s, const std::string& id) {
  for (const Record& r : s.records) {
    if (r.id == id) return r;
  }
  throw std::runtime_error("no record " + id);
}

TEST(Presets, EmptyLibraryGetsTheWorkspaceOnceAndItLoadsClean) {
  TempDir dir;
  DatasetStore store(dir.path());
  auto first = store.ensure_default_presets();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->entry.name, "数据工作台");
  auto again = store.ensure_default_presets();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  // The second call must return the entry made by the first, and the catalog still holds one
  // dataset.
  EXPECT_EQ(again->entry, first->entry);
  EXPECT_EQ(store.catalog().value().size(), 1u);

  State s = load(store, first->entry.id);
  ASSERT_EQ(s.objects.size(), 8u);
  EXPECT_EQ(s.fields.size(), 86u);
  EXPECT_EQ(s.records.size(), 24u);
  const char* roles[] = {"members", "departments", "projects", "tasks",
                         "crafts",  "channels",    "clients",  "contacts"};
  const char* names[] = {"成员", "部门", "项目", "任务", "作品", "渠道", "客户", "联系人"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s.objects[i].role, roles[i]);
    EXPECT_EQ(s.objects[i].name, names[i]);
    EXPECT_EQ(s.objects[i].group_id, s.groups[0].id);
    // Members and departments, the first two roles, are the locked objects.
    EXPECT_EQ(s.objects[i].locked, i < 2);
    EXPECT_TRUE(s.views.contains(s.objects[i].id));
  }
  const Object& tasks = object_with_role(s, "tasks");
  const Object& projects = object_with_role(s, "projects");
  // A link in a preset row is stored as an object id and record id pair, with the object id made
  // for this build.
  EXPECT_EQ(record(s, "task-home").values[field_with_key(s, tasks, "project_id").id],
            (Json{{"objectId", projects.id}, {"recordId", "project-web"}}));
  EXPECT_EQ(record(s, "task-home").values[field_with_key(s, tasks, "id").id], "task-home");
  const Object& departments = object_with_role(s, "departments");
  // The root department has parent_id with a null value. member-zhang below has no leader_id at
  // all, so that check asks whether the key exists instead of reading it.
  EXPECT_TRUE(
      record(s, "group-root").values[field_with_key(s, departments, "parent_id").id].is_null());
  const Object& members = object_with_role(s, "members");
  EXPECT_EQ(record(s, "member-li").values[field_with_key(s, members, "leader_id").id],
            (Json{{"objectId", members.id}, {"recordId", "member-zhang"}}));
  EXPECT_FALSE(
      record(s, "member-zhang").values.contains(field_with_key(s, members, "leader_id").id));

  const Field& avatar = field_with_key(s, members, "avatar");
  EXPECT_TRUE(avatar.read_only && avatar.multi);
  EXPECT_TRUE(field_with_key(s, tasks, "project_id").read_only);
  EXPECT_FALSE(field_with_key(s, members, "group_id").read_only);
  EXPECT_FALSE(field_with_key(s, tasks, "assignee").read_only);
  EXPECT_TRUE(field_with_key(s, members, "name").title);
  EXPECT_TRUE(field_with_key(s, tasks, "title").title);
  const Field& id = field_with_key(s, members, "id");
  EXPECT_TRUE(id.hidden && id.read_only && id.required);
  const Field& updated = field_with_key(s, members, "_updated_at");
  EXPECT_TRUE(!updated.hidden && updated.read_only && updated.required);
  const Field& updated_by = field_with_key(s, members, "_updated_by");
  EXPECT_TRUE(!updated_by.hidden && updated_by.read_only && !updated_by.required);
  const Field& status = field_with_key(s, members, "status");
  EXPECT_EQ(status.options[0], (Json{{"label", "进行中"}, {"value", "active"}}));
  EXPECT_EQ(status.config["allowCreate"], false);

  // Every display rule runs over the preset values.
  auto snap = store.snapshot(first->entry.id);
  ASSERT_TRUE(snap) << snap.error();
  Json j = snapshot_json(*snap).value();
  // The text is written with every object's members already in byte order.
  std::string text = snapshot_text(*snap).value();
  // JSON writes a newline inside a string as an escape, so this removes only the line layout and
  // leaves the data as it was.
  std::erase(text, '\n');
  EXPECT_EQ(text, j.dump());
  const Json& task_home = j["recordsByObject"][tasks.id][0];
  // "values" carries display text: the assignee appears as a name here, where the stored state
  // holds references for its links.
  EXPECT_EQ(task_home["values"][field_with_key(s, tasks, "assignee").id], "李四");
  EXPECT_EQ(task_home["values"][field_with_key(s, tasks, "priority").id], "高");
  const Object& clients = object_with_role(s, "clients");
  EXPECT_EQ(
      j["recordsByObject"][clients.id][0]["values"][field_with_key(s, clients, "deal_amount").id],
      "CNY 19999.00");
  const Object& crafts = object_with_role(s, "crafts");
  EXPECT_EQ(j["recordsByObject"][crafts.id][0]["values"][field_with_key(s, crafts, "body").id],
            "第一篇内容");
  EXPECT_EQ(j["recordsByObject"][crafts.id][0]["values"][field_with_key(s, crafts, "tags").id],
            "产品、公告");
}

TEST(Presets, TwoBuildsShareRecordIdsButNotObjectOrFieldIds) {
  State a = build_seed("presets", "d1").value();
  State b = build_seed("presets", "d2").value();
  EXPECT_NE(a.objects[0].id, b.objects[0].id);
  EXPECT_NE(a.fields[0].id, b.fields[0].id);
  // Record ids are fixed by the preset rows, so they repeat from build to build and can be used as
  // literals in these tests.
  EXPECT_EQ(a.records[0].id, b.records[0].id);
  EXPECT_EQ(a.records[0].id, "member-zhang");
}

TEST(Presets, DocumentBreachesGiveTheirCodes) {
  struct Case {
    const char* document;
    const char* error;
  };
  // A missing or empty text member gives a code ending in that member's name, such as
  // DATASET_INPUT_role. A wrong shape, such as an object where "rows" needs an array, gives
  // DATASET_PRESETS_INVALID. So does the last case, where a member value names a record but the
  // only object has the role "r".
  const Case cases[] = {
      {"{}", "DATASET_PRESETS_INVALID"},
      {"not json", "DATASET_PRESETS_INVALID"},
      {R"([{"name":"x","fields":[],"rows":[]}])", "DATASET_INPUT_role"},
      {R"([{"role":"r","name":"","fields":[],"rows":[]}])", "DATASET_INPUT_name"},
      {R"([{"role":"r","name":"x","rows":[]}])", "DATASET_PRESETS_INVALID"},
      {R"([{"role":"r","name":"x","fields":[{"label":"l","kind":"text"}],"rows":[]}])",
       "DATASET_INPUT_key"},
      {R"([{"role":"r","name":"x","fields":[{"key":"k","label":"l"}],"rows":[]}])",
       "DATASET_INPUT_kind"},
      {R"([{"role":"r","name":"x","fields":[{"key":"k","kind":"text"}],"rows":[]}])",
       "DATASET_INPUT_label"},
      {R"([{"role":"r","name":"x","fields":[],"rows":{}}])", "DATASET_PRESETS_INVALID"},
      {R"([{"role":"r","name":"x","fields":[],"rows":[1]}])", "DATASET_PRESETS_INVALID"},
      {R"([{"role":"r","name":"x","fields":[],"rows":[{"id":""}]}])", "DATASET_INPUT_id"},
      {R"([{"role":"r","name":"x","fields":[{"key":"m","label":"l","kind":"member"}],"rows":[{"id":"a","m":"b"}]}])",
       "DATASET_PRESETS_INVALID"},
  };
  for (const Case& c : cases) {
    auto got = build_presets(c.document, "d");
    ASSERT_FALSE(got) << c.document;
    EXPECT_EQ(got.error(), c.error) << c.document;
  }
  // A relation field whose targetObject is a number is still accepted, and its cell stays the
  // plain string "b". The row's "id" and "other" match no field key, so neither reaches the record
  // values.
  auto ok = build_presets(
      R"([{"role":"r","name":"x","fields":[{"key":"rel","label":"l","kind":"relation","config":{"targetObject":7}}],)"
      R"("rows":[{"id":"a","rel":"b","other":1}]}])",
      "d");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->records[0].values, (Json{{ok->fields[0].id, "b"}}));
}

TEST(Sample, ThreeTypedTablesWithoutTitlesOrRoles) {
  State s = build_seed("sample", "d").value();
  ASSERT_EQ(s.objects.size(), 3u);
  EXPECT_EQ(s.objects[0].name, "项目进度");
  EXPECT_EQ(s.objects[1].name, "客户清单");
  EXPECT_EQ(s.objects[2].name, "内容排期");
  std::size_t per_object[3] = {0, 0, 0};
  for (const Field& f : s.fields) {
    EXPECT_FALSE(f.title || f.hidden || f.read_only || f.required || f.key || f.format);
    // The comparison adds 0 or 1, which counts the fields of each table. The totals are 5, 4 and
    // 4.
    for (int i = 0; i < 3; ++i) per_object[i] += f.object_id == s.objects[i].id;
  }
  EXPECT_EQ(per_object[0], 5u);
  EXPECT_EQ(per_object[1], 4u);
  EXPECT_EQ(per_object[2], 4u);
  ASSERT_EQ(s.records.size(), 9u);
  const Json& first = s.records[0].values;
  // The positions work because the first table's five fields come first in s.fields.
  EXPECT_EQ(first[s.fields[0].id], "梳理首页信息");
  EXPECT_EQ(first[s.fields[2].id], "待开始");
  // Json compares 8 and 8.0 as equal, so the stored type needs its own check.
  EXPECT_TRUE(first[s.fields[3].id].is_number_float());
  EXPECT_EQ(first[s.fields[3].id], 8.0);
  // Sample options carry a label only, unlike the label and value pairs of the presets.
  EXPECT_EQ(s.fields[2].options[0], (Json{{"label", "待开始"}}));
  for (const Object& o : s.objects) EXPECT_FALSE(o.role);

  State empty = build_seed("empty", "d").value();
  EXPECT_EQ(empty.groups.size(), 1u);
  EXPECT_TRUE(empty.objects.empty() && empty.fields.empty() && empty.records.empty());
  // Seed names are case-sensitive, and one that matches nothing yields the same objectless state
  // as "empty".
  EXPECT_TRUE(build_seed("Presets", "d").value().objects.empty());
}

TEST(Sample, SeedObjectRefusesRowsOfTheWrongLengthOrType) {
  // Each refusal gets its own state, so whatever a failed call left behind cannot affect the next.
  // This row has two cells for a single column.
  State s = State::fresh("d").value();
  EXPECT_EQ(seed_object(s, "g", "T", {{"a", "text", {}}}, {{"x", "y"}}).error(),
            "DATASET_SAMPLE_INVALID");
  State t = State::fresh("d").value();
  EXPECT_EQ(seed_object(t, "g", "T", {{"n", "number", {}}}, {{"many"}}).error(),
            "DATASET_NUMBER_INVALID");
  State u = State::fresh("d").value();
  // The text has the form of a date, but February has no 30th day, so the form alone is not
  // enough.
  EXPECT_EQ(seed_object(u, "g", "T", {{"d", "date", {}}}, {{"2026-02-30"}}).error(),
            "DATASET_DATE_INVALID");
  State v = State::fresh("d").value();
  EXPECT_EQ(seed_object(v, "g", "T", {{"s", "select", {"a"}}}, {{"b"}}).error(),
            "DATASET_SELECT_INVALID");
}

TEST(Presets, SampleAndPlainDatasetsDoNotCountAndDamagedOnesAreSkipped) {
  TempDir dir;
  DatasetStore store(dir.path());
  auto sample = store.create_sample("示例").value();
  // This plain dataset already bears the presets' name. It must not be taken for the presets, and
  // it pushes their name to "数据工作台 (2)".
  auto plain = store.create("数据工作台").value();
  auto broken = store.create("Broken").value();
  auto gone = store.create("Gone").value();
  // One file now holds state text that is cut short, the other no longer exists. The two give
  // different error codes, listed below in the order the datasets were created.
  testing::put_state_text(store.file_path(broken.id).value(), "{");
  std::filesystem::remove(store.file_path(gone.id).value());

  auto presets = store.ensure_default_presets();
  ASSERT_TRUE(presets) << presets.error();
  EXPECT_TRUE(presets->created);
  EXPECT_EQ(presets->entry.name, "数据工作台 (2)");
  ASSERT_EQ(presets->skipped.size(), 2u);
  EXPECT_EQ(presets->skipped[0].id, broken.id);
  EXPECT_EQ(presets->skipped[0].error, "DATASET_STATE_INVALID");
  EXPECT_EQ(presets->skipped[1].id, gone.id);
  EXPECT_EQ(presets->skipped[1].error, "DATASET_FILE_UNAVAILABLE");

  // A damaged entry before the presets never hides them.
  auto again = store.ensure_default_presets();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->entry, presets->entry);
  // The damaged datasets are reported again on a call that creates nothing.
  EXPECT_EQ(again->skipped.size(), 2u);
  // Datasets that are not presets must still load after both calls.
  EXPECT_TRUE(store.snapshot(sample.id));
  EXPECT_TRUE(store.snapshot(plain.id));
}

}  // namespace
}  // namespace ostrel::dataset
