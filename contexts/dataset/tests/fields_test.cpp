/*
 * Table-driven checks of field configuration and of the values a field accepts. The first three
 * tests cover the per-kind property rules, option list clean-up and the lookup of modified-time
 * fields. The other two follow raw JSON input on its way to typed values, first through the format
 * checks for single fields and then through typed_values, which resolves keys against the fields
 * of one object in a State. Refusals are compared by their exact error code, so renaming a code
 * breaks these tables.
 */
#include "contexts/dataset/fields.hpp"

#include <gtest/gtest.h>

#include "contexts/dataset/field_values.hpp"
#include "contexts/dataset/typed_values.hpp"

namespace ostrel::dataset {
namespace {

TEST(FieldKinds, PropertiesAreCheckedPerKind) {
  struct Case {
    const char* kind;
    Json properties;
    const char* error;  // nullptr: accepted
  };
  // The rows sit on both sides of a limit where they can: maxLength 0 is refused while 1000000
  // passes, and min equal to max passes while 5 over 1 does not. A null property counts as unset,
  // and 5.0 is refused because a JSON float is not taken as an integer. A property the kind does
  // not have gives UNSUPPORTED, a bad value for a known one gives INVALID.
  const Case cases[] = {
      {"text", Json{{"maxLength", 0}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"text", Json{{"maxLength", 1000000}}, nullptr},
      {"text", Json{{"maxLength", nullptr}}, nullptr},
      {"text", Json{{"maxLength", 5.0}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"date", Json{{"format", "week"}}, "DATASET_FIELD_CONFIG_UNSUPPORTED"},
      {"date", Json{{"format", "month"}}, nullptr},
      {"text", Json{{"format", "date"}}, "DATASET_FIELD_CONFIG_UNSUPPORTED"},
      {"number", Json{{"min", 5}, {"max", 1}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"number", Json{{"min", 1}, {"max", 1}}, nullptr},
      {"multi-select", Json{{"minSelections", 3}, {"maxSelections", 2}},
       "DATASET_FIELD_CONFIG_INVALID"},
      {"multi-select", Json{{"minSelections", 0}}, nullptr},
      {"number", Json{{"precision", 5}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"currency", Json{{"currency", "CHF"}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"select", Json{{"controlStyle", "radio"}}, nullptr},
      {"select", Json{{"controlStyle", "checkbox-group"}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"image", Json{{"maxSize", 11}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"file", Json{{"maxCount", 16}, {"fileTypes", "documents"}}, nullptr},
      {"relation", Json{{"unique", true}}, "DATASET_FIELD_CONFIG_UNSUPPORTED"},
      {"rating", Json{{"ratingMax", -1}}, "DATASET_FIELD_CONFIG_INVALID"},
      {"text", Json::array(), "DATASET_FIELD_CONFIG_INVALID"},
  };
  for (const Case& c : cases) {
    auto got = fields::check_properties(c.kind, c.properties);
    if (c.error) {
      // This has to be fatal, because error() on the next line may only be read from a failed
      // result.
      ASSERT_FALSE(got) << c.kind << " " << c.properties.dump();
      EXPECT_EQ(got.error(), c.error) << c.kind << " " << c.properties.dump();
    } else {
      EXPECT_TRUE(got) << c.kind << " " << c.properties.dump();
    }
  }
  EXPECT_EQ(fields::addable_kinds().size(), 22u);
  // The two sets differ: a relation can be added as a field but holds no plain value, and
  // auto-number is a kind that cannot be added.
  EXPECT_TRUE(fields::is_addable_kind("relation"));
  EXPECT_FALSE(fields::is_value_kind("relation"));
  EXPECT_FALSE(fields::is_addable_kind("auto-number"));
}

TEST(FieldKinds, OptionListsAreCompletedAndChecked) {
  std::vector<Json> options = {Json{{"label", " A "}},
                               Json{{"label", "B"}, {"value", " b "}, {"color", "cyan"}},
                               Json{{"label", "C"}, {"extra", 1}}};
  // With false, a missing value is filled from the trimmed label, so " A " yields label "A" and
  // value "A". A value that was given keeps its spaces, and unknown keys such as extra survive.
  ASSERT_TRUE(fields::normalize_options(options, false));
  EXPECT_EQ(options[0], (Json{{"label", "A"}, {"value", "A"}}));
  EXPECT_EQ(options[1]["value"], " b ");
  EXPECT_EQ(options[2]["extra"], 1);
  std::vector<Json> generated = {Json{{"label", "A"}}};
  // With true, the missing value is generated instead of copied from the label; 36 characters is
  // the length of a hyphenated UUID.
  ASSERT_TRUE(fields::normalize_options(generated, true));
  EXPECT_EQ(generated[0]["value"].get<std::string>().size(), 36u);

  struct Case {
    std::vector<Json> options;
    const char* error;
  };
  // Duplicates are judged after trimming, so "A" and "A " collide, and two different labels
  // collide when they share the value "x". A blank label has its own code, the one used for names,
  // and so does an unknown color.
  const Case cases[] = {
      {{Json{{"label", 1}}}, "DATASET_SELECT_OPTIONS_INVALID"},
      {{Json{{"label", "  "}}}, "DATASET_NAME_INVALID"},
      {{Json{{"label", "A"}}, Json{{"label", "A "}}}, "DATASET_SELECT_OPTIONS_INVALID"},
      {{Json{{"label", "A"}, {"value", "x"}}, Json{{"label", "B"}, {"value", "x"}}},
       "DATASET_SELECT_OPTIONS_INVALID"},
      {{Json{{"label", "A"}, {"value", ""}}}, "DATASET_SELECT_OPTIONS_INVALID"},
      {{Json{{"label", "A"}, {"value", std::string(513, 'v')}}}, "DATASET_SELECT_OPTIONS_INVALID"},
      {{Json{{"label", "A"}, {"color", "pink"}}}, "DATASET_SELECT_COLOR_INVALID"},
      {{Json("A")}, "DATASET_SELECT_OPTIONS_INVALID"},
  };
  for (const Case& c : cases) {
    // normalize_options edits its argument in place, so it gets a copy and the failure message can
    // still print the untouched input.
    std::vector<Json> list = c.options;
    auto got = fields::normalize_options(list, false);
    ASSERT_FALSE(got) << Json(c.options).dump();
    EXPECT_EQ(got.error(), c.error) << Json(c.options).dump();
  }
}

TEST(FieldKinds, RecordUpdatesStampEveryModifiedTimeFieldOfTheirObject) {
  State s;
  auto add = [&](const char* id, const char* object, const char* kind) {
    Field f;
    f.id = id;
    f.object_id = object;
    f.kind = kind;
    s.fields.push_back(f);
  };
  add("a", "o", "modified-time");
  add("b", "other", "modified-time");
  add("c", "o", "created-time");
  add("d", "o", "modified-time");
  // Kinds match by exact case, so this field is left out of the result below, which keeps the
  // order of s.fields.
  add("e", "o", "Modified-Time");
  EXPECT_EQ(fields::modified_time_fields(s, "o"), (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(fields::modified_time_fields(s, "none").empty());
}

TEST(FieldValues, DatesAndTextFormats) {
  struct Case {
    Json value;
    const char* format;
    bool ok;
  };
  // The February rows exercise the full leap year rule: 1900 divides by 100 but not by 400 and has
  // no 29th, while 2000 divides by 400 and has one. Times and months need their leading zeros. A
  // year may carry a sign, a duration may be a number or numeric text but not negative or padded,
  // and an unknown format such as "week" refuses any value.
  const Case cases[] = {
      {"2024-02-29", "date", true},
      {"2023-02-29", "date", false},
      {"1900-02-29", "date", false},
      {"2000-02-29", "date", true},
      {"0000-01-01", "date", false},
      {"2024-13-01", "date", false},
      {"23:59:59", "time", true},
      {"24:00", "time", false},
      {"9:00", "time", false},
      {"2024-01-01T08:30", "datetime", true},
      {"2024-01-01 08:30", "datetime", false},
      {"2024-12", "month", true},
      {"2024-1", "month", false},
      {"+999", "year", true},
      {"0000", "year", false},
      {2.5, "duration", true},
      {"1e3", "duration", true},
      {" 1", "duration", false},
      {-1, "duration", false},
      {"2024-01-01", "week", false},
      {5, "date", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(field_values::temporal(c.value, c.format)), c.ok)
        << c.value.dump() << " " << c.format;
  }
  // One Field is reused and changed step by step, so each block below depends on the settings left
  // by the one before it.
  Field f;
  f.kind = "text";
  f.format = "email";
  EXPECT_TRUE(field_values::text(f, "a@b.cn"));
  EXPECT_EQ(field_values::text(f, "@b.cn").error(), "DATASET_TEXT_FORMAT_INVALID");
  EXPECT_EQ(field_values::text(f, "a@.cn").error(), "DATASET_TEXT_FORMAT_INVALID");
  f.format = "url";
  EXPECT_TRUE(field_values::text(f, "https://x"));
  EXPECT_EQ(field_values::text(f, "https://").error(), "DATASET_TEXT_FORMAT_INVALID");
  f.format = "phone";
  EXPECT_TRUE(field_values::text(f, "+86 (21) 1234-5678"));
  EXPECT_EQ(field_values::text(f, "12").error(), "DATASET_TEXT_FORMAT_INVALID");
  // The phone format is still set here, yet "a" and "b" pass: with tag-input the value must be an
  // array of distinct strings, and a plain string is refused.
  f.properties = Json{{"controlStyle", "tag-input"}};
  EXPECT_TRUE(field_values::text(f, Json::array({"a", "b"})));
  EXPECT_EQ(field_values::text(f, Json::array({"a", "a"})).error(), "DATASET_VALUE_INVALID");
  EXPECT_EQ(field_values::text(f, "a").error(), "DATASET_VALUE_INVALID");
}

TEST(TypedValues, TypesTheEngineKindsAndRefusesOthers) {
  State s;
  // The returned reference points into s.fields and lasts only until the next add, which may move
  // the vector. It is used at once, as for "ro" below.
  auto add = [&](const char* id, const char* kind, std::vector<Json> options = {}) -> Field& {
    Field f;
    f.id = id;
    f.object_id = "o";
    f.label = id;
    f.kind = kind;
    f.options = std::move(options);
    s.fields.push_back(f);
    return s.fields.back();
  };
  add("n", "number");
  add("b", "boolean");
  add("s", "select",
      {Json{{"label", "甲"}, {"value", "a"}}, Json{{"label", "乙"}, {"value", "b"}}});
  add("m", "multi-select",
      {Json{{"label", "甲"}, {"value", "a"}}, Json{{"label", "乙"}, {"value", "b"}}});
  add("ro", "text").read_only = true;
  add("r", "relation");
  add("loc", "location");
  add("odd", "lookup");
  auto typed =
      typed_values(s, "o", Json{{"n", " +1.5 "}, {"b", "TRUE"}, {"s", "乙"}, {"m", {"a", "乙"}}});
  ASSERT_TRUE(typed) << typed.error();
  // Each input was converted: " +1.5 " is trimmed and parsed to 1.5, "TRUE" becomes true, and the
  // label "乙" is replaced by its option value "b", also inside the multi-select list.
  EXPECT_EQ(*typed, (Json{{"n", 1.5}, {"b", true}, {"s", "b"}, {"m", {"a", "b"}}}));
  // Integers are widened to double, so 3 comes back as 3.0 and stored numbers have one JSON type.
  EXPECT_TRUE(typed_values(s, "o", Json{{"n", 3}}).value()["n"].is_number_float());
  // An empty string clears a number field just as null does; it is not a parse error.
  EXPECT_TRUE(typed_values(s, "o", Json{{"n", ""}, {"s", nullptr}}).value()["n"].is_null());
  struct Case {
    Json values;
    const char* error;
  };
  // "1e999" is well formed but overflows a double. The list ["a", "甲"] names one option twice,
  // once by value and once by label, so the duplicate shows up only after labels are resolved.
  const Case cases[] = {
      {Json::array(), "DATASET_VALUES_INVALID"},
      {Json{{"zz", 1}}, "DATASET_FIELD_UNKNOWN"},
      {Json{{"ro", "x"}}, "DATASET_FIELD_READ_ONLY"},
      {Json{{"r", "x"}}, "DATASET_RELATION_OPERATION_REQUIRED"},
      {Json{{"n", "1e999"}}, "DATASET_NUMBER_INVALID"},
      {Json{{"n", "abc"}}, "DATASET_NUMBER_INVALID"},
      {Json{{"b", "yes"}}, "DATASET_BOOLEAN_INVALID"},
      {Json{{"s", "丙"}}, "DATASET_SELECT_INVALID"},
      {Json{{"m", "a"}}, "DATASET_MULTI_SELECT_INVALID"},
      {Json{{"m", {"a", "甲"}}}, "DATASET_MULTI_SELECT_DUPLICATE"},
      {Json{{"loc", Json::object()}}, "DATASET_VALUE_INVALID"},
      {Json{{"odd", "x"}}, "DATASET_FIELD_KIND_UNSUPPORTED"},
  };
  for (const Case& c : cases) {
    auto got = typed_values(s, "o", c.values);
    ASSERT_FALSE(got) << c.values.dump();
    EXPECT_EQ(got.error(), c.error) << c.values.dump();
  }
  // The field "n" exists, but under object "o"; lookup is limited to the object passed in.
  EXPECT_EQ(typed_values(s, "other", Json{{"n", 1}}).error(), "DATASET_FIELD_UNKNOWN");
}

}  // namespace
}  // namespace ostrel::dataset
