/*
 * Pins down the JSON form of patch records: the exact refusal texts, the written layout and the
 * number format. Text goes through parse and deserialize_list, and from there either the error
 * comes back or serialize_list and compact_text write the records out again. Most tests are tables
 * of input and expected text compared character by character, so changing a message, a key or a
 * digit rule means changing the matching row. The remaining ones look at the values that were
 * read.
 */
#include "contexts/tabra/patch_records.hpp"

#include <gtest/gtest.h>

#include "platform/core/json_record.hpp"

namespace ostrel::tabra::xlsx {
namespace {

// Input that is not valid JSON records a failure and yields a default value, so the caller still
// runs and may report a second mismatch.
core::Json parse(std::string_view text) {
  auto v = core::parse_record_json_sorted(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(core::Json());
}

// Accepted input returns a marker that equals none of the expected messages, so a missing refusal
// shows up as a plain text difference.
std::string read_error(std::string_view text) {
  auto r = deserialize_list(parse(text));
  return r ? std::string("<ok>") : r.error();
}

// The prefix keeps an error from passing as output, since a written list starts with a bracket.
std::string round_trip(std::string_view text) {
  auto r = deserialize_list(parse(text));
  if (!r) return "error: " + r.error();
  return compact_text(serialize_list(*r));
}

TEST(CellPatchRecords, RefusalsCarryTheReaderMessages) {
  struct Case {
    const char* input;
    const char* message;
  };
  // A patch may be an object or an array led by its op. Array lengths leave out the op:
  // "set_value", 0, "A1" has two of three fields and reports length 2, and with two more values it
  // reports 4. Sheet numbers must be integers below 4294967296, so 1.0 is refused although it is
  // whole. In the last row two good patches come before a bad one, and the whole list is refused.
  const Case cases[] = {
      {R"(7)", "invalid type: integer `7`, expected a sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected internally tagged enum CellPatch"},
      {R"([{"sheet":0}])", "missing field `op`"},
      {R"([[]])", "missing field `op`"},
      {R"([{"op":3}])", "invalid type: integer `3`, expected variant identifier"},
      {R"([{"op":"SetValue"}])",
       "unknown variant `SetValue`, expected one of `set_row_height`, `set_column_width`, "
       "`set_cell_format`, "
       "`set_font`, `set_horizontal_align`, `clear_contents`, `insert_sheet`, `set_value`, "
       "`set_string`, "
       "`set_formula`, `set_style`, `set_type`"},
      {R"([{"op":"set_formula","sheet":0,"ref":"A1","formula":"1"}])", "missing field `cache`"},
      {R"([{"op":"set_row_height","sheet":0,"ref":"A1","heightPt":3}])",
       "missing field `customHeight`"},
      {R"([{"op":"set_value","sheet":1.0,"ref":"A1","value":1}])",
       "invalid type: floating point `1.0`, expected u32"},
      {R"([{"op":"set_value","sheet":-1,"ref":"A1","value":1}])",
       "invalid value: integer `-1`, expected u32"},
      {R"([{"op":"set_value","sheet":4294967296,"ref":"A1","value":1}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"op":"set_value","sheet":0,"ref":"A1","value":null}])",
       "data did not match any variant of untagged enum CellValue"},
      {R"([{"op":"set_value","sheet":0,"ref":"A1","value":[1]}])",
       "data did not match any variant of untagged enum CellValue"},
      {R"([["set_value",0,"A1"]])",
       "invalid length 2, expected struct variant CellPatch::SetValue with 3 elements"},
      {R"([["set_value",0,"A1",1,2]])", "invalid length 4, expected 3 elements in sequence"},
      {R"([{"op":"set_font","sheet":0,"ref":"A1","font":{"bold":true,"under":true}}])",
       "unknown field `under`, expected one of `bold`, `italic`, `strike`"},
      {R"([{"op":"set_font","sheet":0,"ref":"A1","font":[true,false]}])",
       "invalid length 2, expected struct FontPatch with 3 elements"},
      {R"([{"op":"set_font","sheet":0,"ref":"A1","font":"bold"}])",
       "invalid type: string \"bold\", expected struct FontPatch"},
      // Keys are met in byte order: customHeight before sheet.
      {R"([{"op":"set_row_height","sheet":"x","ref":"A1","heightPt":3,"customHeight":1}])",
       "invalid type: integer `1`, expected a boolean"},
      {R"([{"op":"clear_contents","sheet":0,"ref":"A1"},{"op":"clear_contents","sheet":0,"ref":"A2"},{"op":"nope"}])",
       "unknown variant `nope`, expected one of `set_row_height`, `set_column_width`, "
       "`set_cell_format`, "
       "`set_font`, `set_horizontal_align`, `clear_contents`, `insert_sheet`, `set_value`, "
       "`set_string`, "
       "`set_formula`, `set_style`, `set_type`"},
  };
  // A non-fatal check lets the remaining rows run after a mismatch, and the input printed with it
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

// Different spellings of one patch must be written the same way, so that records can be compared
// as text.
TEST(CellPatchRecords, WrittenFormIsFixedDownToKeysAndNumbers) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Keys come out in byte order and optional fields left out of the input are written as null, so
  // a missing copyFrom and a null one give the same text. An unknown key beside op is dropped,
  // unlike one inside font. The number 3 becomes 3.0 but the string "7" stays a string, and sheet
  // 4294967295 is the largest that fits. The control character stays escaped while the accented
  // letter is written as itself.
  const Case cases[] = {
      {R"([{"op":"set_value","sheet":0,"ref":"B2","value":3,"comment":"dropped"}])",
       R"([{"op":"set_value","ref":"B2","sheet":0,"value":3.0}])"},
      {R"([{"op":"set_value","sheet":0,"ref":"B2","value":"7"}])",
       R"([{"op":"set_value","ref":"B2","sheet":0,"value":"7"}])"},
      {R"([["set_value",0,"B2",true]])",
       R"([{"op":"set_value","ref":"B2","sheet":0,"value":true}])"},
      {R"([{"op":"set_row_height","sheet":0,"ref":"A1","heightPt":15,"customHeight":true}])",
       R"([{"customHeight":true,"heightPt":15.0,"op":"set_row_height","ref":"A1","sheet":0}])"},
      {R"([{"op":"insert_sheet","sheet":1,"name":"N"},{"op":"insert_sheet","sheet":1,"name":"N","copyFrom":null}])",
       R"([{"copyFrom":null,"name":"N","op":"insert_sheet","sheet":1},{"copyFrom":null,"name":"N","op":"insert_sheet","sheet":1}])"},
      {R"([{"op":"set_font","sheet":0,"ref":"A1","font":{}}])",
       R"([{"font":{"bold":null,"italic":null,"strike":null},"op":"set_font","ref":"A1","sheet":0}])"},
      {R"([{"op":"set_style","sheet":4294967295,"ref":"A1","styleIndex":2}])",
       R"([{"op":"set_style","ref":"A1","sheet":4294967295,"styleIndex":2}])"},
      {R"([{"op":"set_string","sheet":0,"ref":"A1","text":"a\"b\\\u0001\t\u00e9"}])",
       R"([{"op":"set_string","ref":"A1","sheet":0,"text":"a\"b\\\u0001\té"}])"},
      {R"([{"op":"set_cell_format","sheet":0,"ref":"A1","format":{}}])",
       R"([{"format":{"alignment":null,"borders":null,"fill":null,"font":null,"numberFormat":null},"op":"set_cell_format","ref":"A1","sheet":0}])"},
      {R"([{"op":"set_cell_format","sheet":0,"ref":"A1","format":{"font":{"size":11},"fill":["ff0000",null,null]}}])",
       R"([{"format":{"alignment":null,"borders":null,"fill":{"auto":null,"rgb":"ff0000","theme":null},"font":{"bold":null,"color":null,"italic":null,"name":null,"size":11.0,"strike":null,"underline":null},"numberFormat":null},"op":"set_cell_format","ref":"A1","sheet":0}])"},
      {R"([{"op":"set_cell_format","sheet":0,"ref":"A1","format":{"borders":{"diagonalUp":true,"top":{"style":"thin"}}}}])",
       R"([{"format":{"alignment":null,"borders":{"bottom":null,"diagonal":null,"diagonalDown":null,"diagonalUp":true,"left":null,"right":null,"top":{"color":null,"style":"thin"}},"fill":null,"font":null,"numberFormat":null},"op":"set_cell_format","ref":"A1","sheet":0}])"},
      {R"([])", R"([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.written) << c.input;
}

