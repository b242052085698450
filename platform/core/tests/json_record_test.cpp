/*
 * Pins down how JSON values are decoded into C++ structs, above all the exact text of the first
 * error reported. The usual path is to parse the text, build a record reader over the value with a
 * shape, declare the fields in a chain of required, optional and defaulted calls, and let finish
 * give the verdict. The order of declaration matters: it fixes the positions in the array form and
 * the order of names in messages. The shape's options decide which problem is reported first and
 * how much of a bad value is shown. Tagged enums add a step in front, where the tag is read to
 * choose which fields to declare.
 */
#include "platform/core/json_record.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

// The record most object and array cases decode into. An optional field may be null or left out of
// an object, while sheet has to be an integer from 0 to 4294967295.
struct Save {
  std::string session;
  std::string operation;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<std::string> version;
  std::uint32_t sheet = 0;
};

Result<Save> decode_save(const Json& v, UnknownFields unknown = UnknownFields::refuse) {
  Save s;
  RecordReader r(v, {.expecting = "struct Save", .unknown_fields = unknown, .array_form = true});
  // This order gives the array form its positions: session is element 0, operation 1, bytes 2,
  // version 3 and sheet 4. Moving a call changes which arrays are accepted and the field list in
  // the unknown field message.
  r.required("session", s.session)
      .required("operation", s.operation)
      .optional("bytes", s.bytes)
      .optional("version", s.version)
      .required("sheet", s.sheet);
  // A failed finish returns its error from here, so a partly filled Save never reaches the caller.
  OSTREL_TRY_VOID(r.finish());
  return s;
}

// Parse errors and decode errors come back through the same string. That is why a duplicate field,
// which the parser refuses, can stand in the same table as errors found by the record reader.
std::string save_error(const char* text) {
  auto v = parse_record_json_sorted(text);
  if (!v) return v.error();
  auto s = decode_save(*v);
  return s ? "ok" : s.error();
}

