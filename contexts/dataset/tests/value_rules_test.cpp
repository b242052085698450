// The value rules of the field kinds, rich-text documents, and the field
// definition operations that keep records and definitions consistent.
#include <gtest/gtest.h>

#include "contexts/dataset/field_values.hpp"
#include "contexts/dataset/fields.hpp"
#include "contexts/dataset/typed_values.hpp"

namespace ostrel::dataset {
namespace {

// Every field made here has id "f" and belongs to object "o". A test that puts two of them into
// one state has to change one id first.
Field field(const char* kind, Json properties = Json::object()) {
  Field f;
  f.id = "f";
  f.object_id = "o";
  f.label = "f";
  f.kind = kind;
  f.properties = std::move(properties);
  return f;
}

// Success becomes an empty string, so a table can hold "" for the cases that must pass and one
// comparison covers both outcomes.
std::string code(const Result<Json>& r) { return r ? std::string() : r.error().text(); }
std::string code(const Status& r) { return r ? std::string() : r.error().text(); }

TEST(NormalizeKinds, NumbersColorsBarcodesAndDates) {
  State s;
  // An empty error means the input must be accepted, and then out is the expected stored value; in
  // the other cases out is not looked at.
  struct Case {
    Field f;
    Json in;
    const char* error;
    Json out;
  };
  // Percent is stored as a fraction, so 0.5 passes and 1.5 is too large. Rating takes whole
  // numbers, with 3.0 counted as whole; 6 needs a higher ratingMax. For EAN-13 the first twelve
  // digits are weighted 1 and 3 in turn: 26 + 3 * 22 = 92, and 8 more reaches the next multiple of
  // ten, so the code must end in 8, not 7. Currency text may have spaces around it, duration text
  // may not.
  const Case cases[] = {
      {field("percent"), "0.5", "", 0.5},
      {field("percent"), 1.5, "DATASET_NUMBER_OUT_OF_RANGE", nullptr},
      {field("percent"), "50%", "DATASET_VALUE_INVALID", nullptr},
      {field("rating"), 3.0, "", 3u},
      {field("rating"), 3.5, "DATASET_NUMBER_OUT_OF_RANGE", nullptr},
      {field("rating"), 6, "DATASET_NUMBER_OUT_OF_RANGE", nullptr},
      {field("rating", {{"ratingMax", 10}}), 6, "", 6u},
      {field("rating"), 0, "", 0u},
      {field("currency"), " 12.5 ", "", 12.5},
      {field("currency"), "1,000", "DATASET_VALUE_INVALID", nullptr},
      {field("currency"), true, "DATASET_VALUE_INVALID", nullptr},
      {field("color"), "brand", "", "brand"},
      {field("color"), "disabled", "DATASET_VALUE_INVALID", nullptr},
      {field("barcode", {{"barcodeFormat", "ean13"}}), "1234567890128", "", "1234567890128"},
      {field("barcode", {{"barcodeFormat", "ean13"}}), "1234567890127", "DATASET_BARCODE_INVALID",
       nullptr},
      {field("barcode", {{"barcodeFormat", "ean13"}}), "123456789012", "DATASET_BARCODE_INVALID",
       nullptr},
      {field("barcode", {{"barcodeFormat", "code128"}}), "A b~", "", "A b~"},
      {field("barcode", {{"barcodeFormat", "code128"}}), "A\tb", "DATASET_BARCODE_INVALID",
       nullptr},
      {field("barcode", {{"barcodeFormat", "upc"}}), "1", "DATASET_VALUE_INVALID", nullptr},
      {field("barcode"), std::string(4097, 'x'), "DATASET_VALUE_INVALID", nullptr},
      {field("date", {{"format", "time"}}), "23:59:59", "", "23:59:59"},
      {field("date", {{"format", "time"}}), "24:00", "DATASET_DATE_INVALID", nullptr},
      {field("date", {{"format", "datetime"}}), "2024-05-01T13:45", "", "2024-05-01T13:45"},
      {field("date", {{"format", "datetime"}}), "2024-05-01 13:45", "DATASET_DATE_INVALID",
       nullptr},
      {field("date", {{"format", "year"}}), "+202", "", "+202"},
      {field("date", {{"format", "year"}}), "0000", "DATASET_DATE_INVALID", nullptr},
      {field("date", {{"format", "duration"}}), "90", "", 90.0},
      {field("date", {{"format", "duration"}}), " 90", "DATASET_DATE_INVALID", nullptr},
      {field("date"), "+202-02-28", "", "+202-02-28"},
      {field("date"), "2026-4-01", "DATASET_DATE_INVALID", nullptr},
      {field("lookup"), "x", "DATASET_FIELD_KIND_UNSUPPORTED", nullptr},
  };
  for (const Case& c : cases) {
    auto r = field_values::normalize(s, c.f, c.in);
    EXPECT_EQ(code(r), c.error) << c.f.kind << " " << c.in.dump();
    // The second condition skips the comparison when a case that should fail passes; the code
    // check above has already reported it.
    if (r && *c.error == 0) {
      EXPECT_TRUE(field_values::json_equal(*r, c.out)) << r->dump() << " vs " << c.out.dump();
    }
  }
}

TEST(NormalizeKinds, StructuredValuesAndTheirEmptiness) {
  State s;
  // Only "people" has the role "members", which makes its records valid targets for member fields.
  // "plain" has a real record too, so a wrong object can be told from a missing record.
  s.objects.push_back({"people", "", "人员", false, {}, "members", false});
  s.objects.push_back({"plain", "", "普通", false, {}, {}, false});
  s.records.push_back({"p1", "people", Json::object()});
  s.records.push_back({"x1", "plain", Json::object()});
  s.fields.push_back(field("address"));
  Field member = field("member");
  Field members = field("member", {{"controlStyle", "multi"}});
  Json p1 = Json{{"objectId", "people"}, {"recordId", "p1"}};
  EXPECT_EQ(field_values::normalize(s, member, p1).value(), p1);
  // A single member field takes one reference and a multiple one takes a list. Neither form is
  // converted into the other, and a list may not name the same record twice.
  EXPECT_EQ(code(field_values::normalize(s, member, Json::array({p1}))), "DATASET_VALUE_INVALID");
  EXPECT_EQ(code(field_values::normalize(s, members, p1)), "DATASET_VALUE_INVALID");
  EXPECT_EQ(code(field_values::normalize(s, members, Json::array({p1, p1}))),
            "DATASET_VALUE_INVALID");
  // The record x1 exists, but its object is not a directory. It gives the same error as the
  // unknown record zz below.
  EXPECT_EQ(
      code(field_values::normalize(s, member, Json{{"objectId", "plain"}, {"recordId", "x1"}})),
      "DATASET_DIRECTORY_REFERENCE_INVALID");
  EXPECT_EQ(
      code(field_values::normalize(s, member, Json{{"objectId", "people"}, {"recordId", "zz"}})),
      "DATASET_DIRECTORY_REFERENCE_INVALID");
  // The multi flag switches the field to the list form just as the "multi" control style does.
  member.multi = true;
  EXPECT_TRUE(field_values::normalize(s, member, Json::array({p1})));

  Field range = field("date-range");
  // The start lies one day after the end. A range with only one end is fine, and the missing end
  // is stored as null.
  EXPECT_EQ(
      code(field_values::normalize(s, range, Json{{"start", "2024-01-02"}, {"end", "2024-01-01"}})),
      "DATASET_DATE_RANGE_INVALID");
  EXPECT_EQ(field_values::normalize(s, range, Json{{"start", "2024-01-01"}}).value(),
            (Json{{"end", nullptr}, {"start", "2024-01-01"}}));
  EXPECT_EQ(code(field_values::normalize(s, range, Json{{"from", "2024-01-01"}})),
            "DATASET_VALUE_INVALID");
  Field loc = field("location");
  // Latitude stops at 90 degrees. The following checks show that a label is required and that
  // coordinates come as a pair: both or neither.
  EXPECT_EQ(code(field_values::normalize(s, loc,
                                         Json{{"label", "x"}, {"latitude", 91}, {"longitude", 0}})),
            "DATASET_VALUE_INVALID");
  EXPECT_EQ(code(field_values::normalize(s, loc, Json{{"latitude", 1}, {"longitude", 2}})),
            "DATASET_VALUE_INVALID");
  EXPECT_EQ(code(field_values::normalize(s, loc, Json{{"label", "x"}, {"latitude", 1}})),
            "DATASET_VALUE_INVALID");
  EXPECT_EQ(field_values::normalize(s, loc, Json{{"label", "家"}}).value(),
            (Json{{"label", "家"}, {"latitude", nullptr}, {"longitude", nullptr}}));
  Field addr = field("address");
  // A part that is present must be text; null does not stand for an empty part.
  EXPECT_EQ(code(field_values::normalize(s, addr, Json{{"city", nullptr}})),
            "DATASET_VALUE_INVALID");

  // typed_values stores empty structured values as null.
  s.fields = {addr, range};
  // Both fields came from the helper with id "f", so the range needs its own id to have its own
  // entry in the values.
  s.fields[1].id = "r";
  // A blank city and a range with no ends both count as empty, so each is stored as null instead
  // of a structure of blanks.
  auto typed = typed_values(s, "o", Json{{"f", {{"city", "  "}}}, {"r", Json::object()}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE((*typed)["f"].is_null());
  EXPECT_TRUE((*typed)["r"].is_null());
  auto kept = typed_values(s, "o", Json{{"f", {{"city", "上海"}}}});
  // Once one part has text, the missing parts are filled with empty strings.
  EXPECT_EQ((*kept)["f"],
            (Json{{"city", "上海"}, {"country", ""}, {"detail", ""}, {"province", ""}}));
}

Json text_node(const char* t) { return Json{{"type", "text"}, {"text", t}}; }
// The children must be a JSON array. Callers write them in braces, so para({text_node("a")}) is
// meant as a paragraph with a one-element array.
Json para(Json children) { return Json{{"type", "paragraph"}, {"content", std::move(children)}}; }
Json doc(Json children) { return Json{{"type", "doc"}, {"content", std::move(children)}}; }

TEST(RichText, SchemaLimitsPlainTextAndEmptiness) {
  State s;
  Field f = field("rich-text");
  // Reduces a result to its error code, with "" for an accepted document.
  auto norm = [&](const Json& v) { return code(field_values::normalize(s, f, v)); };
  EXPECT_EQ(norm(doc(Json::array())), "");
  // A document without content is valid but counts as empty, whereas a lone horizontal rule counts
  // as content although it has no text.
  EXPECT_TRUE(field_values::structured_empty(f, doc(Json::array())));
  Json rule = doc(Json::array({Json{{"type", "horizontalRule"}}}));
  EXPECT_FALSE(field_values::structured_empty(f, rule));
  // Plain text puts a line break between top-level blocks. The paragraphs inside the list below
  // are joined without one, which gives "ab".
  EXPECT_EQ(
      field_values::rich_text(doc(Json::array({para({text_node("a")}), para({text_node("b")})}))),
      "a\nb");
  Json list = Json{{"type", "bulletList"},
                   {"content",
                    {{{"type", "listItem"}, {"content", {para({text_node("a")})}}},
                     {{"type", "listItem"}, {"content", {para({text_node("b")})}}}}}};
  EXPECT_EQ(field_values::rich_text(doc({list})), "ab");
  EXPECT_EQ(norm(doc({list})), "");
  // A root that is not a document gets the general value error; faults inside a document get the
  // rich-text error.
  EXPECT_EQ(norm(para({text_node("a")})), "DATASET_VALUE_INVALID");
  // The first two cases break nesting: text directly in the document, and a paragraph within a
  // paragraph. Headings need a whole level from 1 to 6, so a missing level, 0, 7 and 2.0 fail. The
  // rest cover a list start of 0, unknown members, attributes on a bold mark, an ftp link and a
  // link with a space.
  const Json bad[] = {
      doc({text_node("a")}),
      doc({para({para({text_node("a")})})}),
      doc({Json{{"type", "heading"}, {"content", {text_node("a")}}}}),
      doc({Json{{"type", "heading"}, {"attrs", {{"level", 0}}}}}),
      doc({Json{{"type", "heading"}, {"attrs", {{"level", 7}}}}}),
      doc({Json{{"type", "heading"}, {"attrs", {{"level", 2.0}}}}}),
      doc({Json{{"type", "orderedList"}, {"attrs", {{"start", 0}}}}}),
      Json{{"type", "doc"}, {"content", Json::array()}, {"children", Json::array()}},
      Json{{"type", "doc"}, {"id", 1}},
      doc({para({Json{{"type", "text"},
                      {"text", "a"},
                      {"marks", {{{"type", "bold"}, {"attrs", Json::object()}}}}}})}),
      doc({para({Json{{"type", "text"},
                      {"text", "a"},
                      {"marks", {{{"type", "link"}, {"attrs", {{"href", "ftp://x"}}}}}}}})}),
      doc({para({Json{{"type", "text"},
                      {"text", "a"},
                      {"marks", {{{"type", "link"}, {"attrs", {{"href", "https://a b"}}}}}}}})}),
  };
  for (const Json& b : bad) EXPECT_EQ(norm(b), "DATASET_RICH_TEXT_INVALID") << b.dump();
  // Level 6 is the upper edge for headings. An ordered list may leave out both its attributes and
  // its content.
  EXPECT_EQ(norm(doc({Json{{"type", "heading"}, {"attrs", {{"level", 6}}}},
                      Json{{"type", "orderedList"}}})),
            "");
  EXPECT_EQ(norm(doc({para(
                {Json{{"type", "text"},
                      {"text", "a"},
                      {"marks", {{{"type", "link"}, {"attrs", {{"href", "mailto:a@b.c"}}}}}}}})})),
            "");

  // Node count: the root plus 4999 children pass, one more fails.
  Json wide = doc(Json::array());
  for (int i = 0; i < 4999; ++i) wide["content"].push_back(Json{{"type", "horizontalRule"}});
  EXPECT_EQ(norm(wide), "");
  wide["content"].push_back(Json{{"type", "horizontalRule"}});
  EXPECT_EQ(norm(wide), "DATASET_RICH_TEXT_INVALID");
  // Depth: a text run at an even depth, in a paragraph in nested lists.
  auto nested = [](int leaf_depth) {
    Json node = para({text_node("x")});  // the paragraph sits at leaf_depth - 1
    for (int d = leaf_depth - 2; d >= 1; --d) {
      node = d % 2 == 0 ? Json{{"type", "listItem"}, {"content", {node}}}
                        : Json{{"type", "bulletList"}, {"content", {node}}};
    }
    return doc({node});
  };
  EXPECT_EQ(norm(nested(16)), "");
  EXPECT_EQ(field_values::rich_text(nested(16)), "x");
  // 18 is the next depth this builder can make after 16, because an odd one would break the
  // nesting rules instead.
  EXPECT_EQ(norm(nested(18)), "DATASET_RICH_TEXT_INVALID");
  // Size is checked first.
  Json big = doc({para({text_node(std::string(1048576, 'x').c_str())})});
  EXPECT_EQ(norm(big), "DATASET_RICH_TEXT_INVALID");
}

// Applies one patch per case to a fresh field and checks the error code, then that a refused patch
// left the properties alone.
TEST(FieldDefinitions, PatchChecksPropertiesInOrder) {
  struct Case {
    const char* kind;
    Json patch;
    const char* error;
  };
  // An empty option list matters only for kinds that have options, so text accepts it. maxLength
  // takes 1000000 and null, but not 0 or the floating-point 5.0. Equal bounds are allowed, min 5
  // with max 1 is not. An unknown or inapplicable setting has its own error code, distinct from a
  // bad value.
  const Case cases[] = {
      {"select", Json{{"options", Json::array()}}, "DATASET_SELECT_OPTIONS_REQUIRED"},
      {"text", Json{{"options", Json::array()}}, ""},
      {"text", Json{{"properties", {{"maxLength", 0}}}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"text", Json{{"properties", {{"maxLength", 1000000}}}}, ""},
      {"text", Json{{"properties", {{"maxLength", nullptr}}}}, ""},
      {"text", Json{{"properties", {{"maxLength", 5.0}}}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"date", Json{{"properties", {{"format", "week"}}}}, "DATASET_FIELD_CONFIG_UNSUPPORTED"},
      {"date", Json{{"properties", {{"format", "month"}}}}, ""},
      {"text", Json{{"properties", {{"format", "date"}}}}, "DATASET_FIELD_CONFIG_UNSUPPORTED"},
      {"number", Json{{"properties", {{"min", 5}, {"max", 1}}}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"number", Json{{"properties", {{"min", 1}, {"max", 1}}}}, ""},
      {"number", Json{{"properties", {{"precision", 5}}}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"color", Json{{"properties", {{"controlStyle", "input"}}}},
       "DATASET_FIELD_CONFIG_UNSUPPORTED"},
      // An unsupported key wins over an invalid value of another key.
      {"text", Json{{"properties", {{"maxLength", 0}, {"zz", 1}}}},
       "DATASET_FIELD_CONFIG_UNSUPPORTED"},
      {"text", Json{{"description", std::string(4097, 'd')}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"text", Json{{"required", "yes"}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"text", Json{{"label", 5}}, "DATASET_NAME_INVALID"},
      {"text", Json{{"properties", Json::array()}}, "DATASET_FIELD_CONFIG_INVALID"},
  };
  for (const Case& c : cases) {
    Field f = field(c.kind);
    // Gives option kinds a valid option to start with, so a refusal comes from the patch and not
    // from the field it is applied to.
    if (fields::has_options(c.kind)) f.options = {Json{{"label", "a"}, {"value", "a"}}};
    Field before = f;
    auto r = fields::patch_definition(f, c.patch);
    EXPECT_EQ(code(r), c.error) << c.kind << " " << c.patch.dump();
    if (!r) {
      EXPECT_EQ(f.properties, before.properties);
    }
  }
  // The two limits contradict each other: at least 3 selections but at most 2.
  Field multi = field("multi-select");
  multi.options = {Json{{"label", "a"}}};
  EXPECT_EQ(code(fields::patch_definition(
                multi, Json{{"properties", {{"minSelections", 3}, {"maxSelections", 2}}}})),
            "DATASET_FIELD_CONFIG_INVALID");
}

TEST(FieldDefinitions, CheckValueAndUniqueness) {
  Field req = field("text");
  req.required = true;
  // Text of spaces only counts as missing. Making the field read-only, as done next, lifts the
  // requirement.
  EXPECT_EQ(code(fields::check_value(req, "   ")), "DATASET_REQUIRED_VALUE_MISSING");
  req.read_only = true;
  EXPECT_EQ(code(fields::check_value(req, "   ")), "");
  Field multi = field("multi-select", {{"minSelections", 1}});
  multi.options = {Json{{"label", "a"}, {"value", "a"}}, Json{{"label", "b"}, {"value", "b"}}};
  EXPECT_EQ(code(fields::check_value(multi, Json::array())), "DATASET_SELECTION_COUNT_INVALID");
  // A value that is not among the options gives this code, whatever its name suggests.
  EXPECT_EQ(code(fields::check_value(multi, Json::array({"c"}))), "DATASET_OPTION_IN_USE");
  Field tags = field("text", {{"controlStyle", "tag-input"}, {"maxLength", 5}});
  // The length limit applies to all tags together: 3 + 3 = 6 is over 5, while 2 + 3 = 5 just fits.
  EXPECT_EQ(code(fields::check_value(tags, Json::array({"abc", "def"}))), "DATASET_TEXT_TOO_LONG");
  EXPECT_EQ(code(fields::check_value(tags, Json::array({"ab", "cde"}))), "");
  Field short_text = field("text", {{"maxLength", 2}});
  // Length is counted in characters, not bytes: these two characters take six bytes in UTF-8 and
  // still fit a limit of 2.
  EXPECT_EQ(code(fields::check_value(short_text, "数据")), "");
  EXPECT_EQ(code(fields::check_value(short_text, "数据库")), "DATASET_TEXT_TOO_LONG");
  Field num = field("number", {{"min", 1}, {"max", 2}});
  EXPECT_EQ(code(fields::check_value(num, 2.5)), "DATASET_NUMBER_OUT_OF_RANGE");

  State s;
  Field u = field("text", {{"unique", true}});
  s.fields.push_back(u);
  Field n = field("number", {{"unique", true}});
  // The helper gave both fields the id "f"; the second needs its own to be indexed separately.
  n.id = "n";
  s.fields.push_back(n);
  // Fills in v0 to v999, with the numbers stored as floating-point, which the integer check
  // further down relies on.
  for (int i = 0; i < 1000; ++i) {
    s.records.push_back({"r" + std::to_string(i), "o",
                         Json{{"f", "v" + std::to_string(i)}, {"n", static_cast<double>(i)}}});
  }
  s.records.push_back({"e1", "o", Json{{"f", ""}}});
  // Built after the records are in place, then shared by the checks below.
  fields::UniqueIndex index(s, "o");
  auto check = [&](Json values, std::optional<std::string_view> excluded) {
    return code(fields::check_record(s, "o", values, excluded, index));
  };
  EXPECT_EQ(check(Json{{"f", "v500"}}, std::nullopt), "DATASET_VALUE_NOT_UNIQUE");
  // r500 itself holds "v500". Excluding it lets a record keep its own value when it is saved
  // again.
  EXPECT_EQ(check(Json{{"f", "v500"}}, "r500"), "");
  // Uniqueness is case-sensitive.
  EXPECT_EQ(check(Json{{"f", "V500"}}, std::nullopt), "");
  // Record e1 already has an empty text, and another one is still accepted: empty values do not
  // compete.
  EXPECT_EQ(check(Json{{"f", ""}}, std::nullopt), "");
  EXPECT_EQ(check(Json{{"n", 7.0}}, std::nullopt), "DATASET_VALUE_NOT_UNIQUE");
  // An integer is not equal to the floating-point number of the same value.
  EXPECT_EQ(check(Json{{"n", 7}}, std::nullopt), "");
  // A value added to the index counts as taken at once, although no such record is in the state.
  // This way several new records can be checked against each other.
  index.add("f", "new", "r-new");
  EXPECT_EQ(check(Json{{"f", "new"}}, std::nullopt), "DATASET_VALUE_NOT_UNIQUE");
}

TEST(FieldDefinitions, DefaultsAreTypedAndNeverFillPresentKeys) {
  State s;
  Field f = field("number");
  // The default is given as text and is stored as the number 3.0 after normalizing.
  f.default_value = "3";
  ASSERT_TRUE(fields::normalize_default(s, f));
  EXPECT_TRUE(field_values::json_equal(f.default_value, 3.0));
  EXPECT_TRUE(s.fields.empty());  // the overlay is gone
  s.fields.push_back(f);
  Json values = Json::object();
  ASSERT_TRUE(fields::add_defaults(s, "o", values));
  EXPECT_EQ(values["f"], 3.0);
  // The key is present with a null value, so the default is not applied; only a missing key is
  // filled, as above.
  Json present = Json{{"f", nullptr}};
  ASSERT_TRUE(fields::add_defaults(s, "o", present));
  EXPECT_TRUE(present["f"].is_null());
  Field required = field("text");
  required.required = true;
  // A default of spaces cannot satisfy a required field, so the definition itself is refused.
  required.default_value = "  ";
  EXPECT_EQ(code(fields::validate_definition_values(s, required)),
            "DATASET_REQUIRED_VALUE_MISSING");
  // The refused field has the same id "f" as the stored number field. The stored definition must
  // still be there, unchanged and not duplicated, even though the check failed.
  ASSERT_EQ(s.fields.size(), 1u);
  EXPECT_EQ(s.fields[0].kind, "number");
}

}  // namespace
}  // namespace ostrel::dataset
