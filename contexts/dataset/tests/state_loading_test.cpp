/*
 * Checks what happens to a stored state on its way from the dataset file into memory. The tests
 * plant a text straight into the SQLite file, open the dataset through DatasetStore and call
 * read_state, which fills in view settings and field flags or refuses the state with a specific
 * error. The planting has to come before the open and bypasses the store, so broken texts can be
 * stored too. The last test reads attachments through the store, which depends on both the asset
 * list in the state and a separate table of bytes.
 */
#include "contexts/dataset/state_loading.hpp"

#include <gtest/gtest.h>

#include "contexts/dataset/library.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::dataset {
namespace {

using testing::TempDir;

// Gives each test its own temporary directory with one new dataset in it.
class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    entry = store.create("D").value();
    file = store.file_path(entry.id).value();
  }
  // Replaces the stored text, then opens the dataset anew and reads it. An error from opening is
  // returned like one from reading, so a test sees a single result.
  Result<State> load(const std::string& text) {
    testing::put_state_text(file, text);
    auto db = store.open(entry.id);
    if (!db) return core::fail(db.error());
    return read_state(*db);
  }

  // The directory must be declared before the store: members are built in this order, and the
  // store takes its path. Destruction runs the other way, so the store goes before the directory.
  TempDir dir;
  DatasetStore store{dir.path()};
  LibraryRef entry;
  std::filesystem::path file;
};

// The id also serves as the name. Without a role the text has "role":null; with "members" it has
// "role":"members".
std::string object(const std::string& id, const char* role = nullptr) {
  return R"({"id":")" + id + R"(","groupId":"","name":")" + id + R"(","hidden":false,"role":)" +
         (role ? "\"" + std::string(role) + "\"" : "null") + "}";
}

// `extra` may replace "hidden" and "options"; other members are added.
std::string field(const std::string& id, const std::string& object_id, const std::string& kind,
                  const std::string& extra = "") {
  std::string members = extra;
  // The search for the quoted name keeps a member from being written twice. For an extra of
  // "hidden":true,"readOnly":false only the empty options are appended. After this step the text
  // is not empty, so the options can start with a comma.
  if (members.find("\"hidden\"") == std::string::npos)
    members += std::string(members.empty() ? "" : ",") + R"("hidden":false)";
  if (members.find("\"options\"") == std::string::npos) members += R"(,"options":[])";
  return R"({"id":")" + id + R"(","objectId":")" + object_id + R"(","label":")" + id +
         R"(","kind":")" + kind + R"(",)" + members + "}";
}

TEST_F(Loading, AddsViewsColumnSettingsAndFlagsInMemoryOnly) {
  // f1 to f4 each lack or contradict something that loading settles. The view "gone" belongs to no
  // object in the state.
  std::string text =
      R"({"groups":[],"objects":[)" + object("o", "members") + "," + object("empty") +
      R"(],"fields":[)" + field("f1", "o", "text", R"("key":"name")") + "," +
      field("f2", "o", "auto-number", R"("hidden":true,"readOnly":false)") + "," +
      field("f3", "o", "future-kind") + "," +
      field("f4", "o", "select", R"("options":[{"label":"  A "},{"label":"B","value":"b"}])") +
      R"(],"records":[],"views":{"gone":"kept as is"}})";
  auto state = load(text);
  ASSERT_TRUE(state) << state.error();
  const Field& name = state->fields[0];
  EXPECT_TRUE(name.title);
  EXPECT_FALSE(name.read_only);
  // The text says "readOnly":false for this auto-number field, and loading overrides it.
  EXPECT_TRUE(state->fields[1].read_only);
  // A field of an unknown kind is loaded, but as read-only.
  EXPECT_TRUE(state->fields[2].read_only);
  // The label "  A " is trimmed, and the missing value is taken from the trimmed label.
  EXPECT_EQ(state->fields[3].options[0], (Json{{"label", "A"}, {"value", "A"}}));
  EXPECT_EQ(state->fields[3].options[1], (Json{{"label", "B"}, {"value", "b"}}));
  // Visibility is the opposite of the hidden flag: f2 is the one hidden field, so it alone gets
  // false.
  Json visibility = Json{{"f1", true}, {"f2", false}, {"f3", true}, {"f4", true}};
  Json& view = state->views["o"];
  EXPECT_EQ(view["mode"], "table");
  EXPECT_EQ(view["pageSize"], 10);
  EXPECT_EQ(view["columnSettings"], (Json{{"gallery", {{"visibility", visibility}}},
                                          {"kanban", {{"visibility", visibility}}},
                                          {"table", {{"visibility", visibility}}}}));
  // An object without fields still gets a view, with an empty visibility map.
  EXPECT_EQ(state->views["empty"]["columnSettings"]["table"]["visibility"], Json::object());
  // A view must be a JSON object only when its object exists; this string is left alone, while the
  // same kind of view for "o" is refused in a later test.
  EXPECT_EQ(state->views["gone"], "kept as is");
  EXPECT_EQ(testing::state_text_of(file), text) << "loading writes nothing";
}

