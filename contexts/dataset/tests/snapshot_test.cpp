/*
 * Checks how stored values become display text and how a whole dataset becomes a snapshot, both as
 * a Json value and as text. The display test feeds single values through each field kind. The main
 * snapshot test writes a hand-made State into a dataset file, loads it through the store and
 * compares the result, including line layout, member order and relation values drawn from edges.
 * The remaining tests cover failures: a catalog that stops being readable midway, bytes that are
 * not UTF-8, a damaged state and an unknown id.
 */
#include "contexts/dataset/snapshot.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/dataset/file_port.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::dataset {
namespace {

using testing::TempDir;

// The field belongs to object "o" and uses its id as its label; tests that need another owner
// overwrite object_id afterwards.
Field make_field(std::string id, std::string kind, Json properties = Json::object(),
                 std::vector<Json> options = {}) {
  Field f;
  f.id = std::move(id);
  f.object_id = "o";
  f.label = f.id;
  f.kind = std::move(kind);
  f.properties = std::move(properties);
  f.options = std::move(options);
  return f;
}

TEST(Display, EachRuleGivesItsText) {
  State state;
  state.objects.push_back({"people", "", "People", false, {}, "members", false});
  Field title = make_field("name", "text");
  title.object_id = "people";
  // References are shown by the value of the target object's title field, so without this flag p1
  // could not appear as "张三".
  title.title = true;
  state.fields.push_back(title);
  state.records.push_back({"p1", "people", Json{{"name", "张三"}}});
  // A title that is not a string cannot be shown, so a reference to p2 falls back to the record
  // id. The same happens for p9, which does not exist.
  state.records.push_back({"p2", "people", Json{{"name", 7}}});

  // One option has a number as its value and one has a label that is not text. Choosing "c"
  // therefore shows "c" instead of its label. An unknown string such as "zzz" shows as itself,
  // while an unknown number gives nothing. Matching is stricter than Json equality: 1 finds "乙",
  // but 1.0 does not.
  std::vector<Json> options = {Json{{"value", "a"}, {"label", "甲"}},
                               Json{{"value", 1}, {"label", "乙"}},
                               Json{{"value", "c"}, {"label", 3}}};
  struct Case {
    Field field;
    Json value;
    std::string text;
  };
  // Percent multiplies by 100 and keeps two decimals, so 0.125 gives "12.50%". Currency falls back
  // to CNY with two decimals, and precision 0 rounds 2.75 to 3. A precision of 1000000 is capped,
  // which bounds the length of the text. Address parts that are empty or not text are left out. A
  // location with a latitude but no longitude prints null for it, while a null latitude leaves
  // only the label. Rich text joins the pieces of a paragraph directly and separates paragraphs
  // with a newline, reading both "children" and "content".
  const Case cases[] = {
      {make_field("t", "text"), nullptr, ""},
      {make_field("t", "text"), "plain", "plain"},
      {make_field("t", "text"), 5, "5"},
      {make_field("m", "member"), Json{{"objectId", "people"}, {"recordId", "p1"}}, "张三"},
      {make_field("m", "member"),
       Json::array({Json{{"objectId", "people"}, {"recordId", "p1"}},
                    Json{{"objectId", "people"}, {"recordId", "p2"}},
                    Json{{"objectId", "people"}, {"recordId", "p9"}}}),
       "张三、p2、p9"},
      {make_field("m", "department"), Json{{"recordId", 4}}, ""},
      {make_field("s", "select", Json::object(), options), "a", "甲"},
      {make_field("s", "select", Json::object(), options), "甲", "甲"},
      {make_field("s", "select", Json::object(), options), "c", "c"},
      {make_field("s", "select", Json::object(), options), "zzz", "zzz"},
      {make_field("s", "select", Json::object(), options), 9, ""},
      {make_field("s", "status", Json::object(), options), 1, "乙"},
      {make_field("s", "select", Json::object(), options), 1.0, ""},
      {make_field("s", "multi-select", Json::object(), options), Json::array({"a", 1, "x"}),
       "甲、乙、x"},
      {make_field("g", "text", Json{{"controlStyle", "tag-input"}}), Json::array({"x", 1, "y"}),
       "x、y"},
      {make_field("g", "text", Json{{"controlStyle", "tag-input"}}), "x", ""},
      {make_field("b", "boolean"), true, "是"},
      {make_field("b", "boolean"), false, "否"},
      {make_field("b", "boolean"), "true", ""},
      {make_field("p", "percent"), 0.125, "12.50%"},
      {make_field("c", "currency"), 19999, "CNY 19999.00"},
      {make_field("c", "currency", Json{{"currency", "USD"}, {"precision", 0}}), 2.75, "USD 3"},
      {make_field("n", "number"), 3.5, "3.5"},
      {make_field("n", "number", Json{{"precision", 1}}), 2, "2.0"},
      {make_field("n", "number", Json{{"precision", 1000000}}), 1, "1.00000000000000000"},
      {make_field("n", "number"), "x", "x"},
      {make_field("f", "file"),
       Json::array({Json{{"name", "a.pdf"}}, Json{{"id", 1}}, Json{{"name", "b.png"}}}),
       "a.pdf、b.png"},
      {make_field("f", "image"), Json::object(), ""},
      {make_field("a", "address"),
       Json{{"country", "中国"}, {"province", ""}, {"city", "上海"}, {"detail", 5}}, "中国 上海"},
      {make_field("l", "location"), Json{{"label", "Home"}, {"latitude", 31.2}, {"longitude", 121}},
       "Home (31.2, 121)"},
      {make_field("l", "location"), Json{{"label", "Home"}, {"latitude", 1}}, "Home (1, null)"},
      {make_field("l", "location"), Json{{"label", "Home"}, {"latitude", nullptr}}, "Home"},
      {make_field("r", "rich-text"),
       Json{{"type", "doc"},
            {"content",
             Json::array(
                 {Json{{"type", "paragraph"},
                       {"children", Json::array({Json{{"type", "text"}, {"text", "一"}},
                                                 Json{{"type", "text"}, {"text", "二"}}})}},
                  Json{{"type", "paragraph"}, {"content", Json::array({Json{{"text", "三"}}})}}})}},
       "一二\n三"},
      {make_field("d", "date-range"), Json::object(), " 至 "},
      {make_field("d", "date-range"), Json{{"start", "2026-01-01"}, {"end", "2026-02-01"}},
       "2026-01-01 至 2026-02-01"},
      {make_field("x", "color"), Json{{"k", 1}}, R"({"k":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_field_value(state, &c.field, c.value), c.text)
        << c.field.kind << " " << c.value.dump();
  }
  EXPECT_EQ(display_field_value(state, nullptr, "s"), "s");
  // Without a field, a string is returned as it is and anything else as its JSON text, so null
  // gives "null" here but an empty string for a text field.
  EXPECT_EQ(display_field_value(state, nullptr, nullptr), "null");
  EXPECT_EQ(display_field_value(state, nullptr, 5), "5");
}

TEST(Snapshot, ProjectsFieldsRecordsRelationsAndSortedMembers) {
  TempDir dir;
  DatasetStore store(dir.path());
  auto entry = store.create("Work").value();
  // A second dataset shows that the snapshot lists the whole catalog while its content comes from
  // the active one.
  auto other = store.create("Other").value();
  State state;
  state.groups.push_back({"g", entry.id, "工作表"});
  state.objects.push_back({"tasks", "g", "Tasks", false, {}, {}, false});
  state.objects.push_back({"projects", "g", "Projects", false, {}, {}, false});
  state.objects.push_back({"lonely", "g", "Lonely", true, {}, {}, false});
  Field title = make_field("title", "text");
  title.object_id = "projects";
  title.title = true;
  Field to_project = make_field("project", "relation");
  to_project.object_id = "tasks";
  Field to_tasks = make_field("tasks", "relation");
  to_tasks.object_id = "projects";
  Field loose = make_field("loose", "relation");
  loose.object_id = "tasks";
  // The objects' fields are mixed in this list. Grouping must keep the order within each object,
  // so tasks gets "project" first and "loose" second.
  state.fields = {title, to_project, to_tasks, loose};
  // "zzz" has no field, and the link to p1 is not stored here; it exists only as an edge.
  state.records.push_back({"t1", "tasks", Json{{"loose", "kept"}, {"zzz", 5}}});
  state.records.push_back({"t2", "tasks", Json::object()});
  state.records.push_back({"p1", "projects", Json{{"title", "官网"}}});
  state.relations.push_back({"rel", "tasks", "project", false, "projects", "tasks", true});
  state.relation_edges.push_back({"rel", "t1", "p1"});
  state.relation_edges.push_back({"rel", "t2", "p1"});
  state.revision = 12;
  core::Database db = testing::open_raw(store.file_path(entry.id).value());
  // The state is written inside one explicit transaction, so the store sees it only after the
  // commit.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(store_state(db, state, 5));
  ASSERT_TRUE(db.exec("COMMIT"));

  auto snap = store.snapshot(entry.id);
  ASSERT_TRUE(snap) << snap.error();
  Json j = snapshot_json(*snap).value();
  // The text is written with every object's members already in byte order,
  // and each record of recordsByObject on a line of its own.
  std::string lined = snapshot_text(*snap).value();
  std::string compact = lined;
  std::erase(compact, '\n');
  EXPECT_EQ(compact, j.dump());
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; at <= lined.size(); at = next + 1) {
    // Without a further newline, find gives npos and min turns it into the text's size. The last
    // piece is then still added, and the next start lies past the end, which stops the loop.
    next = std::min(lined.find('\n', at), lined.size());
    lines.push_back(lined.substr(at, next - at));
  }
  // One line of head, three for projects (opening, p1, closing), four for tasks with its two
  // records, and one of tail make nine. Projects come before tasks because keys are in byte order,
  // although the state lists tasks first.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(lines[0].ends_with(R"(,"recordsByObject":{)"));
  EXPECT_EQ(lines[1], R"("projects":[)");
  EXPECT_TRUE(lines[2].starts_with(R"({"id":"p1",)"));
  EXPECT_EQ(lines[3], "]");
  EXPECT_EQ(lines[4], R"(,"tasks":[)");
  EXPECT_TRUE(lines[5].starts_with(R"({"id":"t1",)"));
  // The comma between records opens the later line instead of ending the earlier one, so it has to
  // be cut off before this line can be parsed on its own.
  EXPECT_TRUE(lines[6].starts_with(R"(,{"id":"t2",)"));
  EXPECT_EQ(lines[7], "]");
  EXPECT_TRUE(lines[8].starts_with(R"(},"revision":12,)"));
  EXPECT_EQ(Json::parse(lines[2]), j["recordsByObject"]["projects"][0]);
  EXPECT_EQ(Json::parse(lines[5]), j["recordsByObject"]["tasks"][0]);
  EXPECT_EQ(Json::parse(lines[6].substr(1)), j["recordsByObject"]["tasks"][1]);
  std::string text = j.dump();
  EXPECT_LT(text.find("\"activeDatasetId\""), text.find("\"datasets\""));
  EXPECT_LT(text.find("\"revision\""), text.find("\"viewsByObject\""));
  EXPECT_EQ(j["activeDatasetId"], entry.id);
  EXPECT_EQ(j["datasets"], (Json::array({Json{{"id", entry.id}, {"name", "Work"}},
                                         Json{{"id", other.id}, {"name", "Other"}}})));
  EXPECT_TRUE(j["lastImport"].is_null());
  EXPECT_EQ(j["revision"], 12);
  EXPECT_EQ(j["objects"].size(), 3u);
  // Comparing the whole object also shows that an unset icon or role is written as null and not
  // left out.
  EXPECT_EQ(j["objects"][2], (Json{{"id", "lonely"},
                                   {"groupId", "g"},
                                   {"name", "Lonely"},
                                   {"hidden", true},
                                   {"icon", nullptr},
                                   {"role", nullptr},
                                   {"locked", false}}));
  // An object with no fields or records gets no entry in those two maps, so a reader must allow
  // for the missing key. It does get a views entry, even though no view was set for it.
  EXPECT_FALSE(j["fieldsByObject"].contains("lonely"));
  EXPECT_FALSE(j["recordsByObject"].contains("lonely"));
  EXPECT_TRUE(j["viewsByObject"].contains("lonely"));

  const Json& task_fields = j["fieldsByObject"]["tasks"];
  ASSERT_EQ(task_fields.size(), 2u);
  EXPECT_EQ(task_fields[0].size(), 17u);
  EXPECT_FALSE(task_fields[0].contains("objectId"));
  // The relation is described from the side of the field that carries it: a task has one project,
  // so "multiple" is false, while "inverseMultiple" tells that a project has many tasks.
  EXPECT_EQ(task_fields[0]["relation"], (Json{{"id", "rel"},
                                              {"targetObjectId", "projects"},
                                              {"inverseFieldId", "tasks"},
                                              {"inverseLabel", "tasks"},
                                              {"multiple", false},
                                              {"inverseMultiple", true},
                                              {"link", true},
                                              {"unlink", true},
                                              {"commitMode", "immediate"}}));
  EXPECT_TRUE(task_fields[1]["relation"].is_null());

  const Json& t1 = j["recordsByObject"]["tasks"][0];
  // "project" is filled in from the edge t1 to p1 and joins the two stored values, and "zzz" is
  // kept although no field describes it.
  EXPECT_EQ(t1["rawValues"], (Json{{"loose", "kept"},
                                   {"project", {{"objectId", "projects"}, {"recordId", "p1"}}},
                                   {"zzz", 5}}));
  // "loose" is a relation field in no definition: its stored value stays, and
  // a value that is no reference shows its (missing) record id.
  EXPECT_EQ(t1["values"], (Json{{"loose", ""}, {"project", "官网"}, {"zzz", "5"}}));
  const Json& p1 = j["recordsByObject"]["projects"][0];
  EXPECT_EQ(p1["rawValues"]["tasks"],
            (Json::array({Json{{"objectId", "tasks"}, {"recordId", "t1"}},
                          Json{{"objectId", "tasks"}, {"recordId", "t2"}}})));
  // Tasks have no title field, so the linked records are shown by their ids.
  EXPECT_EQ(p1["values"]["tasks"], "t1、t2");
  EXPECT_EQ(j["recordsByObject"]["tasks"][1]["values"]["project"], "官网");

  // The catalog read after the dataset was loaded fails: no snapshot at all.
  struct SecondCatalogReadFails : FilePort {
    int opens = 0;
    int open(const char* path, int flags, mode_t mode) override {
      // The name is tested first, so opening any other file does not advance the counter. The
      // first catalog read goes through, and the second fails with an I/O error.
      if (std::string_view(path).ends_with("catalog.json") && ++opens == 2) {
        errno = EIO;
        return -1;
      }
      return FilePort::open(path, flags, mode);
    }
  } port;
  ScopedFilePort scope(port);
  EXPECT_EQ(store.snapshot(entry.id).error(), "DATASET_CATALOG_UNAVAILABLE");
  // A count of two shows that the failure came from the second read and that it was not tried
  // again.
  EXPECT_EQ(port.opens, 2);
}

TEST(Snapshot, TextThatIsNotUtf8IsRefused) {
  auto state = std::make_shared<State>();
  Snapshot snap;
  snap.active_dataset_id = "d";
  // The snapshot shares this state, so later changes through the local pointer are seen by snap
  // without building it anew.
  snap.state = state;
  // The byte 0xff cannot occur in UTF-8. Json accepts it when the value is built, so the refusal
  // has to come when the text is written.
  state->views["o"] = Json{{"search", std::string("\xff", 1)}};
  EXPECT_EQ(snapshot_text(snap).error(), "DATASET_SERIALIZATION_FAILED");
  // With the views cleared, the next refusal can only come from the record's value.
  state->views.clear();
  state->records.push_back({"r", "o", Json{{"x", std::string("\xfe", 1)}}});
  EXPECT_EQ(snapshot_text(snap).error(), "DATASET_SERIALIZATION_FAILED");
  state->records.clear();
  // Once both bad values are gone, the same snapshot converts, and an unset lastImport appears as
  // null.
  EXPECT_EQ(snapshot_json(snap).value()["lastImport"], nullptr);
}

TEST(Snapshot, FailsWithTheLoadersCodes) {
  TempDir dir;
  DatasetStore store(dir.path());
  auto entry = store.create("Work").value();
  // This parses as JSON but is an array, so being well-formed is not enough for a state.
  testing::put_state_text(store.file_path(entry.id).value(), "[]");
  EXPECT_EQ(store.snapshot(entry.id).error(), "DATASET_STATE_INVALID");
  // The id has the usual UUID form but was never created in this store, so the lookup fails before
  // any dataset is loaded.
  EXPECT_EQ(store.snapshot("6ba7b810-9dad-41d1-80b4-00c04fd430c8").error(),
            "DATASET_NOT_REGISTERED");
}

}  // namespace
}  // namespace ostrel::dataset