TEST(CellPatchRecords, DoublesUseShortestDigitsWithTheFixedLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep a ".0" to show that they are doubles. The rows place the change to exponent
  // form between 1e15 and 1e16 for large values, and somewhere between 0.00001 and 2.5e-7 for
  // small ones. A positive exponent carries its plus sign, and 0.1 must not grow extra digits.
  const Case cases[] = {{15, "15.0"},
                        {0.5, "0.5"},
                        {0, "0.0"},
                        {0.00001, "0.00001"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e+16"},
                        {2.5e-7, "2.5e-7"},
                        {1.5e300, "1.5e+300"},
                        {-3.25, "-3.25"},
                        {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text);
}

TEST(CellFormatRecords, RefusalsCarryTheReaderMessages) {
  struct Case {
    const char* format;
    const char* message;
  };
  // A border edge needs a style that is not null, while a null color alone leads only to the
  // complaint about the missing style. Theme must fit 0 to 255 and textRotation 0 to 65535, so 256
  // and 65536 are each one too many. A color given as an array needs exactly three elements, and
  // nulls count: four entries ending in null report length 4.
  const Case cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct CellFormatPatch"},
      {R"({"font":"Arial"})", "invalid type: string \"Arial\", expected struct FormatFont"},
      {R"({"alignment":{"text_rotation":3}})",
       "unknown field `text_rotation`, expected one of `horizontal`, `vertical`, `wrapText`, "
       "`textRotation`"},
      {R"({"borders":{"top":{"color":null}}})", "missing field `style`"},
      {R"({"borders":{"top":{"style":null}}})", "invalid type: null, expected a string"},
      {R"({"borders":{"top":{"style":"thin","width":1}}})",
       "unknown field `width`, expected `style` or `color`"},
      {R"({"fill":{"theme":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"fill":{"theme":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"fill":{"theme":3.0}})", "invalid type: floating point `3.0`, expected u8"},
      {R"({"alignment":{"textRotation":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"fill":["ff0000",1]})", "invalid length 2, expected struct FormatColor with 3 elements"},
      {R"({"fill":["ff0000",1,true,null]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"font":{"bold":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"font":{"size":"11"}})", "invalid type: string \"11\", expected f64"},
      {R"({"numberFormat":0})", "invalid type: integer `0`, expected a string"},
  };
  for (const auto& c : cases) {
    // Each format is wrapped in an otherwise valid patch, so the message can come only from the
    // format itself.
    auto text =
        std::string(R"([{"op":"set_cell_format","sheet":0,"ref":"A1","format":)") + c.format + "}]";
    EXPECT_EQ(read_error(text), c.message) << c.format;
  }
  // A repeated key is refused while the JSON is being read, before a record exists. The parse
  // helper would count that as a test failure, so the reader is called directly.
  auto dup = core::parse_record_json_sorted(R"({"fill":null,"fill":null})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `fill`");
}

// The accepting side of the limits tested above: 255 and 65535 are the largest values that fit.
TEST(CellFormatRecords, BoundaryValuesAreRead) {
  auto r = deserialize(parse(
      R"({"op":"set_cell_format","sheet":0,"ref":"A1","format":{"fill":{"theme":255},"alignment":{"textRotation":65535}}})"));
  // A fatal check, because the lines below use the record and must not run without one.
  ASSERT_TRUE(r) << r.error();
  // The reference points into the result, which has to stay alive. Asking for another record type
  // than the one read would throw.
  const auto& f = std::get<SetCellFormat>(*r).format;
  EXPECT_EQ(f.fill->theme, 255);
  EXPECT_EQ(f.alignment->text_rotation, 65535);
  EXPECT_FALSE(f.font.has_value());
}

// The result has two layers: the outer says whether reading succeeded, the inner whether there was
// a list. Null is a success without a list, not an error.
TEST(CellPatchRecords, OptionalListReadsNullAsNone) {
  auto none = deserialize_optional_list(core::Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = deserialize_optional_list(parse(R"([{"op":"clear_contents","sheet":2,"ref":"C3"}])"));
  // Both layers are checked before both are dereferenced below.
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ(std::get<ClearContents>((**some)[0]), (ClearContents{2, "C3"}));
}

}  // namespace
}  // namespace ostrel::tabra::xlsx
