/*
 * Checks the conversion between a dataset State and its JSON text in both directions.
 * read_state_text gets hand-written texts, first ones it must refuse and then ones it must accept
 * with defaults filled in. write_state_text is compared with complete expected strings, so member
 * order and number form count as part of the format. A round trip through both functions ties them
 * together, and read_relations_text is tried on a bare relation list.
 */
#include "contexts/dataset/state_codec.hpp"

#include <gtest/gtest.h>

namespace ostrel::dataset {
namespace {

const std::string kGroup = R"({"id":"g","datasetId":"d","name":"n"})";
const std::string kObject = R"({"id":"o","groupId":"","name":"T","hidden":false})";
const std::string kField =
    R"({"id":"f","objectId":"o","label":"L","kind":"text","hidden":false,"options":[]})";
const std::string kRecord = R"({"id":"r","objectId":"o","values":{}})";

// Builds a state with five empty members and splices further ones in after "views". The comma is
// added only when there is something to splice: "revision":-1 ends the text with
// "views":{},"revision":-1}, while an empty argument gives a valid minimal state.
std::string state_with(const std::string& members) {
  return R"({"groups":[],"objects":[],"fields":[],"records":[],"views":{})" +
         (members.empty() ? "" : "," + members) + "}";
}

struct Case {
  const char* name;
  std::string text;
};

TEST(StateCodec, RefusesEveryBreachOfTheReadingRules) {
  // The state object and 127 arrays: 128 levels.
  std::string deep = state_with(R"("extra":)" + std::string(127, '[') + std::string(127, ']'));
  // Each text breaks one rule. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // number holds. An asset size of 1.0 is refused although its value is whole, so the number form
  // matters. The replace(11, 0, ...) call inserts without removing anything: {"groups":[ is 11
  // characters long, so the group lands inside the empty array. Changing the start of state_with
  // would shift that position.
  const Case cases[] = {
      {"not json", "{"},
      {"no views", R"({"groups":[],"objects":[],"fields":[],"records":[]})"},
      {"no groups", R"({"objects":[],"fields":[],"records":[],"views":{}})"},
      {"trailing value", state_with("") + " {}"},
      {"negative revision", state_with(R"("revision":-1)")},
      {"fractional revision", state_with(R"("revision":1.5)")},
      {"revision too large", state_with(R"("revision":18446744073709551616)")},
      {"duplicate state member", state_with(R"("revision":1,"revision":2)")},
      {"duplicate group member",
       state_with("").replace(11, 0, R"({"id":"g","datasetId":"d","name":"a","name":"b"})")},
      {"object without hidden",
       R"({"groups":[],"objects":[{"id":"o","groupId":"","name":"T"}],"fields":[],"records":[],"views":{}})"},
      {"field without options",
       R"({"groups":[],"objects":[],"fields":[{"id":"f","objectId":"o","label":"L","kind":"text","hidden":false}],"records":[],"views":{}})"},
      {"field without hidden",
       R"({"groups":[],"objects":[],"fields":[{"id":"f","objectId":"o","label":"L","kind":"text","options":[]}],"records":[],"views":{}})"},
      {"record without values",
       R"({"groups":[],"objects":[],"fields":[],"records":[{"id":"r","objectId":"o"}],"views":{}})"},
      {"record values not an object",
       R"({"groups":[],"objects":[],"fields":[],"records":[{"id":"r","objectId":"o","values":[]}],"views":{}})"},
      {"relation without fromMany",
       state_with(
           R"("relations":[{"id":"x","fromObjectId":"a","fromFieldId":"b","toObjectId":"c","toFieldId":"d","toMany":true}])")},
      {"null boolean",
       R"({"groups":[],"objects":[{"id":"o","groupId":"","name":"T","hidden":null}],"fields":[],"records":[],"views":{}})"},
      {"group not an object",
       R"({"groups":["g"],"objects":[],"fields":[],"records":[],"views":{}})"},
      {"icon of wrong type",
       R"({"groups":[],"objects":[{"id":"o","groupId":"","name":"T","hidden":false,"icon":3}],"fields":[],"records":[],"views":{}})"},
      {"source import without digest",
       state_with(R"("sourceImport":{"requestKey":"k","requestDigest":"d"})")},
      {"counter negative", state_with(R"("nextAutoNumbers":{"f":-2})")},
      {"asset size float",
       state_with(
           R"("assets":[{"id":"a","objectId":"o","fieldId":"f","name":"n","mime":"m","size":1.0}])")},
      {"128 levels", deep},
  };
  // Only the refusal is checked, not which error comes back; the case name tells which text was
  // wrongly accepted.
  for (const Case& c : cases) {
    EXPECT_FALSE(read_state_text(c.text)) << c.name;
  }
}

// Members with a fixed meaning may not repeat, but the free-form maps, record values and views,
// accept repeated keys and keep the last one.
TEST(StateCodec, ReadsDefaultsAndLastOccurrencesInMapsAndValues) {
  // The state object plus 126 arrays makes 127 levels, one fewer than the refused text in the test
  // above.
  std::string deep = state_with(R"("extra":)" + std::string(126, '[') + std::string(126, ']'));
  EXPECT_TRUE(read_state_text(deep)) << "127 levels are allowed";
  // Whitespace after the state is fine, whereas a second JSON value there is refused.
  EXPECT_TRUE(read_state_text(state_with("") + "\n"));
  // This is 2^64 - 1, the largest revision that fits; a reader going through a signed or
  // floating-point number would lose it.
  EXPECT_EQ(read_state_text(state_with(R"("revision":18446744073709551615)"))->revision,
            18446744073709551615ull);

  // Carries an unknown object member, a repeated value key, a repeated view key and a null
  // sourceImport, and leaves out the optional members whose defaults are checked below.
  auto s = read_state_text(
      R"({"groups":[)" + kGroup +
      R"(],"objects":[{"id":"o","groupId":"","name":"T","hidden":true,"extra":{"x":1}}],)"
      R"("fields":[)" +
      kField +
      R"(],"records":[{"id":"r","objectId":"o","values":{"f":1,"f":2}}],)"
      R"("views":{"o":{"mode":"a"},"o":{"mode":"b"}},"sourceImport":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->revision, 0u);
  // An explicit null reads the same as a missing source import.
  EXPECT_FALSE(s->source_import);
  EXPECT_TRUE(s->objects[0].hidden);
  EXPECT_FALSE(s->objects[0].locked);
  EXPECT_FALSE(s->objects[0].icon);
  EXPECT_EQ(s->records[0].values["f"], 2);
  EXPECT_EQ(s->views["o"]["mode"], "b");
  const Field& f = s->fields[0];
  EXPECT_EQ(f.description, "");
  // The two free-form members have different defaults: a missing default value becomes null,
  // missing properties become an empty object.
  EXPECT_TRUE(f.default_value.is_null());
  EXPECT_TRUE(f.properties.is_object() && f.properties.empty());
  EXPECT_FALSE(f.key || f.format || f.title || f.multi || f.read_only || f.required);
  EXPECT_TRUE(s->assets.empty() && s->relations.empty() && s->relation_edges.empty());
  EXPECT_TRUE(s->import_ledger.empty() && s->next_auto_numbers.empty());
}

// Reads a state with an unknown member and writes it back. "extra" disappears, record value keys
// come out sorted, and 2.0 keeps its decimal point. The null sourceImport is left out altogether,
// while other unset members such as "icon" are written as null.
TEST(StateCodec, WritesMembersInFixedOrderAndDropsUnknownOnes) {
  auto s = read_state_text(
      R"({"groups":[)" + kGroup +
      R"(],"objects":[{"id":"o","groupId":"","name":"T","hidden":false,"extra":1}],)"
      R"("fields":[)" +
      kField +
      R"(],"records":[{"id":"r","objectId":"o","values":{"b":1,"a":2.0}}],)"
      R"("views":{},"sourceImport":null})");
  ASSERT_TRUE(s);
  auto text = write_state_text(*s);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"groups":[{"id":"g","datasetId":"d","name":"n"}],)"
      R"("objects":[{"id":"o","groupId":"","name":"T","hidden":false,"icon":null,"role":null,"locked":false}],)"
      R"("fields":[{"description":"","placeholder":"","defaultValue":null,"properties":{},"title":false,)"
      R"("id":"f","objectId":"o","label":"L","kind":"text","hidden":false,"options":[],"key":null,)"
      R"("config":null,"format":null,"multi":false,"readOnly":false,"required":false}],)"
      R"("records":[{"id":"r","objectId":"o","values":{"a":2.0,"b":1}}],)"
      R"("views":{},"revision":0,"importLedger":{},"nextAutoNumbers":{},"assets":[]})");
}

TEST(StateCodec, RelationsAppearOnlyWhenPresentAndRoundTrip) {
  State s;
  // The values are positional: id, then object, field and many-flag of the from side, then the
  // same three of the to side. The expected text below shows the mapping.
  s.relations.push_back({"rel", "a", "fa", true, "b", "fb", false});
  auto one = write_state_text(s);
  ASSERT_TRUE(one);
  EXPECT_NE(
      one->find(R"("relations":[{"id":"rel","fromObjectId":"a","fromFieldId":"fa","fromMany":true,)"
                R"("toObjectId":"b","toFieldId":"fb","toMany":false}])"),
      std::string::npos);
  // Relations and edges are left out independently, so a state with a relation but no edges has no
  // "relationEdges".
  EXPECT_EQ(one->find("relationEdges"), std::string::npos);
  s.relation_edges.push_back({"rel", "r1", "r2"});
  s.source_import = SourceImport{"d", "s", {"t1"}, "k", "rd"};
  s.import_ledger["key"] = ImportReceipt{"sd", "o", 3, 1, "rd"};
  s.next_auto_numbers["f"] = 7;
  s.assets.push_back({"a1", "o", "f", "x.png", "image/png", 12});
  // The fractional page is there to show that a number inside a view is still floating-point after
  // the round trip.
  s.views["o"] = Json{{"mode", "table"}, {"page", 1.5}};
  s.revision = 9;
  auto text = write_state_text(s);
  ASSERT_TRUE(text);
  auto back = read_state_text(*text);
  ASSERT_TRUE(back);
  // Equal texts cover whatever the writer emits, but would miss a member that it drops. The checks
  // below therefore look at the values read back.
  EXPECT_EQ(write_state_text(*back).value(), *text);
  EXPECT_EQ(back->relation_edges, s.relation_edges);
  EXPECT_EQ(back->source_import->tables, std::vector<std::string>{"t1"});
  EXPECT_EQ(back->import_ledger["key"].imported_rows, 3u);
  EXPECT_EQ(back->next_auto_numbers["f"], 7u);
  EXPECT_TRUE(back->views["o"]["page"].is_number_float());
}

TEST(StateCodec, FreshStateHasOneWorksheetGroup) {
  auto s = State::fresh("dataset-1");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->groups.size(), 1u);
  EXPECT_EQ(s->groups[0].name, "工作表");
  EXPECT_EQ(s->groups[0].dataset_id, "dataset-1");
  // The group id is not known beforehand, so the test checks its length and splices it into the
  // expected text.
  EXPECT_EQ(s->groups[0].id.size(), 36u);
  EXPECT_EQ(
      write_state_text(*s).value(),
      R"({"groups":[{"id":")" + s->groups[0].id +
          R"(","datasetId":"dataset-1","name":"工作表"}],"objects":[],"fields":[],"records":[],)"
          R"("views":{},"revision":0,"importLedger":{},"nextAutoNumbers":{},"assets":[]})");
}

// The bytes 0xff and 0xfe never occur in UTF-8. One sits in a typed member and the other inside
// free-form view JSON, and both must come back as an error result.
TEST(StateCodec, WriterRefusesTextThatIsNotUtf8) {
  State s;
  s.groups.push_back({"g", "d", std::string("\xff", 1)});
  EXPECT_EQ(write_state_text(s).error(), "DATASET_SERIALIZATION_FAILED");
  State v;
  v.views["o"] = Json{{"search", std::string("\xfe", 1)}};
  EXPECT_EQ(write_state_text(v).error(), "DATASET_SERIALIZATION_FAILED");
}

TEST(StateCodec, RelationsTextUsesTheDefinitionRules) {
  auto list = read_relations_text(
      R"([{"id":"x","fromObjectId":"a","fromFieldId":"b","fromMany":false,"toObjectId":"c","toFieldId":"d","toMany":true}])");
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].to_many);
  EXPECT_FALSE(read_relations_text(R"([{"id":"x","id":"y"}])"));
  // The top level must be an array; an empty object is not taken as an empty list.
  EXPECT_FALSE(read_relations_text("{}"));
}

}  // namespace
}  // namespace ostrel::dataset
