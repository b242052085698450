/*
 * Checks the rules that relation definitions and their edges must keep, and the ways to read
 * linked records back from either side. The tests start from the small valid state built by
 * linked(), then break it, query it or extend it. Links live in relation_edges and not in record
 * values, so the value seen through a field is worked out from the edges. The indexed lookup is
 * compared with the plain one on the same state.
 */
#include "contexts/dataset/relations.hpp"

#include <gtest/gtest.h>

namespace ostrel::dataset::relations {
namespace {

Field relation_field(std::string id, std::string object_id) {
  Field f;
  f.id = std::move(id);
  f.object_id = std::move(object_id);
  f.label = f.id;
  f.kind = "relation";
  return f;
}

// Tasks (t1, t2) and projects (p1, p2); one relation task -> project, one
// task to at most one project, a project to many tasks.
State linked() {
  State s;
  s.objects.push_back({"tasks", "", "Tasks", false, {}, {}, false});
  s.objects.push_back({"projects", "", "Projects", false, {}, {}, false});
  s.fields = {relation_field("tp", "tasks"), relation_field("pt", "projects")};
  s.records = {{"t1", "tasks", Json::object()},
               {"t2", "tasks", Json::object()},
               {"p1", "projects", Json::object()},
               {"p2", "projects", Json::object()}};
  s.relations.push_back({"rel", "tasks", "tp", false, "projects", "pt", true});
  // Both tasks link to p1, so p1 holds two edges and breaks the limit as soon as to_many is turned
  // off. p2 stays unlinked to give the empty case.
  s.relation_edges = {{"rel", "t1", "p1"}, {"rel", "t2", "p1"}};
  return s;
}

TEST(Relations, ValidateFindsEachBrokenInvariant) {
  struct Case {
    const char* name;
    void (*breakit)(State&);
    const char* error;
  };
  const Case cases[] = {
      {"empty id", [](State& s) { s.relations[0].id = ""; }, "DATASET_RELATION_STATE_INVALID"},
      {"repeated id", [](State& s) { s.relations.push_back(s.relations[0]); },
       "DATASET_RELATION_STATE_INVALID"},
      {"field on both sides", [](State& s) { s.relations[0].to_field_id = "tp"; },
       "DATASET_RELATION_STATE_INVALID"},
      {"missing object", [](State& s) { s.relations[0].to_object_id = "nowhere"; },
       "DATASET_RELATION_STATE_INVALID"},
      {"field not a relation", [](State& s) { s.fields[1].kind = "text"; },
       "DATASET_RELATION_STATE_INVALID"},
      {"field of another object", [](State& s) { s.fields[0].object_id = "projects"; },
       "DATASET_RELATION_STATE_INVALID"},
      {"stored value", [](State& s) { s.records[2].values["pt"] = 1; },
       "DATASET_RELATION_STATE_INVALID"},
      {"edge of no relation",
       [](State& s) {
         s.relation_edges.push_back({"zzz", "t1", "p1"});
       },
       "DATASET_RELATION_STATE_INVALID"},
      {"edges without relations", [](State& s) { s.relations.clear(); },
       "DATASET_RELATION_STATE_INVALID"},
      {"duplicate edge",
       [](State& s) {
         // A second t1-p1 edge also puts t1 over its limit of one project, yet the duplicate code
         // is the one expected, so that finding must win.
         s.relation_edges.push_back({"rel", "t1", "p1"});
       },
       "DATASET_RELATION_DUPLICATE"},
      {"record of the wrong object",
       [](State& s) {
         // p2 is a project standing on the from side, where the definition wants a record of
         // "tasks".
         s.relation_edges.push_back({"rel", "p2", "p1"});
       },
       "DATASET_RELATION_RECORD_INVALID"},
      {"from side over its cardinality",
       [](State& s) {
         // t1 is already linked to p1 and from_many is false, so a second project is one too many.
         s.relation_edges.push_back({"rel", "t1", "p2"});
       },
       "DATASET_RELATION_CARDINALITY"},
      {"to side over its cardinality", [](State& s) { s.relations[0].to_many = false; },
       "DATASET_RELATION_CARDINALITY"},
  };
  EXPECT_TRUE(validate(linked()));
  EXPECT_TRUE(validate(State{}));
  for (const Case& c : cases) {
    // A new state for each case keeps one breakage from hiding or causing another.
    State s = linked();
    c.breakit(s);
    auto got = validate(s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(Relations, ValuesAndProjectionFromEachSide) {
  State s = linked();
  EXPECT_EQ(values(s, "tp", "t1"), (Json{{"objectId", "projects"}, {"recordId", "p1"}}));
  EXPECT_EQ(values(s, "pt", "p1"),
            (Json::array({Json{{"objectId", "tasks"}, {"recordId", "t1"}},
                          Json{{"objectId", "tasks"}, {"recordId", "t2"}}})));
  // A many side without edges gives an empty array, while a single side without an edge, as for t9
  // below, gives null.
  EXPECT_EQ(values(s, "pt", "p2"), Json::array());
  EXPECT_TRUE(values(s, "tp", "t9").is_null());
  EXPECT_TRUE(values(s, "other", "t1").is_null());
  EXPECT_EQ(projection(s, "pt")["inverseLabel"], "tp");
  EXPECT_EQ(projection(s, "pt")["multiple"], true);
  EXPECT_TRUE(projection(s, "other").is_null());
  EXPECT_TRUE(references_record(s, "projects", "p1"));
  EXPECT_FALSE(references_record(s, "projects", "p2"));
  // p1 does have edges, but as a project; the object id must match the side as well as the record
  // id.
  EXPECT_FALSE(references_record(s, "tasks", "p1"));
}

TEST(Relations, TheIndexAnswersExactlyAsTheScan) {
  State s = linked();
  // A second relation on the same objects, many on both sides, and a
  // self-relation whose field serves both sides of one definition.
  s.fields.push_back(relation_field("tp2", "tasks"));
  s.fields.push_back(relation_field("pt2", "projects"));
  s.fields.push_back(relation_field("self", "tasks"));
  s.relations.push_back({"rel2", "tasks", "tp2", true, "projects", "pt2", true});
  // Both field ids are "self", so a lookup has to gather matches from both ends of an edge.
  s.relations.push_back({"rel3", "tasks", "self", true, "tasks", "self", true});
  s.relation_edges.push_back({"rel2", "t2", "p2"});
  s.relation_edges.push_back({"rel2", "t2", "p1"});
  s.relation_edges.push_back({"rel3", "t1", "t2"});
  s.relation_edges.push_back({"rel3", "t2", "t1"});
  // Built after the last edge is added, so the index and the scan answer from the same edges.
  ValuesIndex index(s);
  for (const char* field : {"tp", "pt", "tp2", "pt2", "self", "none"}) {
    // The pairs include records on the wrong side of a field, such as "tp" with "p1", and unknown
    // names, so empty answers must agree too.
    for (const char* record : {"t1", "t2", "p1", "p2", "x"}) {
      EXPECT_EQ(index.values(field, record), values(s, field, record)) << field << " " << record;
    }
  }
}

}  // namespace
}  // namespace ostrel::dataset::relations