// Column settings that are present stay as they are, even when empty. The relation fields keep the
// flag from the text: ra has none and stays writable, rb stays read-only.
TEST_F(Loading, KeepsExistingColumnSettingsAndRelationEndpointFlags) {
  std::string text =
      R"({"groups":[],"objects":[)" + object("a") + "," + object("b") + R"(],"fields":[)" +
      field("ra", "a", "relation") + "," + field("rb", "b", "relation", R"("readOnly":true)") +
      R"(],"records":[],"views":{"a":{"columnSettings":{}},"b":{"columnSettings":{"table":{}}}},)"
      R"("relations":[{"id":"r","fromObjectId":"a","fromFieldId":"ra","fromMany":true,"toObjectId":"b","toFieldId":"rb","toMany":true}]})";
  auto state = load(text);
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->fields[0].read_only);
  EXPECT_TRUE(state->fields[1].read_only);
  // Comparing the whole view also shows that no mode or page size was added to it.
  EXPECT_EQ(state->views["a"], (Json{{"columnSettings", Json::object()}}));
  EXPECT_EQ(state->views["b"]["columnSettings"], (Json{{"table", Json::object()}}));
}

TEST_F(Loading, RefusesUnreadableRowsViewsOptionsAndRelations) {
  const std::string base =
      R"({"groups":[],"objects":[)" + object("o") + R"(],"fields":[],"records":[],"views":{}})";
  struct Case {
    std::string text;
    const char* error;
  };
  // The two status options collide only after trimming, since "A " becomes "A". The edge in the
  // last case names relation "r", but the state lists no relations.
  const Case cases[] = {
      {"not json", "DATASET_STATE_INVALID"},
      {R"({"groups":[],"objects":[)" + object("o") +
           R"(],"fields":[],"records":[],"views":{"o":"table"}})",
       "DATASET_VIEW_INVALID"},
      {R"({"groups":[],"objects":[)" + object("o") + R"(],"fields":[)" +
           field("s", "o", "status", R"("options":[{"label":"A"},{"label":"A "}])") +
           R"(],"records":[],"views":{}})",
       "DATASET_SELECT_OPTIONS_INVALID"},
      {R"({"groups":[],"objects":[)" + object("o") + R"(],"fields":[)" +
           field("s", "o", "select", R"("options":[{"label":"A","color":"pink"}])") +
           R"(],"records":[],"views":{}})",
       "DATASET_SELECT_COLOR_INVALID"},
      {R"({"groups":[],"objects":[],"fields":[],"records":[],"views":{},)"
       R"("relationEdges":[{"relationId":"r","fromRecordId":"a","toRecordId":"b"}]})",
       "DATASET_RELATION_STATE_INVALID"},
  };
  for (const Case& c : cases) {
    auto state = load(c.text);
    ASSERT_FALSE(state) << c.text;
    EXPECT_EQ(state.error(), c.error) << c.text;
  }
  // The undamaged text loads, so the refusals above come from the changes made to it, and refused
  // loads leave the dataset usable.
  EXPECT_TRUE(load(base));
  // Covers a null, a blob in place of text, and no row at all.
  for (const char* sql :
       {"UPDATE state SET data=NULL", "UPDATE state SET data=x'7b7d'", "DELETE FROM state"}) {
    testing::put_state_text(file, base);
    // NOT NULL refuses a null through SQL; rebuild the table without it.
    testing::exec_raw(
        file,
        "CREATE TABLE s2(id INTEGER PRIMARY KEY, data); INSERT INTO s2 SELECT * FROM state; "
        "DROP TABLE state; ALTER TABLE s2 RENAME TO state;");
    testing::exec_raw(file, sql);
    auto db = store.open(entry.id);
    // Opening still succeeds with such a row; it is read_state that reports the damage.
    ASSERT_TRUE(db);
    EXPECT_EQ(read_state(*db).error(), "DATASET_STATE_INVALID") << sql;
    // The next round starts with an UPDATE of row 1, which would silently change nothing after the
    // DELETE, so the table and its row are put back here.
    testing::exec_raw(file,
                      "DROP TABLE state; CREATE TABLE state(id INTEGER PRIMARY KEY CHECK(id=1), "
                      "data TEXT NOT NULL); "
                      "INSERT INTO state VALUES(1,'{}')");
  }
}

