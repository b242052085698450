// The property records, the built-in catalog, validation and actions: pure
// functions, checked against tables of cases with their exact messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_model.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/properties/property_validation.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::properties {
namespace {

using core::Json;

// Documents are keyed by identity and validation refuses a key that is no UUID, so the cases that
// should get past that check use this one.
constexpr const char* kId = "8d1f4c2a-3b5e-4f6a-9c7d-1e2f3a4b5c6d";

// Several tests edit this text by position: the first '3' must be the revision, the first ":1,"
// the schema version, and the first "vault" the scope. Reordering the members or changing these
// numbers would make those edits hit something else.
std::string manifest_text(const std::string& documents = "{}", const std::string& defs = "[]",
                          const std::string& overrides = "{}") {
  return R"({"schemaVersion":1,"manifestRevision":3,"scope":"vault","customDefinitions":)" + defs +
         R"(,"typeProfileOverrides":)" + overrides + R"(,"documents":)" + documents + "}";
}

// This holds just the members a document entry must have; order, shown and foreignFrontmatter are
// left to their defaults. The audit object stands last, so a search from the end for "{}" finds
// it.
std::string doc_text(const std::string& extra = "") {
  return R"({"values":{},"overrides":[],"hidden":[],"pinned":[],"summaryHidden":false,"audit":{})" +
         extra + "}";
}

// The label is derived from the key, so fields with different keys also get different labels: "c1"
// becomes "L-c1".
PropertyField custom(std::string key, std::string label = "") {
  PropertyField f;
  f.id = key;
  f.key = key;
  f.label = label.empty() ? "L-" + key : label;
  f.kind = "text";
  f.layer = "custom";
  return f;
}

// Success maps to the empty string, which lets a table of cases hold "" for an accepted input and
// compare both outcomes in one line.
std::string message_of(const StoreStatus& s) { return s ? "" : s.error().message(); }

TEST(PropertyCatalog, HoldsTheFieldsAndProfilesInOrder) {
  const auto& c = catalog();
  // The sizes and positions below are pinned because the order of the catalog is part of what it
  // promises; a field inserted in the middle shifts the indexes 10 and 11.
  ASSERT_EQ(c.fields.size(), 34u);
  ASSERT_EQ(c.profiles.size(), 8u);
  EXPECT_EQ(c.fields.front().key, "file_name");
  EXPECT_TRUE(c.fields.front().read_only);
  EXPECT_EQ(c.fields[11].key, "tags");
  EXPECT_TRUE(c.fields[11].multi);
  EXPECT_EQ(c.fields[10].options,
            (KeyList{"note", "article", "academic", "book", "meeting", "spec", "project", "web"}));
  EXPECT_EQ(c.fields.back().key, "priority");
  EXPECT_EQ(c.fields.back().label, "优先级");
  EXPECT_EQ(c.profiles[4].id, "meeting");
  EXPECT_EQ(c.profiles[4].fields, (KeyList{"meeting_at", "participants", "owner", "project"}));
  for (const auto& f : c.fields) {
    EXPECT_EQ(f.id, f.key);
    EXPECT_FALSE(f.disabled);
  }
  // Only the catalog skips members it does not know.
  EXPECT_TRUE(decode_catalog(R"({"fields":[],"profiles":[],"extra":[1]})"));
}

TEST(PropertyRecords, ReadDefaultsAndWriteEveryMemberInOrder) {
  // The input leaves out optional members and gives others out of order or twice, so the output
  // below shows what decoding fills in, sorts and folds.
  const std::string in = manifest_text(
      std::string(R"({")") + kId +
          R"(":{"values":{"tags":{"b":1,"a":[2.5,true]}},"overrides":["tags"],"hidden":["b","a","b"],)"
          R"("pinned":["tags","tags"],"summaryHidden":true,"audit":{"createdBy":"x"}}})",
      R"([{"id":"k","key":"k","label":"K","kind":"text","layer":"custom"}])");
  // The two newlines after the closing brace are accepted; other text there is refused, as the
  // "trailing text" case of the next test shows.
  auto m = decode_manifest(in + "\n\n");
  ASSERT_TRUE(m) << m.error();
  const auto& d = m->documents.at(kId);
  // Hidden is a set, so "b","a","b" becomes "a","b"; pinned is a list and keeps its repeated entry
  // and its order.
  EXPECT_EQ(d.hidden, (KeySet{"a", "b"}));
  EXPECT_EQ(d.pinned, (KeyList{"tags", "tags"}));
  EXPECT_FALSE(d.audit.created_at);
  auto out = encode_manifest(*m);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      *out,
      std::string(
          R"({"schemaVersion":1,"manifestRevision":3,"scope":"vault","customDefinitions":[)"
          R"({"id":"k","key":"k","label":"K","kind":"text","layer":"custom","readOnly":false,)"
          R"("multi":false,"options":[],"disabled":false}],"typeProfileOverrides":{},"documents":{")") +
          kId +
          R"(":{"values":{"tags":{"a":[2.5,true],"b":1}},"overrides":["tags"],"hidden":["a","b"],)"
          R"("pinned":["tags","tags"],"order":[],"summaryHidden":true,"shown":[],"foreignFrontmatter":{},)"
          R"("audit":{"createdBy":"x","createdAt":null,"updatedBy":null,"updatedAt":null}}}})");
  // Decoding the written text must give an equal manifest, so neither the defaults nor the sorting
  // lose anything on a second pass.
  auto again = decode_manifest(*out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

TEST(PropertyRecords, RefuseWhatTheFormDoesNotAllow) {
  const std::string id = std::string("\"") + kId + "\":";
  // Each row breaks a valid text in one way. An insert at position 1 lands just after the opening
  // brace. The revision 1.0 is refused although it equals a whole number, and 4294967296 is 2^32,
  // one more than 32 unsigned bits hold.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"extra top-level key", manifest_text().insert(1, R"("extra":1,)")},
      {"revision 1.0", manifest_text().replace(manifest_text().find('3'), 1, "1.0")},
      {"revision -1", manifest_text().replace(manifest_text().find('3'), 1, "-1")},
      {"schema beyond 32 bits",
       manifest_text().replace(manifest_text().find(":1,") + 1, 1, "4294967296")},
      {"field spelled ReadOnly",
       manifest_text(
           "{}",
           R"([{"id":"k","key":"k","label":"K","kind":"text","layer":"custom","ReadOnly":false}])")},
      {"document without audit",
       manifest_text(
           "{" + id +
           R"({"values":{},"overrides":[],"hidden":[],"pinned":[],"summaryHidden":false}})")},
      {"document without summaryHidden",
       manifest_text("{" + id +
                     R"({"values":{},"overrides":[],"hidden":[],"pinned":[],"audit":{}}})")},
      {"unknown audit member",
       manifest_text("{" + id + doc_text().replace(doc_text().rfind("{}"), 2, R"({"by":1})") +
                     "}")},
      {"trailing text", manifest_text() + "x"},
      {"duplicate member", manifest_text().insert(1, R"("scope":"vault",)")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode_manifest(text));
  }
  // A schema of 2 reads and is refused by the check.
  auto two = decode_manifest(manifest_text().replace(manifest_text().find(":1,") + 1, 1, "2"));
  // Decoding checks the form and validate checks the meaning, so a caller that only decodes can
  // still be holding a manifest of an unsupported schema.
  ASSERT_TRUE(two);
  EXPECT_EQ(message_of(two->validate()), "property manifest schema/size invalid");
}

TEST(PropertyValidation, KeysDatesAndInstants) {
  // The two lists pin a key's shape: a letter first, then letters, digits, hyphens or underscores.
  // "ostrel_x" and "capture_id" have that shape and are still refused, as is a key of 81
  // characters.
  for (const auto* k : {"Author-2", "x_1", "a"}) EXPECT_TRUE(safe_key(k)) << k;
  for (const auto* k : {"2nd", "a.b", "a b", "ostrel_x", "capture_id", "", "_a"})
    EXPECT_FALSE(safe_key(k)) << k;
  EXPECT_FALSE(safe_key(std::string(81, 'a')));
  // Foreign keys come from front matter that the catalog does not define, so they may hold dots
  // and non-ASCII letters. Refused are keys with a space, a colon, '#' or a line separator, YAML's
  // merge key "<<", and "__proto__".
  for (const auto* k : {"标签", "a.b", "x-y", "a~"}) EXPECT_TRUE(safe_foreign_key(k)) << k;
  for (const auto* k : {"my key", "a:b", "<<", "-x", "~", "__proto__", "a\u2028b", "a#"})
    EXPECT_FALSE(safe_foreign_key(k)) << k;
  EXPECT_FALSE(safe_foreign_key(std::string(121, 'a')));
  // A date may stop at the year or the month. Each part is judged by its width, and a sign may
  // fill one place of it: "+999" has the four characters of a year, "2024-+5" the two of a month.
  for (const auto* d : {"2024", "2024-02", "2024-02-29", "2000-02-29", "+999", "2024-+5"})
    EXPECT_TRUE(date_valid(d)) << d;
  // 2000 is a leap year because 400 divides it, while 1900 is not, so its 29 February is refused.
  // "2024-3" fails by width, and a fourth part or a trailing hyphen fails as well.
  for (const auto* d :
       {"2023-02-29", "1900-02-29", "2024-13", "2024-3", "0000", "2024-03-09-01", "", "2024-"})
    EXPECT_FALSE(date_valid(d)) << d;
  for (const auto* t : {"2024-03-09T08:05:00Z", "2024-03-09T08:05:00.123+08:00"})
    EXPECT_TRUE(instant_valid(t)) << t;
  // An instant needs a zone, an upper-case T and Z, and at least one digit after a decimal point.
  // Hour 24 is refused both as a time and as an offset.
  for (const auto* t :
       {"2024-03-09T24:00:00Z", "2024-03-09T08:05:00", "2024-03-09 08:05:00Z",
        "2024-03-09T08:05:00.Z", "2024-03-09T08:05:00z", "2024-03-09T08:05:00+24:00"})
    EXPECT_FALSE(instant_valid(t)) << t;
}

TEST(PropertyValidation, ValuesByKind) {
  struct Case {
    const char* kind;
    Json value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"text", "x", true},
      {"text", std::string(32'769, 'x'), false},
      {"number", 1.5, true},
      {"number", "1", false},
      {"boolean", false, true},
      {"date", "2024-02-29", true},
      {"date", "2023-02-29", false},
      {"url", "http://", true},
      {"url", "HTTPS://x", false},
      {"url", "ftp://x", false},
      {"list", Json::array({"a", "b"}), true},
      {"list", Json::array({1}), false},
      {"select", "b", true},
      {"select", "c", false},
      {"multiselect", Json::array({"a", "a"}), true},
      {"multiselect", Json::array({"c"}), false},
      {"object",
       Json{{"stableId", kId},
            {"ownerContext", "knowledge"},
            {"namespace", "ostrel.knowledge"},
            {"schemaVersion", 1},
            {"objectType", "local-file"},
            {"more", 1}},
       true},
      {"object",
       Json{{"stableId", kId},
            {"ownerContext", "knowledge"},
            {"namespace", "ostrel.knowledge"},
            {"schemaVersion", 1.0},
            {"objectType", "vault-document"}},
       false},
      {"text", nullptr, true},
  };
  for (const auto& c : cases) {
    // The dump is cut to 40 characters so a failure in the 32,769-character case does not print
    // the whole value.
    SCOPED_TRACE(std::string(c.kind) + " " + c.value.dump().substr(0, 40));
    PropertyField f = custom("k");
    f.kind = c.kind;
    // The options are set for every kind, though only the select and multiselect rows turn on
    // them: "b" is offered and "c" is not.
    f.options = {"a", "b"};
    EXPECT_EQ(message_of(validate_value(f, c.value)), c.ok ? "" : "property value has wrong type");
  }
  // A multiselect without options does not mean that anything goes: an empty choice passes and any
  // named one is refused.
  PropertyField none = custom("k");
  none.kind = "multiselect";
  EXPECT_TRUE(validate_value(none, Json::array()));
  EXPECT_FALSE(validate_value(none, Json::array({"a"})));
}

TEST(PropertyValidation, WholeManifestMessages) {
  // One document entry with the given members replacing the empty ones.
  const auto doc = [](const char* members) {
    // The update replaces whole members of the entry and adds missing ones. Given "shown" and
    // "pinned", it adds the first, overwrites the empty list of the second and leaves the rest as
    // they were.
    Json d = core::parse_json(doc_text()).value();
    d.update(core::parse_json(members).value());
    return "{\"" + std::string(kId) + "\":" + d.dump() + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each row expects one exact message, so it also fixes which check speaks. A key without a
  // definition is "invalid document properties" when hidden but "unknown field value" when it
  // holds a value; defining it as a custom text field makes both acceptable.
  const std::vector<Case> cases = {
      {"fine", manifest_text(doc(R"({"shown":["file_name"],"pinned":["file_name"]})")), ""},
      {"scope Vault", manifest_text().replace(manifest_text().find("vault"), 5, "Vault"),
       "property manifest schema/size invalid"},
      {"custom key of the catalog",
       manifest_text(
           "{}", R"([{"id":"title","key":"title","label":"T","kind":"text","layer":"custom"}])"),
       "property key collision"},
      {"label of three spaces",
       manifest_text("{}",
                     R"([{"id":"k","key":"k","label":"   ","kind":"text","layer":"custom"}])"),
       "invalid custom definition"},
      {"no uuid", manifest_text(R"({"nope":)" + doc_text() + "}"), "invalid property identity"},
      {"three pinned", manifest_text(doc(R"({"pinned":["tags","title","type"]})")),
       "invalid document properties"},
      {"order names file_name", manifest_text(doc(R"({"order":["file_name"]})")),
       "invalid document properties"},
      {"order twice", manifest_text(doc(R"({"order":["tags","tags"]})")),
       "invalid document properties"},
      {"hidden without definition", manifest_text(doc(R"({"hidden":["zzz"]})")),
       "invalid document properties"},
      {"value of file_name", manifest_text(doc(R"({"values":{"file_name":"x"}})")),
       "system field value not writable"},
      {"value without definition", manifest_text(doc(R"({"values":{"zzz":"x"}})")),
       "unknown field value"},
      {"custom key hidden, ordered and valued",
       manifest_text(doc(R"({"hidden":["zzz"],"order":["zzz","tags"],"values":{"zzz":"x"}})"),
                     R"([{"id":"zzz","key":"zzz","label":"Z","kind":"text","layer":"custom"}])"),
       ""},
      {"custom text key given a number",
       manifest_text(doc(R"({"values":{"zzz":1}})"),
                     R"([{"id":"zzz","key":"zzz","label":"Z","kind":"text","layer":"custom"}])"),
       "property value has wrong type"},
      {"foreign key that a custom field defines",
       manifest_text(doc(R"({"foreignFrontmatter":{"zzz":1}})"),
                     R"([{"id":"zzz","key":"zzz","label":"Z","kind":"text","layer":"custom"}])"),
       "unknown properties contain reserved keys or exceed limits"},
      {"null for a writable key", manifest_text(doc(R"({"values":{"tags":null}})")), ""},
      {"foreign key that is defined", manifest_text(doc(R"({"foreignFrontmatter":{"title":1}})")),
       "unknown properties contain reserved keys or exceed limits"},
      {"foreign member __proto__",
       manifest_text(doc(R"({"foreignFrontmatter":{"x":{"__proto__":1}}})")),
       "unknown properties contain reserved keys or exceed limits"},
      {"profile custom", manifest_text("{}", "[]", R"({"custom":[]})"), "invalid type profile"},
      {"profile byte_size", manifest_text("{}", "[]", R"({"note":["byte_size"]})"),
       "invalid type profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_manifest(c.text);
    // The text must decode, or the row would be testing the reader instead of validate; the
    // message compared next therefore comes from validation alone.
    ASSERT_TRUE(m) << m.error() << "\n" << c.text;
    EXPECT_EQ(message_of(m->validate()), c.message);
  }
}

TEST(PropertyValidation, EntryAndDefinitionLimits) {
  auto m = PropertyManifest::empty("vault");
  for (int i = 0; i < 500; ++i) m.custom_definitions.push_back(custom("c" + std::to_string(i)));
  // Eight hex digits and the fixed tail of 28 characters make 36, and the last byte holds the
  // terminating NUL.
  char id[37];
  for (int i = 0; i < 50'000; ++i) {
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    // Indexing the map is enough here: it inserts a default entry under the new identity.
    m.documents[id];
  }
  // Both counts stand exactly at their limits, 500 definitions and 50,000 documents, and are still
  // accepted.
  EXPECT_TRUE(m.validate());
  m.custom_definitions.push_back(custom("c500"));
  EXPECT_EQ(message_of(m.validate()), "property manifest schema/size invalid");
  // The extra definition is taken out first, so the next refusal can come only from document
  // number 50,001.
  m.custom_definitions.pop_back();
  m.documents["ffffffff-0000-4000-8000-000000000000"];
  EXPECT_EQ(message_of(m.validate()), "property manifest schema/size invalid");
}

Json action(const char* text) { return core::parse_json(text).value(); }

TEST(PropertyActions, ReadingRefusesMalformedActions) {
  // A null value is still a value, so the first action reads; leaving the member out altogether is
  // refused in the table of bad ones below.
  const std::vector<const char*> good = {
      R"({"action":"setValue","key":"tags","value":null})",
      R"({"action":"present","hidden":["a","a"],"pinned":[],"summaryHidden":false,"order":null})",
      R"({"action":"import","fields":[],"values":{}})",
      R"({"action":"createField","field":{"id":"k","key":"k","label":"K","kind":"text","layer":"custom"}})",
  };
  for (const auto* text : good) EXPECT_TRUE(decode_action(action(text))) << text;
  // The second text names a hidden key twice and gives a null order. The set folds the repeat, and
  // the null reads as no order at all, not as an empty one.
  auto present = decode_action(action(good[1]));
  const auto& p = std::get<Present>(present->variant);
  EXPECT_EQ(p.hidden, (KeySet{"a"}));
  EXPECT_FALSE(p.order);
  // Each text fails on one point of form: a missing member, the wrong case of the action's name,
  // an unknown member, a string where a boolean belongs, or something that is no action object.
  // Whether a key exists is not asked until the action is applied.
  const std::vector<const char*> bad = {
      R"({"action":"setValue","key":"tags"})",
      R"({"action":"SetValue","key":"tags","value":1})",
      R"({"key":"tags"})",
      R"({"action":"restoreExtracted","key":"tags","note":1})",
      R"({"action":"disableField","key":"k","disabled":"true"})",
      R"({"action":"present","hidden":[],"pinned":[]})",
      R"("setValue")",
      R"({"action":3})",
  };
  for (const auto* text : bad) EXPECT_FALSE(decode_action(action(text))) << text;
}

// The action is applied to the document kId, with markdown saying whether that document is a note.
// The fixed time 42 lets a test compare the audit stamp exactly.
StoreStatus apply_text(PropertyManifest& m, const char* text, bool markdown = false) {
  auto a = decode_action(action(text));
  EXPECT_TRUE(a) << text;
  return m.apply(kId, *a, markdown, 42);
}

TEST(PropertyActions, ApplyChangesAndRefusals) {
  auto m = PropertyManifest::empty("vault");
  ASSERT_TRUE(apply_text(m, R"({"action":"setValue","key":"tags","value":null})"));
  EXPECT_EQ(m.manifest_revision, 1u);
  // Setting null does not remove the key: the null is stored and the key is marked as overridden,
  // so an explicit "no value" differs from never having set one.
  EXPECT_TRUE(m.documents.at(kId).values.at("tags").is_null());
  EXPECT_EQ(m.documents.at(kId).overrides, (KeySet{"tags"}));
  EXPECT_EQ(m.documents.at(kId).audit.updated_at, 42u);
  ASSERT_TRUE(apply_text(m, R"({"action":"setValue","key":"title","value":"x"})", true));
  EXPECT_FALSE(m.documents.at(kId).values.contains("title"));  // a note keeps it in front matter
  const std::vector<std::pair<const char*, const char*>> refusals = {
      {R"({"action":"setValue","key":"file_name","value":"x"})", "field unavailable or read-only"},
      {R"({"action":"setValue","key":"zzz","value":"x"})", "field unavailable or read-only"},
      {R"({"action":"setValue","key":"status","value":"nope"})", "property value has wrong type"},
      {R"({"action":"createField","field":{"id":"k","key":"k","label":"标签","kind":"text","layer":"custom"}})",
       "field name/key already exists"},
      {R"({"action":"disableField","key":"tags","disabled":true})",
       "only custom definitions may be disabled"},
      {R"({"action":"present","hidden":["file_name"],"pinned":[],"summaryHidden":false})",
       "system visibility/pin limit"},
      {R"({"action":"present","hidden":[],"pinned":["a","b","c"],"summaryHidden":false})",
       "system visibility/pin limit"},
      {R"({"action":"present","hidden":[],"pinned":[],"summaryHidden":false,"order":["tags","tags"]})",
       "invalid property order"},
      {R"({"action":"typeProfile","id":"custom","fields":[]})", "invalid type profile"},
  };
  for (const auto& [text, message] : refusals) {
    SCOPED_TRACE(text);
    // Each action runs on its own copy, so the rows do not depend on one another or on their
    // order, and m stays as it was for the steps after the loop.
    auto copy = m;
    EXPECT_EQ(message_of(apply_text(copy, text)), message);
  }
  // A custom field created, disabled (then refused), enabled again.
  ASSERT_TRUE(apply_text(
      m,
      R"({"action":"createField","field":{"id":"k","key":"k","label":"K","kind":"text","layer":"custom"}})"));
  // Creating a field also adds its key to the shown set of the document it was created on.
  EXPECT_TRUE(m.documents.at(kId).shown.contains("k"));
  ASSERT_TRUE(apply_text(m, R"({"action":"disableField","key":"k","disabled":true})"));
  // The refusal is tried on a copy, which leaves m as the disabling left it; enabling the field
  // again then lets the same action through.
  auto copy = m;
  EXPECT_EQ(message_of(apply_text(copy, R"({"action":"setValue","key":"k","value":"x"})")),
            "field unavailable or read-only");
  ASSERT_TRUE(apply_text(m, R"({"action":"disableField","key":"k","disabled":false})"));
  EXPECT_TRUE(apply_text(m, R"({"action":"setValue","key":"k","value":"x"})"));
}

TEST(PropertyActions, ImportIsAllOrNothingAndCountsItsSteps) {
  auto m = PropertyManifest::empty("vault");
  // The first import defines a1 validly and then fails on "zzz", which no field defines. Comparing
  // the whole manifest shows that neither the definition, nor the value for a1, nor the revision
  // stays behind.
  const auto before = m;
  EXPECT_EQ(
      message_of(apply_text(
          m,
          R"({"action":"import","fields":[{"id":"a1","key":"a1","label":"A1","kind":"text","layer":"custom"}],)"
          R"("values":{"a1":"x","zzz":"y"}})")),
      "field unavailable or read-only");
  EXPECT_EQ(m, before);
  // The import also offers a field called "tags", which the catalog already has. That definition
  // is passed over, so two are added, and the value ["t"] is judged by the catalog's field and not
  // by the offered kind "number".
  ASSERT_TRUE(apply_text(
      m,
      R"({"action":"import","fields":[{"id":"a1","key":"a1","label":"A1","kind":"text","layer":"custom"},)"
      R"({"id":"a2","key":"a2","label":"A2","kind":"text","layer":"custom"},)"
      R"({"id":"tags","key":"tags","label":"other","kind":"number","layer":"custom"}],)"
      R"("values":{"a1":"x","a2":"y","tags":["t"]},"unknownFrontmatter":{"标签":1}})"));
  // The count starts from revision 0, because the refused import before it left no trace: 2 + 3 +
  // 1 = 6.
  EXPECT_EQ(m.manifest_revision, 6u);  // two fields, three values, the import
  EXPECT_EQ(m.custom_definitions.size(), 2u);
  EXPECT_EQ(m.documents.at(kId).foreign_frontmatter.at("标签"), 1);
  Json many = Json::object();
  for (int i = 0; i < 601; ++i) many["k" + std::to_string(i)] = 1;
  auto big = decode_action(Json{{"action", "import"}, {"fields", Json::array()}, {"values", many}});
  ASSERT_TRUE(big);  // read whole; only applying refuses it
  EXPECT_EQ(message_of(m.apply(kId, *big, false, 1)), "property package exceeds limits");
}

// A snapshot's reply text, with escapes in its texts and without and with
// the note's text.
TEST(PropertySnapshotText, KeepsItsBytes) {
  PropertySnapshot s;
  s.stable_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.manifest_revision = 7;
  s.source_hash = "sha256:ab";
  s.source_revision = "1700000000123:12";
  s.file_name = "会议 \"a\"\\\t.md";
  s.format = "md";
  s.byte_size = 12;
  s.modified_ms = 1700000000123;
  s.scope = "vault";
  // The expected text is split around the "markdown" member, the one part that differs between the
  // two forms: null without the note's text, a string with it.
  const std::string head =
      R"({"schemaVersion":1,"stableId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("manifestRevision":7,"sourceHash":"sha256:ab","sourceRevision":"1700000000123:12",)"
      R"("fileName":"会议 \"a\"\\\t.md","format":"md","byteSize":12,"modifiedMs":1700000000123,)";
  const std::string tail =
      R"("document":{"values":{},"overrides":[],"hidden":[],"pinned":[],"order":[],)"
      R"("summaryHidden":false,"shown":[],"foreignFrontmatter":{},"audit":{"createdBy":null,)"
      R"("createdAt":null,"updatedBy":null,"updatedAt":null}},"fields":[],"profiles":[],)"
      R"("scope":"vault"})";
  EXPECT_EQ(s.to_json_text(), head + R"("markdown":null,)" + tail);
  s.markdown = "# t\n";
  EXPECT_EQ(s.to_json_text(), head + R"("markdown":"# t\n",)" + tail);
  EXPECT_EQ(snapshots_json_text({}), "[]");
  // A list is the members' own texts joined by commas, so a snapshot has the same bytes alone and
  // inside a list.
  EXPECT_EQ(snapshots_json_text({s, s}), "[" + s.to_json_text() + "," + s.to_json_text() + "]");
  // With the catalog's first two fields and profiles.
  s.fields = {catalog().fields.at(0), catalog().fields.at(1)};
  s.profiles = {catalog().profiles.at(0), catalog().profiles.at(1)};
  const std::string fields =
      R"("fields":[{"id":"file_name","key":"file_name","label":"文件名","kind":"text",)"
      R"("layer":"system","readOnly":true,"multi":false,"options":[],"disabled":false},)"
      R"({"id":"format","key":"format","label":"文件格式","kind":"text","layer":"system",)"
      R"("readOnly":true,"multi":false,"options":[],"disabled":false}],)"
      R"("profiles":[{"id":"note","label":"笔记","fields":["tags","description","aliases"]},)"
      R"({"id":"article","label":"文章","fields":["author","published_at","source_url",)"
      R"("description"]}],)";
  std::string expected = head + R"("markdown":"# t\n",)" + tail;
  // The placeholder for empty fields and profiles is 26 characters long: 12 for "fields":[] with
  // its comma and 14 for "profiles":[] with its own. The count must follow any change to the
  // searched text.
  expected.replace(expected.find(R"("fields":[],"profiles":[],)"), 26, fields);
  EXPECT_EQ(s.to_json_text(), expected);
}

}  // namespace
}  // namespace ostrel::kb::properties
