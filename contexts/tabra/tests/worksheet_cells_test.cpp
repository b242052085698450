/*
 * Checks the pieces of cell editing one by one: reading references, writing numbers, finding a
 * cell in row text, dropping a namespace prefix, rendering a cell and locating a worksheet part.
 * The cell search returns start and end offsets, which the content and rendering calls take
 * together with the same text. Rendering works on strings alone and refuses patches that need the
 * package, while the last two tests pass in the parts.
 */
#include "contexts/tabra/worksheet_cells.hpp"

#include <gtest/gtest.h>

#include "contexts/tabra/tests/package_fixtures.hpp"

namespace ostrel::tabra::xlsx {
namespace {

TEST(WorksheetCells, ReferencesReadAndStrictlyChecked) {
  auto b7 = parse_ref("B7");
  ASSERT_TRUE(b7);
  // Both numbers count from zero, so column B is 1 and row 7 is 6.
  EXPECT_EQ(b7->column, 1u);
  EXPECT_EQ(b7->row, 6u);
  // The loose reader takes lower case and a plus before the row. The single letters fill 0 to 25,
  // so aa is 26.
  EXPECT_EQ(parse_ref("aa+3")->column, 26u);
  for (const char* bad : {"", "7", "A", "$A$1", "A1:B2", "A-1", "A1x"})
    EXPECT_FALSE(parse_ref(bad)) << bad;
  // The strict check also refuses forms the loose reader lets through, such as lower case, and
  // anything past XFD or row 1048576. A01 fails for its leading zero.
  for (const char* bad : {"a1", "$A$1", "A01", "A0", "AAAA1", "XFE1", "A1048577", "A 1"}) {
    EXPECT_FALSE(parse_strict_ref(bad)) << bad;
  }
  EXPECT_TRUE(parse_strict_ref("XFD1048576"));
}

TEST(WorksheetCells, NumbersAndCellSearch) {
  // Numbers are written as plain decimals without an exponent, so 2.5e-7 becomes 0.00000025. Whole
  // values get no decimal point, and negative zero loses its sign.
  EXPECT_EQ(number_text(42), "42");
  EXPECT_EQ(number_text(3.0), "3");
  EXPECT_EQ(number_text(-0.0), "0");
  EXPECT_EQ(number_text(0.5), "0.5");
  EXPECT_EQ(number_text(0.1), "0.1");
  EXPECT_EQ(number_text(1e15), "1000000000000000");
  EXPECT_EQ(number_text(1e20), "100000000000000000000");
  EXPECT_EQ(number_text(2.5e-7), "0.00000025");

  std::string text = R"(<row><c r="B2" s="3"/><c r="C2"><v>1</v></c><c s="1" r="D2"/></row>)";
  auto b2 = find_cell(text, "B2");
  ASSERT_TRUE(b2);
  // The end offset is one past the cell, so end minus start is its length.
  EXPECT_EQ(text.substr(b2->first, b2->second - b2->first), R"(<c r="B2" s="3"/>)");
  auto c2 = find_cell(text, "C2");
  EXPECT_EQ(cell_content(text, c2->first, c2->second), "<v>1</v>");
  EXPECT_EQ(cell_content(text, b2->first, b2->second), "");
  EXPECT_FALSE(find_cell(text, "D2"));  // the r attribute must come first
  // uniqueCount comes first and ends in the same letters apart from case, but the lookup must
  // return the value of count itself.
  EXPECT_EQ(attr_val(R"(<sst uniqueCount="3" count="5">)", "count"), "5");
  // A value without its closing quote counts as absent.
  EXPECT_EQ(attr_val(R"(<sst count="5)", "count"), std::nullopt);
}

TEST(WorksheetCells, PrefixRemovalOnlyForTheMainNamespace) {
  std::string prefixed =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData/></x:worksheet>)";
  // The namespace becomes the default, and the x declaration stays, so a prefixed name left
  // anywhere would still resolve.
  EXPECT_EQ(
      normalize_namespaced_xml(prefixed, "worksheet"),
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)");
  std::string other = R"(<x:worksheet xmlns:x="urn:other"><x:sheetData/></x:worksheet>)";
  EXPECT_EQ(normalize_namespaced_xml(other, "worksheet"), other);
  // The root already has a default namespace. Dropping the prefix would need a second one, so the
  // text is returned unchanged although x is bound to the Strict main namespace.
  std::string clash =
      R"(<x:worksheet xmlns="urn:d" xmlns:x="http://purl.oclc.org/ooxml/spreadsheetml/main"/>)";
  EXPECT_EQ(normalize_namespaced_xml(clash, "worksheet"), clash);
  std::string plain = R"(<worksheet xmlns="urn:d"/>)";
  EXPECT_EQ(normalize_namespaced_xml(plain, "worksheet"), plain);
}

TEST(WorksheetCells, RenderedCellsFollowTheirTemplates) {
  // entries holds the markup and texts the decoded string at the same index. With one entry
  // present, the next new string gets index 1.
  Sst table;
  table.entries = {"<si><t>a&amp;b</t></si>"};
  table.texts = {"a&b"};
  struct Case {
    CellPatch patch;
    const char* style;
    const char* type;
    const char* old_cell;
    bool with_table;
    const char* rendered;
  };
  // Style and type are passed as finished attribute text with a leading space. A string is written
  // inline when there is no table and as an index when there is. Changing a shared string to n
  // drops the old index, which would otherwise read as the number 0. Changing to inlineStr copies
  // the text from the table, but index 9 is not in it, so the old content stays.
  const Case cases[] = {
      {ClearContents{0, "B2"}, R"( s="3")", R"( t="s")", R"(<c r="B2" s="3" t="s"><v>0</v></c>)",
       true, R"(<c r="B2" s="3"></c>)"},
      {SetValue{0, "B2", CellValue(true)}, "", "", "", true, R"(<c r="B2" t="b"><v>1</v></c>)"},
      {SetString{0, "B2", "x<y"}, "", "", "", false,
       R"(<c r="B2" t="inlineStr"><is><t>x&lt;y</t></is></c>)"},
      {SetString{0, "B2", "new"}, "", "", "", true, R"(<c r="B2" t="s"><v>1</v></c>)"},
      {SetFormula{0, "B2", "=SUM(A1:A3)>1", ""}, "", "", "", true,
       R"(<c r="B2"><f>SUM(A1:A3)&gt;1</f><v></v></c>)"},
      {SetStyle{0, "C3", 4}, R"( s="1")", R"( t="s")", R"(<c r="C3" s="1" t="s"><v>0</v></c>)",
       true, R"(<c r="C3" s="4" t="s"><v>0</v></c>)"},
      {SetType{0, "B2", "n"}, R"( s="2")", "", R"(<c r="B2" s="2" t="s"><v>0</v></c>)", true,
       R"(<c r="B2" s="2"></c>)"},
      {SetType{0, "B2", "d"}, "", "", R"(<c r="B2"><v>1</v></c>)", true,
       R"(<c r="B2" t="d"><v>1</v></c>)"},
      {SetType{0, "B2", "inlineStr"}, "", "", R"(<c r="B2" t="s"><v>0</v></c>)", true,
       R"(<c r="B2" t="inlineStr"><is><t>a&amp;b</t></is></c>)"},
      {SetType{0, "B2", "inlineStr"}, "", "", R"(<c r="B2" t="s"><v>9</v></c>)", true,
       R"(<c r="B2" t="inlineStr"><v>9</v></c>)"},
  };
  for (const auto& c : cases) {
    // Rendering can add strings to the table, so a fresh copy keeps the expected indexes
    // independent of case order.
    Sst copy = table;
    std::string old(c.old_cell);
    auto r =
        render_cell(c.patch, c.style, c.type, old, 0, old.size(), c.with_table ? &copy : nullptr);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.rendered);
  }
  // These kinds touch styles or the workbook, which rendering is not given, so they fail with a
  // message and produce no cell.
  EXPECT_EQ(
      render_cell(SetHorizontalAlign{0, "A1", "left"}, "", "", "", 0, 0, nullptr).error().display(),
      "unsupported patch: alignment patch requires package context");
  EXPECT_EQ(render_cell(InsertSheet{0, "N", {}}, "", "", "", 0, 0, nullptr).error().display(),
            "unsupported patch: worksheet operation used as cell patch");
  EXPECT_EQ(render_cell(SetFont{0, "A1", {}}, "", "", "", 0, 0, nullptr).error().display(),
            "unsupported patch: format patch requires package context");
}

TEST(WorksheetCells, SheetLocationRefusesBadRegistries) {
  auto parts = testing::basic_parts("");
  EXPECT_EQ(worksheet_part(parts, 0).value(), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(worksheet_part(parts, 1).error().display(), "sheet index 1 is not a worksheet");
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  // Each edit is made in the relationships alone. Renaming rId1 leaves the sheet's id without a
  // match, which is an invalid relationship. The chartsheet entry can be resolved but has the
  // wrong type, so it gets the other message.
  const Case cases[] = {
      {"worksheets/sheet1.xml", "../sheet1.xml",
       "unsupported patch: invalid workbook relationship"},
      {"worksheets/sheet1.xml", "worksheets/a:b.xml",
       "unsupported patch: invalid workbook relationship"},
      {"Id=\"rId1\"", "Id=\"rId9\"", "unsupported patch: invalid workbook relationship"},
      {"relationships/worksheet", "relationships/chartsheet", "sheet index 0 is not a worksheet"},
      {"Target=\"worksheets/sheet1.xml\"",
       "Target=\"worksheets/sheet1.xml\" TargetMode=\"External\"",
       "unsupported patch: invalid workbook relationship"},
  };
  for (const auto& c : cases) {
    auto changed = parts;
    auto& rels = changed[3].bytes;
    rels.replace(rels.find(c.from), std::string(c.from).size(), c.to);
    EXPECT_EQ(worksheet_part(changed, 0).error().display(), c.message) << c.to;
  }
  auto doctype = parts;
  // Whatever stood before the root is replaced by a DOCTYPE, and that by itself is enough for a
  // refusal.
  doctype[2].bytes = "<!DOCTYPE x>" + doctype[2].bytes.substr(doctype[2].bytes.find("<workbook"));
  EXPECT_EQ(worksheet_part(doctype, 0).error().display(),
            "unsupported patch: invalid workbook relationship");
  Parts none;
  EXPECT_EQ(worksheet_part(none, 0).error().display(), "missing zip entry: xl/workbook.xml");
}

TEST(WorksheetCells, SharedFormulaCellsAreRefused) {
  // A1 holds the formula text and its range, and A2 refers to it through si="0". Overwriting A1
  // would leave A2 without a formula.
  auto parts = testing::basic_parts(
      R"(<row r="1"><c r="A1"><f t="shared" ref="A1:A2" si="0">B1</f><v>1</v></c>)"
      R"(<c r="A2"><f t="shared" si="0"/><v>1</v></c></row>)");
  // Both cells are refused, and the message names the cell that was asked for, even for A2.
  for (const char* ref : {"A1", "A2"}) {
    EXPECT_EQ(edit_cell(parts, SetValue{0, ref, CellValue(2.0)}, nullptr).error().display(),
              std::string("unsupported patch: shared formula master ") + ref +
                  "（共享公式区域编辑暂不支持写回）");
  }
}

}  // namespace
}  // namespace ostrel::tabra::xlsx