TEST_F(Loading, ReadsAttachmentBytesOnlyInScopeAndOfTheRecordedSize) {
  std::string text =
      R"({"groups":[],"objects":[)" + object("o") + R"(],"fields":[)" + field("f", "o", "file") +
      "," + field("g", "o", "file") +
      R"(],"records":[],"views":{},"assets":[{"id":"a1","objectId":"o","fieldId":"f","name":"x.txt",)"
      R"("mime":"text/plain","size":3},{"id":"a2","objectId":"o","fieldId":"f","name":"y.txt",)"
      R"("mime":"text/plain","size":3}]})";
  testing::put_state_text(file, text);
  // The asset is listed but the table of bytes does not exist yet. The next check gives the scope
  // error in the same situation, so scope is decided before the bytes are looked up.
  EXPECT_EQ(store.read_attachment(entry.id, "o", "f", "a1").error(),
            "DATASET_ATTACHMENT_UNAVAILABLE");
  EXPECT_EQ(store.read_attachment(entry.id, "o", "g", "a1").error(),
            "DATASET_ATTACHMENT_SCOPE_DENIED");
  // Both assets are recorded with size 3. a1 gets three bytes, a2 only two.
  testing::exec_raw(file,
                    "CREATE TABLE attachment_bytes(id TEXT PRIMARY KEY, data BLOB NOT NULL); "
                    "INSERT INTO attachment_bytes VALUES('a1', x'00ff41'), ('a2', x'0001');");
  auto reply = store.read_attachment(entry.id, "o", "f", "a1");
  ASSERT_TRUE(reply) << reply.error();
  // The bytes come back as a JSON array of numbers from 0 to 255, so 00, ff and 41 in hex read 0,
  // 255 and 65.
  EXPECT_EQ(*reply, (Json{{"bytes", {0, 255, 65}}, {"mime", "text/plain"}, {"name", "x.txt"}}));
  EXPECT_EQ(reply->dump(), R"({"bytes":[0,255,65],"mime":"text/plain","name":"x.txt"})");
  EXPECT_EQ(store.read_attachment(entry.id, "o", "f", "a2").error(), "DATASET_ATTACHMENT_INVALID");
  // An unknown asset gives the same error as one asked for under the wrong field.
  EXPECT_EQ(store.read_attachment(entry.id, "o", "f", "a3").error(),
            "DATASET_ATTACHMENT_SCOPE_DENIED");
  // SQLite keeps this value as text even in a BLOB column. Its length matches the recorded 3, so
  // the refusal is due to the type.
  testing::exec_raw(file, "UPDATE attachment_bytes SET data='abc' WHERE id='a1'");
  EXPECT_EQ(store.read_attachment(entry.id, "o", "f", "a1").error(),
            "DATASET_ATTACHMENT_UNAVAILABLE");
}

}  // namespace
}  // namespace ostrel::dataset