TEST(JsonRecord, ObjectFormMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // "invalid type" means the wrong kind of value, "invalid value" the right kind out of range. For
  // sheet, 1.0 and 1e2 are whole numbers but are written as floating point, so they fail by type.
  // -1 and 4294967296 are integers outside u32, so they fail by value, and 4294967295 is the last
  // one accepted.
  const Case cases[] = {
      {R"({"session":"s","operation":"o","sheet":4294967295})", "ok"},
      {R"({"session":"s","operation":"o","sheet":1,"bytes":null,"version":null})", "ok"},
      {R"({"operation":"o","sheet":1})", "missing field `session`"},
      // The first missing field in declaration order, not in key order.
      {R"({"sheet":1})", "missing field `session`"},
      {R"({"session":"s","operation":"o"})", "missing field `sheet`"},
      {R"({"session":"s","operation":"o","sheet":1,"Session":"x"})",
       "unknown field `Session`, expected one of `session`, `operation`, `bytes`, `version`, "
       "`sheet`"},
      {R"({"session":"s","session":"t","operation":"o","sheet":1})", "duplicate field `session`"},
      {R"({"session":7,"operation":"o","sheet":1})", "invalid type: integer, expected a string"},
      {R"({"session":null,"operation":"o","sheet":1})", "invalid type: null, expected a string"},
      {R"({"session":"s","operation":"o","sheet":1.0})",
       "invalid type: floating point, expected u32"},
      {R"({"session":"s","operation":"o","sheet":1e2})",
       "invalid type: floating point, expected u32"},
      {R"({"session":"s","operation":"o","sheet":-1})", "invalid value: integer, expected u32"},
      {R"({"session":"s","operation":"o","sheet":4294967296})",
       "invalid value: integer, expected u32"},
      {R"({"session":"s","operation":"o","sheet":"1"})", "invalid type: string, expected u32"},
      {R"({"session":"s","operation":"o","sheet":1,"bytes":"AAEC"})",
       "invalid type: string, expected a sequence"},
      {R"({"session":"s","operation":"o","sheet":1,"bytes":[1,256]})",
       "invalid value: integer, expected u8"},
      {R"({"session":"s","operation":"o","sheet":1,"bytes":[-1]})",
       "invalid value: integer, expected u8"},
      {R"({"session":"s","operation":"o","sheet":1,"bytes":[1.5]})",
       "invalid type: floating point, expected u8"},
      // A bad value wins over a missing field; keys are examined in byte order,
      // so "bytes" fails before "session".
      {R"({"session":1,"bytes":{}})", "invalid type: map, expected a sequence"},
      // An unknown key that sorts before a bad value is reported first.
      {R"({"aaa":1,"session":1,"operation":"o","sheet":1})",
       "unknown field `aaa`, expected one of `session`, `operation`, `bytes`, `version`, `sheet`"},
      {R"("text")", "invalid type: string, expected struct Save"},
      {"null", "invalid type: null, expected struct Save"},
      {"true", "invalid type: boolean, expected struct Save"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, ArrayFormMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Elements are read from the front before a short array is noticed: ["s",2] fails on element 1,
  // not on its length of 2. An array that is too short names the record and its full field count,
  // here 5, while the default wording for one that is too long only asks for fewer elements.
  const Case cases[] = {
      {R"(["s","o",[1,2],null,3])", "ok"},
      {R"(["s","o",null,null,3])", "ok"},
      // Optional fields must still be present in the positional form.
      {R"(["s","o",null,null])", "invalid length 4, expected struct Save with 5 elements"},
      {R"([])", "invalid length 0, expected struct Save with 5 elements"},
      {R"(["s","o",null,null,3,4])", "invalid length 6, expected fewer elements in array"},
      // An element error before the end of a short array comes first.
      {R"(["s",2])", "invalid type: integer, expected a string"},
      {R"(["s","o",null,null,-3])", "invalid value: integer, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_error(c.text), c.message) << c.text;

  // 0 and 255 are the two ends of the u8 range, so both have to come through as bytes unchanged.
  auto v = parse_record_json_sorted(R"(["s","o",[0,255],"v1",9])");
  ASSERT_TRUE(v.has_value());
  auto s = decode_save(*v);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->session, "s");
  EXPECT_EQ(s->bytes, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(s->version, "v1");
  EXPECT_EQ(s->sheet, 9u);
}

TEST(JsonRecord, ArrayFormRefusedUnlessAsked) {
  Json v = Json::array({"a"});
  std::string name;
  // The shape leaves array_form at its default, so the array is refused for its kind, although its
  // one string element would fit the one declared field.
  RecordReader r(v, {.expecting = "struct One"});
  r.required("name", name);
  EXPECT_EQ(r.finish().error(), "invalid type: sequence, expected struct One");
}

TEST(JsonRecord, UnknownFieldListForms) {
  struct Case {
    std::vector<std::string_view> names;
    const char* message;
  };
  // The wording depends on how many fields were declared: none, one, two joined by "or", or a
  // comma-separated list from three upwards.
  const Case cases[] = {
      {{}, "unknown field `x`, there are no fields"},
      {{"style"}, "unknown field `x`, expected `style`"},
      {{"color", "style"}, "unknown field `x`, expected `color` or `style`"},
      {{"bold", "italic", "strike"},
       "unknown field `x`, expected one of `bold`, `italic`, `strike`"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(R"({"x":1})");
    RecordReader r(v, {.expecting = "struct R"});
    std::optional<Json> sink;
    // One sink can stand for all the names because the object holds only "x", which matches none
    // of them. Optional fields are used so that their absence raises no missing field error ahead
    // of the unknown one.
    for (auto name : c.names) r.optional(name, sink);
    EXPECT_EQ(r.finish().error(), c.message);
  }
}

TEST(JsonRecord, UnknownFieldsMayBeIgnored) {
  auto v = parse_record_json_sorted(R"({"session":"s","operation":"o","sheet":1,"note":{"a":1}})");
  ASSERT_TRUE(v.has_value());
  // The same value is decoded twice, so the outcome can differ only through the option. The
  // unknown member holds an object, which shows that ignoring covers nested values as well as
  // scalars.
  EXPECT_TRUE(decode_save(*v, UnknownFields::ignore).has_value());
  EXPECT_FALSE(decode_save(*v, UnknownFields::refuse).has_value());
}

// The two error orders side by side on one record: the member order (the
// default) and the declaration order, with the array form's length first and
// the length message naming the record either way.
TEST(JsonRecord, MemberOrderAndDeclarationOrder) {
  struct Create {
    std::string recent_id;
    std::string rel_path;
    bool exclusive = false;
    std::optional<std::string> revision;
  };
  // Decodes one text under a given error order and returns "ok" or the message. The decoded struct
  // is dropped, since only the choice of the first error is under test.
  const auto error_in = [](const char* text, ErrorOrder order, UnknownFields unknown) {
    auto v = parse_record_json_sorted(text);
    if (!v) return v.error();
    Create c;
    // with_elements makes an array that is too long name the record and its field count, in place
    // of the default "expected fewer elements in array".
    RecordReader r(*v, {.expecting = "struct Create",
                        .unknown_fields = unknown,
                        .array_form = true,
                        .too_long = TooLong::with_elements,
                        .order = order});
    r.required("recentId", c.recent_id)
        .required("relPath", c.rel_path)
        .required("exclusive", c.exclusive)
        .optional("revision", c.revision);
    auto done = r.finish();
    return done ? std::string("ok") : done.error();
  };
  struct Case {
    const char* text;
    UnknownFields unknown;
    const char* by_members;
    const char* by_declaration;
  };
  constexpr auto refuse = UnknownFields::refuse;
  constexpr auto ignore = UnknownFields::ignore;
  // Take {"exclusive":"no","recentId":"r"}. By members, "exclusive" sorts first and its string
  // value fails at once. By declaration, recentId is read, then relPath is found missing, and
  // exclusive is never reached. For arrays, ["r",1] fails on element 1 by members, but on its
  // length of 2 by declaration.
  const Case cases[] = {
      {R"({"recentId":"r","relPath":"p","exclusive":true})", refuse, "ok", "ok"},
      {R"(["r","p",true,null])", refuse, "ok", "ok"},
      // A bad member before a missing field, in key order or in declaration order.
      {R"({"exclusive":"no","recentId":"r"})", refuse, "invalid type: string, expected a boolean",
       "missing field `relPath`"},
      {R"({"exclusive":1})", refuse, "invalid type: integer, expected a boolean",
       "missing field `recentId`"},
      {R"({"recentId":"r","relPath":5})", refuse, "invalid type: integer, expected a string",
       "invalid type: integer, expected a string"},
      {R"({"exclusive":true,"recentId":"r","relPath":"p","revision":1})", refuse,
       "invalid type: integer, expected a string", "invalid type: integer, expected a string"},
      // Unknown members: where they stand, or after every field.
      {R"({"aaa":1,"recentId":"r"})", refuse,
       "unknown field `aaa`, expected one of `recentId`, `relPath`, `exclusive`, `revision`",
       "missing field `relPath`"},
      {R"({"aaa":1,"recentId":"r","relPath":"p","exclusive":true})", refuse,
       "unknown field `aaa`, expected one of `recentId`, `relPath`, `exclusive`, `revision`",
       "unknown field `aaa`, expected one of `recentId`, `relPath`, `exclusive`, `revision`"},
      {R"({"aaa":1,"recentId":"r","relPath":"p","exclusive":"x"})", ignore,
       "invalid type: string, expected a boolean", "invalid type: string, expected a boolean"},
      // The array form: a bad element before the length, or the length first.
      {R"(["r",1])", refuse, "invalid type: integer, expected a string",
       "invalid length 2, expected struct Create with 4 elements"},
      {R"(["r","p"])", refuse, "invalid length 2, expected struct Create with 4 elements",
       "invalid length 2, expected struct Create with 4 elements"},
      {R"(["r","p",true,null,5])", refuse,
       "invalid length 5, expected struct Create with 4 elements",
       "invalid length 5, expected struct Create with 4 elements"},
      {R"(["r","p","x",null,5])", refuse, "invalid type: string, expected a boolean",
       "invalid length 5, expected struct Create with 4 elements"},
      // Duplicate members never reach either order: the parse refuses them.
      {R"({"recentId":"r","recentId":"s","relPath":"p","exclusive":true})", refuse,
       "duplicate field `recentId`", "duplicate field `recentId`"},
      {R"(1.5)", refuse, "invalid type: floating point, expected struct Create",
       "invalid type: floating point, expected struct Create"},
  };
  // Each row runs under both orders, so a change that merges the two shows up as a mismatch in one
  // column even when the other still passes.
  for (const auto& c : cases) {
    EXPECT_EQ(error_in(c.text, ErrorOrder::members, c.unknown), c.by_members) << c.text;
    EXPECT_EQ(error_in(c.text, ErrorOrder::declaration, c.unknown), c.by_declaration) << c.text;
  }
}

TEST(JsonRecord, IpcKindWords) {
  struct Case {
    const char* text;
    const char* kinds_only;
    const char* ipc_kinds;
  };
  // The two vocabularies differ in three rows only: floating point, arrays and objects. Both -3
  // and 3 are plain "integer", so the sign a number is stored with does not show in a message.
  const Case cases[] = {
      {"null", "null", "null"},
      {"true", "boolean", "boolean"},
      {"-3", "integer", "integer"},
      {"3", "integer", "integer"},
      {"1.5", "floating point", "floating-point number"},
      {R"("s")", "string", "string"},
      {"[1]", "sequence", "array"},
      {R"({"a":1})", "map", "object"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.text);
    EXPECT_EQ(describe_value(v), c.kinds_only) << c.text;
    EXPECT_EQ(describe_value(v, ValueEcho::ipc_kinds), c.ipc_kinds) << c.text;
  }
  // The words reach the field messages and the record's own.
  auto v = parse_record_json_sorted(R"({"name":[1]})");
  ASSERT_TRUE(v.has_value());
  std::string name;
  RecordReader r(*v, {.expecting = "struct R", .echo = ValueEcho::ipc_kinds});
  r.required("name", name);
  EXPECT_EQ(r.finish().error(), "invalid type: array, expected a string");
  // The record's own value is a number here, so finish refuses it by kind and the declared name
  // field plays no part in the message.
  Json number = 2.5;
  RecordReader top(number, {.expecting = "struct R", .echo = ValueEcho::ipc_kinds});
  top.required("name", name);
  EXPECT_EQ(top.finish().error(), "invalid type: floating-point number, expected struct R");
}

TEST(JsonRecord, DocumentOrderDecidesTheFirstProblemForOrderedValues) {
  // Same members; byte order examines "operation" first, document order "sheet".
  const char* text = R"({"sheet":"x","operation":5,"session":"s"})";
  auto sorted = parse_record_json_sorted(text);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(decode_save(*sorted).error(), "invalid type: integer, expected a string");

  auto ordered = parse_record_json(text);
  ASSERT_TRUE(ordered.has_value());
  Save s;
  // The fields are declared as session, operation, sheet, so declaration order would have stopped
  // at operation with "expected a string". Getting "expected u32" shows that the reader followed
  // the members as written, where sheet comes first.
  OrderedRecordReader r(*ordered, {.expecting = "struct Save"});
  r.required("session", s.session).required("operation", s.operation).required("sheet", s.sheet);
  EXPECT_EQ(r.finish().error(), "invalid type: string, expected u32");
}

TEST(JsonRecord, DefaultedFieldsMayBeLeftOffTheEnd) {
  struct Location {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t occurrence = 0;
  };
  auto decode = [](const char* text) -> Result<Location> {
    auto v = OSTREL_TRY(parse_record_json_sorted(text));
    Location l;
    // With a tag set, element 0 of the array form belongs to the tag and is left out of the
    // lengths. ["text","a.md"] therefore has length 1, and ["text","a.md",3,4,5] has length 4
    // against 3 declared fields.
    RecordReader r(v, {.expecting = "struct variant Location::Text",
                       .array_form = true,
                       .too_long = TooLong::elements_in_sequence,
                       .tag = "kind"});
    // A defaulted field may be missing from an object or from the end of an array, unlike an
    // optional one, whose place in an array must be filled. The shortest accepted body here is
    // path and offset, yet the message for a shorter one still counts all 3 fields.
    r.required("path", l.path).required("offset", l.offset).defaulted("occurrence", l.occurrence);
    OSTREL_TRY_VOID(r.finish());
    return l;
  };
  auto full = decode(R"(["text","a.md",18446744073709551615,2])");
  ASSERT_TRUE(full.has_value()) << full.error();
  // This is the largest u64. Passing through a signed integer or a double on the way would change
  // it.
  EXPECT_EQ(full->offset, 18446744073709551615u);
  EXPECT_EQ(full->occurrence, 2u);
  auto shortened = decode(R"(["text","a.md",3])");
  ASSERT_TRUE(shortened.has_value());
  EXPECT_EQ(shortened->occurrence, 0u);
  EXPECT_EQ(decode(R"(["text","a.md"])").error(),
            "invalid length 1, expected struct variant Location::Text with 3 elements");
  EXPECT_EQ(decode(R"(["text","a.md",3,4,5])").error(),
            "invalid length 4, expected 3 elements in sequence");
  // The tag member is no unknown field; occurrence may be absent.
  auto object = decode(R"({"offset":1,"kind":"text","path":"p"})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->occurrence, 0u);
  // A defaulted field present with a bad value still fails.
  EXPECT_EQ(decode(R"({"offset":1,"kind":"text","path":"p","occurrence":null})").error(),
            "invalid type: null, expected u64");
}

TEST(JsonRecord, SingleFieldSequenceText) {
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  // Element 0 is the tag, so the body has two elements for one field. The first of them, 1, fits
  // u8, which leaves the length as the only problem. With the tag alone, further down, the body
  // has length 0 and "element" stays singular for a count of one.
  Json v = Json::array({"t", 1, 2});
  std::uint8_t x = 0;
  RecordReader r(v, {.expecting = "struct variant E::One",
                     .array_form = true,
                     .too_long = TooLong::elements_in_sequence,
                     .tag = "op"});
  r.required("x", x);
  EXPECT_EQ(r.finish().error(), "invalid length 2, expected 1 element in sequence");
  Json empty_body = Json::array({"t"});
  RecordReader r2(empty_body,
                  {.expecting = "struct variant E::One", .array_form = true, .tag = "op"});
  r2.required("x", x);
  EXPECT_EQ(r2.finish().error(), "invalid length 0, expected struct variant E::One with 1 element");
}

TEST(JsonRecord, IntegerRanges) {
  struct Case {
    const char* text;
    bool u8_ok, u16_ok, u32_ok, u64_ok, i32_ok, i64_ok;
  };
  // The rows sit on both sides of each type's limits: 255 and 256 for u8, 2147483647 and
  // 2147483648 for i32. What counts is the value, not how it was stored, so -0 fits the unsigned
  // types. 1.0 and 3e0 fit no integer type because they are written as floating point, even though
  // their values are whole.
  const Case cases[] = {
      {"0", true, true, true, true, true, true},
      {"-0", true, true, true, true, true, true},
      {"255", true, true, true, true, true, true},
      {"256", false, true, true, true, true, true},
      {"65535", false, true, true, true, true, true},
      {"65536", false, false, true, true, true, true},
      {"2147483647", false, false, true, true, true, true},
      {"2147483648", false, false, true, true, false, true},
      {"4294967296", false, false, false, true, false, true},
      {"9223372036854775807", false, false, false, true, false, true},
      {"9223372036854775808", false, false, false, true, false, false},
      {"18446744073709551615", false, false, false, true, false, false},
      {"-1", false, false, false, false, true, true},
      {"-2147483648", false, false, false, false, true, true},
      {"-2147483649", false, false, false, false, false, true},
      {"-9223372036854775808", false, false, false, false, false, true},
      {"1.0", false, false, false, false, false, false},
      {"3e0", false, false, false, false, false, false},
      // Beyond u64 the number is read as floating point.
      {"18446744073709551616", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced without a check, so a text added to the table has to be
    // valid JSON.
    Json v = *parse_json(c.text);
    EXPECT_EQ(decode_value<std::uint8_t>(v).has_value(), c.u8_ok) << c.text;
    EXPECT_EQ(decode_value<std::uint16_t>(v).has_value(), c.u16_ok) << c.text;
    EXPECT_EQ(decode_value<std::uint32_t>(v).has_value(), c.u32_ok) << c.text;
    EXPECT_EQ(decode_value<std::uint64_t>(v).has_value(), c.u64_ok) << c.text;
    EXPECT_EQ(decode_value<std::int32_t>(v).has_value(), c.i32_ok) << c.text;
    EXPECT_EQ(decode_value<std::int64_t>(v).has_value(), c.i64_ok) << c.text;
    // A double takes any JSON number, including the integers and the row that is too large for
    // u64, so this holds for the whole table.
    EXPECT_TRUE(decode_value<double>(v).has_value()) << c.text;
  }
  EXPECT_EQ(*decode_value<std::int64_t>(*parse_json("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  // Where std::uint64_t is unsigned long, unsigned long long is a separate type of the same width.
  // It has to be decoded too, and is named u64 in messages as well.
  EXPECT_EQ(decode_value<unsigned long long>(Json(-1)).error(),
            "invalid value: integer, expected u64");
  // 40000 is above the i16 maximum of 32767. It is still an integer, so the message says invalid
  // value, not invalid type.
  EXPECT_EQ(decode_value<std::int16_t>(Json(40000)).error(),
            "invalid value: integer, expected i16");
  EXPECT_EQ(*decode_value<double>(*parse_json("15")), 15.0);
  EXPECT_EQ(decode_value<double>(Json("15")).error(), "invalid type: string, expected f64");
  EXPECT_EQ(decode_value<bool>(Json(1)).error(), "invalid type: integer, expected a boolean");
}

TEST(JsonRecord, ValuesAreNeverEchoedUnlessAsked) {
  const char* secret = "hunter2-secret";
  // Json sorts its keys, so "pin" is examined before "token". That makes 123456, an integer where
  // a string is expected, the first problem and the value to look for in the message.
  Json v = {{"token", secret}, {"pin", 123456}};
  std::uint64_t token = 0;
  std::string pin;
  RecordReader r(v, {.expecting = "struct Credential"});
  r.required("token", token).required("pin", pin);
  auto error = r.finish().error();
  EXPECT_EQ(error, "invalid type: integer, expected a string");
  EXPECT_EQ(error.find("123456"), std::string::npos);

  // Only token is declared this time, so pin has to be ignored as an unknown field or it would be
  // reported first. The scalars setting still leaves out the text of a string, and the message
  // names just its kind.
  RecordReader shown(v, {.expecting = "struct Credential",
                         .unknown_fields = UnknownFields::ignore,
                         .echo = ValueEcho::scalars});
  shown.required("token", token);
  EXPECT_EQ(shown.finish().error(), "invalid type: string, expected u64");

  struct Case {
    Json value;
    const char* kinds;
    const char* scalars;
  };
  // scalars shows booleans and numbers only. Strings, arrays and objects keep their bare kind, and
  // null reads the same either way. A whole floating point number keeps its fraction, as in 3.0,
  // so it cannot be mistaken for an integer.
  const Case cases[] = {
      {Json(nullptr), "null", "null"},
      {Json(true), "boolean", "boolean `true`"},
      {Json(-5), "integer", "integer `-5`"},
      {Json(std::uint64_t{18446744073709551615u}), "integer", "integer `18446744073709551615`"},
      {Json(3.0), "floating point", "floating point `3.0`"},
      {Json(0.5), "floating point", "floating point `0.5`"},
      {Json(secret), "string", "string"},
      {Json::array(), "sequence", "sequence"},
      {Json::object(), "map", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_value(c.value), c.kinds);
    EXPECT_EQ(describe_value(c.value, ValueEcho::scalars), c.scalars);
  }
  EXPECT_EQ(decode_value<std::uint8_t>(Json(256), ValueEcho::scalars).error(),
            "invalid value: integer `256`, expected u8");
}

TEST(JsonRecord, ParseRecordJsonNamesDuplicates) {
  // The repeat sits one level down, and no record has been declared yet: the parser itself finds
  // duplicates, at any depth shown here, and names only the key. The next check shows that the
  // repeated value stays out of the message.
  EXPECT_EQ(parse_record_json(R"({"a":{"kind":1,"kind":2}})").error(), "duplicate field `kind`");
  EXPECT_EQ(parse_record_json_sorted(R"({"b":1,"b":"secret"})").error(), "duplicate field `b`");
  // The text breaks off inside a string. The JSON library's own error text quotes the last token
  // it read, which would be this value, so the message returned here has to leave it out.
  auto bad = parse_record_json(R"({"token":"hunter2)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos);
  auto ordered = parse_record_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  // The ordered parse keeps members as written. A sorted object would begin with "a".
  EXPECT_EQ(ordered->begin().key(), "z");
}

// A tagged enum read with the helpers: tag first, then the variant's body.
struct Patch {
  // Position of the tag in kPatchVariants: 0 for set_value, 1 for insert_sheet. Only the first
  // fills ref and only the second fills copy_from, while sheet belongs to both.
  std::size_t variant = 0;
  std::uint32_t sheet = 0;
  std::string ref;
  std::optional<std::uint32_t> copy_from;
};

// The order is part of the decoding: decode_patch compares the position with 0 to recognise
// set_value. Swapping the names would read each variant with the other's fields.
constexpr std::string_view kPatchVariants[] = {"set_value", "insert_sheet"};

Result<Patch> decode_patch(const Json& v) {
  Patch p;
  // The tag has to come first because it decides which fields are declared below. It is looked up
  // by key in an object, so it may stand after the other members, and taken from element 0 of an
  // array.
  p.variant = OSTREL_TRY(read_variant_tag(
      v, {.key = "op", .expecting = "internally tagged enum Patch", .variants = kPatchVariants}));
  // Both variants share this shape and differ only in the name set before the reader is built.
  // Naming the tag again makes the reader pass over it: it is not counted in the array length.
  RecordShape shape{.unknown_fields = UnknownFields::ignore,
                    .array_form = true,
                    .too_long = TooLong::elements_in_sequence,
                    .tag = "op"};
  if (p.variant == 0) {
    shape.expecting = "struct variant Patch::SetValue";
    RecordReader r(v, shape);
    r.required("sheet", p.sheet).required("ref", p.ref);
    OSTREL_TRY_VOID(r.finish());
  } else {
    shape.expecting = "struct variant Patch::InsertSheet";
    RecordReader r(v, shape);
    r.required("sheet", p.sheet).optional("copyFrom", p.copy_from);
    OSTREL_TRY_VOID(r.finish());
  }
  return p;
}

TEST(JsonRecord, TaggedEnums) {
  struct Case {
    const char* text;
    const char* message;
  };
  // ["insert_sheet",1] is refused although copyFrom is optional, because an array must hold a
  // place for it. The tag is left out of the count, which gives length 1 against 2. An empty array
  // has no tag at all, so it reports the missing op before any length is considered.
  const Case cases[] = {
      {R"({"op":"set_value","sheet":0,"ref":"B2","comment":"x"})", "ok"},
      {R"({"ref":"B2","sheet":0,"op":"set_value"})", "ok"},
      {R"(["set_value",0,"B2"])", "ok"},
      {R"({"op":"insert_sheet","sheet":1})", "ok"},
      {R"(["insert_sheet",1,null])", "ok"},
      {R"(["insert_sheet",1])",
       "invalid length 1, expected struct variant Patch::InsertSheet with 2 elements"},
      {R"(["set_value",0,"B2","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"sheet":0})", "missing field `op`"},
      {R"([])", "missing field `op`"},
      {R"({"op":5})", "invalid type: integer, expected variant identifier"},
      {R"({"op":"SetValue"})",
       "unknown variant `SetValue`, expected `set_value` or `insert_sheet`"},
      {R"("set_value")", "invalid type: string, expected internally tagged enum Patch"},
      {R"({"op":"set_value","sheet":0})", "missing field `ref`"},
      {R"({"op":"insert_sheet","sheet":1,"copyFrom":-1})", "invalid value: integer, expected u32"},
  };
  for (const auto& c : cases) {
    auto v = parse_record_json_sorted(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto p = decode_patch(*v);
    EXPECT_EQ(p ? std::string("ok") : p.error(), c.message) << c.text;
  }
  // sequence_of turns a decoder for one value into a decoder for an array of them. Each element is
  // decoded separately, so the array form and the object form can be mixed in one list.
  auto list = sequence_of(decode_patch)(
      Json::parse(R"([["set_value",2,"A1"],{"op":"insert_sheet","sheet":3,"copyFrom":1}])"));
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ref, "A1");
  EXPECT_EQ((*list)[1].copy_from, 1u);
  EXPECT_EQ(sequence_of(decode_patch)(Json::object()).error(),
            "invalid type: map, expected a sequence");
  // One bad element fails the whole list, even after a good one. Its error is passed on unchanged,
  // with no index added.
  EXPECT_EQ(sequence_of(decode_patch)(Json::parse(R"([["set_value",2,"A1"],{"op":1}])")).error(),
            "invalid type: integer, expected variant identifier");
}

// An ordered value holding its members as given, repeats included (as a
// reader that keeps repeated members builds it).
OrderedJson with_repeats(std::initializer_list<std::pair<const char*, OrderedJson>> members) {
  OrderedJson v = OrderedJson::object();
  // The ordered object type refuses a key it already holds when members are added through its own
  // interface. Going through its underlying vector appends without that check, which is what lets
  // a key repeat. v was created as an object just above, so get_ptr does not return null.
  auto& kept = static_cast<OrderedJson::object_t::Container&>(*v.get_ptr<OrderedJson::object_t*>());
  for (const auto& [key, value] : members) kept.emplace_back(key, value);
  return v;
}

TEST(JsonRecord, QuotedValuesAndRepeatedFields) {
  struct Echo {
    const char* text;
    const char* quoted;
  };
  // quoted also shows strings, in quotes, with the quote mark and newline escaped but the accented
  // letter left as it is. Whole floating point numbers lose their fraction here: 1.0 becomes `1`,
  // whereas scalars would keep the ".0".
  const Echo echoes[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.0", "floating point `1`"},
      {"-1.25", "floating point `-1.25`"},
      {"1e20", "floating point `1e+20`"},
      {R"("a\"\u00e9\n")", "string \"a\\\"\u00e9\\n\""},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const auto& e : echoes) {
    EXPECT_EQ(describe_value(Json::parse(e.text), ValueEcho::quoted), e.quoted) << e.text;
    EXPECT_EQ(describe_value(OrderedJson::parse(e.text), ValueEcho::quoted), e.quoted) << e.text;
  }

  // A declared field given twice is refused where it repeats; undeclared
  // members may repeat; without the option the first one is read.
  struct Case {
    OrderedJson value;
    ErrorOrder order;
    const char* refused;    // with the option; "ok: {a}" when read
    const char* unchecked;  // without it
  };
  // Follow b "q", a "x", a "y" through both orders. By members, b comes first and fails as a
  // string, so the repeat of a is never reached. By declaration, a is looked at first: its repeat
  // is refused with the option, and without it "x" is read and b then fails. A bad first value,
  // such as a 5, is reported before the repeat in both orders.
  const Case cases[] = {
      {with_repeats({{"a", "x"}, {"a", "y"}, {"b", 1}}), ErrorOrder::members, "duplicate field `a`",
       "ok: x"},
      {with_repeats({{"a", 5}, {"a", "y"}, {"b", 1}}), ErrorOrder::members,
       "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {with_repeats({{"b", "q"}, {"a", "x"}, {"a", "y"}}), ErrorOrder::members,
       "invalid type: string \"q\", expected u32", "invalid type: string \"q\", expected u32"},
      {with_repeats({{"a", "x"}, {"b", 1}, {"a", "y"}}), ErrorOrder::members, "duplicate field `a`",
       "ok: x"},
      {with_repeats({{"a", "x"}, {"z", 1}, {"z", 2}, {"b", 1}}), ErrorOrder::members, "ok: x",
       "ok: x"},
      {with_repeats({{"b", "q"}, {"a", "x"}, {"a", "y"}}), ErrorOrder::declaration,
       "duplicate field `a`", "invalid type: string \"q\", expected u32"},
      {with_repeats({{"b", 1}, {"a", 5}, {"a", "y"}}), ErrorOrder::declaration,
       "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    for (auto duplicates : {DuplicateFields::refuse, DuplicateFields::unchecked}) {
      std::string a;
      std::uint32_t b = 0;
      OrderedRecordReader r(c.value, {.expecting = "struct R",
                                      .unknown_fields = UnknownFields::ignore,
                                      .echo = ValueEcho::quoted,
                                      .order = c.order,
                                      .duplicates = duplicates});
      // a is declared before b, which is what the rows using declaration order depend on.
      r.required("a", a).defaulted("b", b);
      auto done = r.finish();
      EXPECT_EQ(done ? "ok: " + a : done.error(),
                duplicates == DuplicateFields::refuse ? c.refused : c.unchecked)
          << c.value.dump();
    }
  }

  // A repeated tag is refused once the first one is read.
  constexpr std::string_view kinds[] = {"a", "b"};
  const TagShape refusing{"kind", "internally tagged enum K", kinds, DuplicateFields::refuse};
  // The fourth member is left at its default, which does not check for repeated tags.
  const TagShape unchecked{"kind", "internally tagged enum K", kinds};
  auto twice = with_repeats({{"kind", "b"}, {"x", 1}, {"kind", "a"}});
  EXPECT_EQ(read_variant_tag(twice, refusing).error(), "duplicate field `kind`");
  // The first tag decides: "b" is position 1 in kinds, while taking the last one, "a", would give
  // 0.
  EXPECT_EQ(read_variant_tag(twice, unchecked).value(), 1u);
  // The first tag's value is checked before the search for a repeat, so a bad value hides the
  // duplicate.
  auto bad_first = with_repeats({{"kind", 5}, {"kind", "a"}});
  EXPECT_EQ(read_variant_tag(bad_first, refusing, ValueEcho::quoted).error(),
            "invalid type: integer `5`, expected variant identifier");
  EXPECT_EQ(read_variant_tag(with_repeats({{"kind", "a"}}), refusing).value(), 0u);
}

TEST(JsonRecord, NestedRecordsAndMaps) {
  struct Side {
    std::string style;
  };
  auto decode_side = [](const Json& v) -> Result<Side> {
    Side s;
    RecordReader r(v, {.expecting = "struct Side", .array_form = true});
    r.required("style", s.style);
    OSTREL_TRY_VOID(r.finish());
    return s;
  };
  struct Borders {
    std::optional<Side> left;
    std::map<std::string, std::int64_t> counts;
  };
  auto decode_borders = [&](const char* text) -> Result<Borders> {
    Json v = Json::parse(text);
    Borders b;
    RecordReader r(v, {.expecting = "struct Borders"});
    // The third argument decodes the value inside the optional. Null is settled before that
    // decoder is called: decode_side would refuse it as not being a struct Side, yet {"left":null}
    // succeeds.
    r.optional("left", b.left, decode_side).defaulted("counts", b.counts);
    OSTREL_TRY_VOID(r.finish());
    return b;
  };
  EXPECT_TRUE(decode_borders(R"({"left":null})").has_value());
  auto ok = decode_borders(R"({"left":["thin"],"counts":{"a":-1}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->left->style, "thin");
  EXPECT_EQ(ok->counts.at("a"), -1);
  // Errors from the nested decoder come through as they are, with no mention of "left", so a
  // message alone does not tell which level it came from.
  EXPECT_EQ(decode_borders(R"({"left":{}})").error(), "missing field `style`");
  EXPECT_EQ(decode_borders(R"({"left":{"style":null}})").error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(decode_borders(R"({"left":"thin"})").error(),
            "invalid type: string, expected struct Side");
  EXPECT_EQ(decode_borders(R"({"counts":[]})").error(), "invalid type: sequence, expected a map");
  EXPECT_EQ(decode_borders(R"({"counts":{"a":1.5}})").error(),
            "invalid type: floating point, expected i64");
}

TEST(JsonRecord, RawValuesPassThrough) {
  auto v = parse_record_json(R"({"meta":{"z":1,"a":[true]},"name":"n"})");
  ASSERT_TRUE(v.has_value());
  Json meta;
  OrderedJson kept;
  std::string name;
  OrderedRecordReader r(*v, {.expecting = "struct Raw"});
  // A Json or OrderedJson target takes the member's value as it stands, with no shape of its own.
  // Copying into Json sorts the keys, which is why this result is compared with text whose members
  // are in a different order.
  r.required("meta", meta).required("name", name);
  ASSERT_TRUE(r.finish().has_value());
  EXPECT_EQ(meta, Json::parse(R"({"a":[true],"z":1})"));
  // This reader declares only meta, so name counts as unknown and has to be ignored. Comparing the
  // dumped text checks that z still stands before a in the ordered target.
  OrderedRecordReader r2(*v, {.expecting = "struct Raw", .unknown_fields = UnknownFields::ignore});
  r2.required("meta", kept);
  ASSERT_TRUE(r2.finish().has_value());
  EXPECT_EQ(kept.dump(), R"({"z":1,"a":[true]})");
}

TEST(JsonRecord, UnitVariantNames) {
  constexpr std::string_view phases[] = {"prepared", "committing", "completed"};
  // The result is the position in the list, so "committing" gives 1. An unknown name is quoted in
  // the message even though no echo was asked for, unlike the value of a field.
  EXPECT_EQ(*read_variant_name(Json("committing"), phases), 1u);
  EXPECT_EQ(read_variant_name(Json("done"), phases).error(),
            "unknown variant `done`, expected one of `prepared`, `committing`, `completed`");
  EXPECT_EQ(read_variant_name(Json(1), phases).error(),
            "invalid type: integer, expected variant identifier");
}

}  // namespace
}  // namespace ostrel::core
