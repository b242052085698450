/*
 * Runs patch lists end to end: fixture parts are zipped, patched from a JSON list and unzipped,
 * and the resulting XML is searched for exact fragments. One helper turns JSON into typed patches,
 * another applies them and compares the output package with the input for soundness, and a third
 * reduces a refusal to its message. Tests overwrite fixture parts by position: index 2 is the
 * workbook, 3 its relationships, 4 the worksheet and 5 the styles, so reordering the fixture
 * breaks them. Patches in a list run in order, and later ones see the results of earlier ones.
 */
#include "contexts/tabra/workbook_patch.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "contexts/tabra/tests/package_fixtures.hpp"
#include "contexts/tabra/worksheet_cells.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::tabra::xlsx {
namespace {

using namespace testing;

// Bad JSON or a bad patch marks the test as failed and yields an empty list, so the caller runs
// on. An empty list makes apply_patches return its input, so look at this failure first when later
// checks fail too.
std::vector<CellPatch> patches(std::string_view json) {
  auto v = core::parse_record_json_sorted(json);
  EXPECT_TRUE(v) << json;
  auto list = deserialize_list(v.value_or(core::Json::array()));
  EXPECT_TRUE(list) << (list ? "" : list.error());
  return list.value_or(std::vector<CellPatch>{});
}

// before and after are whole zip packages; parts is the unpacked content of after, keyed by part
// name.
struct Applied {
  std::string before;
  std::string after;
  std::map<std::string, std::string> parts;
};

Applied apply_to(const Parts& parts, std::string_view json) {
  Applied a;
  a.before = pack_parts(parts);
  auto out = apply_patches(a.before, patches(json));
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  // After a refusal this is an empty string, and the checks below add failures of their own to the
  // one already recorded.
  a.after = out.value_or(std::string());
  a.parts = part_map(a.after);
  expect_sound_output(a.before, a.after);
  return a;
}

std::string apply_error(const Parts& parts, std::string_view json) {
  auto out = apply_patches(pack_parts(parts), patches(json));
  return out ? std::string("<ok>") : out.error().display();
}

// Written relative to xl/, as a relationship target is; tests put xl/ in front to get the part
// name.
const std::string kSheet = "worksheets/sheet1.xml";

TEST(WorkbookPatch, CellEditsSpliceOnlyTheCellAndKeepOtherPartsByteIdentical) {
  auto parts = basic_parts(
      R"(<row r="1"><c r="A1" s="0" t="s"><v>0</v></c><c r="C1"><f>1+1</f><v>2</v></c></row>)"
      R"(<row r="3"><c r="B3" t="s"><v>1</v></c></row>)");
  // The four edits replace A1, insert B1 between A1 and C1, create row 2 between rows 1 and 3, and
  // add row 5 at the end.
  auto a = apply_to(parts, R"([
    {"op":"set_value","sheet":0,"ref":"A1","value":42},
    {"op":"set_string","sheet":0,"ref":"B1","text":"x<y"},
    {"op":"set_formula","sheet":0,"ref":"D2","formula":"==A1*2","cache":"84"},
    {"op":"set_value","sheet":0,"ref":"A5","value":0.5}])");
  const auto& sheet = a.parts["xl/" + kSheet];
  // A1 keeps its style but loses t="s", or 42 would be read as a shared string index. B1 gets
  // index 2, the slot after the two existing strings. One leading equals sign is stripped from the
  // formula, so ==A1*2 is stored as =A1*2.
  EXPECT_EQ(
      sheet,
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
      R"(<row r="1"><c r="A1" s="0"><v>42</v></c><c r="B1" t="s"><v>2</v></c><c r="C1"><f>1+1</f><v>2</v></c></row>)"
      R"(<row r="2"><c r="D2"><f>=A1*2</f><v>84</v></c></row>)"
      R"(<row r="3"><c r="B3" t="s"><v>1</v></c></row><row r="5"><c r="A5"><v>0.5</v></c></row></sheetData></worksheet>)");
  EXPECT_NE(
      a.parts["xl/sharedStrings.xml"].find(R"(count="3" uniqueCount="3"><si><t>alpha</t></si>)"),
      std::string::npos);
  // The new string goes last, so cells that refer to indexes 0 and 1 still show the same text.
  EXPECT_NE(a.parts["xl/sharedStrings.xml"].find("<si><t>x&lt;y</t></si></sst>"),
            std::string::npos);
  // Unchanged parts come through byte for byte.
  for (const auto& p : parts) {
    // These parts may change: the edited sheet, the string table, and the ones rewritten to drop
    // the calculation chain and request recalculation.
    if (p.name == "xl/" + kSheet || p.name == "xl/sharedStrings.xml" ||
        p.name == "xl/workbook.xml" || p.name == "xl/_rels/workbook.xml.rels" ||
        p.name == "xl/calcChain.xml") {
      continue;
    }
    EXPECT_EQ(a.parts[p.name], p.bytes) << p.name;
  }
  // The calculation chain is gone and recalculation is asked for before extLst.
  EXPECT_FALSE(a.parts.contains("xl/calcChain.xml"));
  // The relationship has to go together with the part, or the package would point to an entry that
  // is not there.
  EXPECT_EQ(a.parts["xl/_rels/workbook.xml.rels"].find("calcChain"), std::string::npos);
  // The schema fixes the order of the workbook's children, so calcPr cannot simply be put at the
  // end.
  EXPECT_NE(a.parts["xl/workbook.xml"].find(
                R"(</sheets><calcPr calcMode="auto" fullCalcOnLoad="1"/><extLst>)"),
            std::string::npos);
}

TEST(WorkbookPatch, ExistingCalcPrIsMarkedInPlace) {
  auto parts = basic_parts("");
  // This workbook already has a calcPr, written as a tag pair and set to manual calculation.
  parts[2].bytes =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets><calcPr calcId="1" calcMode="manual" fullCalcOnLoad="0"></calcPr></workbook>)";
  auto a = apply_to(parts, R"([{"op":"clear_contents","sheet":0,"ref":"A1"}])");
  // Both attributes are overwritten where they stand, and calcId and the tag pair are kept. A
  // second calcPr element would not fit the schema.
  EXPECT_NE(a.parts["xl/workbook.xml"].find(
                R"(<calcPr calcId="1" calcMode="auto" fullCalcOnLoad="1"></calcPr>)"),
            std::string::npos);
  // Without a calcMode in the source none is added; fullCalcOnLoad alone is enough.
  EXPECT_EQ(request_full_calculation(R"(<workbook><calcPr calcId="191029"/></workbook>)"),
            R"(<workbook><calcPr calcId="191029" fullCalcOnLoad="1"/></workbook>)");
}

TEST(WorkbookPatch, SelfClosingRowsAreOpenedAndSteppedOver) {
  auto parts = basic_parts(
      R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="6"><c r="A6"><v>6</v></c></row>)");
  // The height edits create rows 2 and 3 as self-closing elements. The value for B2 must open row
  // 2, and the later edits must step over row 3, not take it for an open row that runs to the next
  // end tag. A5 comes last in the list but lands before row 6, because rows stay in ascending
  // order.
  auto a = apply_to(parts, R"([
    {"op":"set_row_height","sheet":0,"ref":"A2","heightPt":30,"customHeight":true},
    {"op":"set_value","sheet":0,"ref":"B2","value":2},
    {"op":"set_row_height","sheet":0,"ref":"A3","heightPt":20.25,"customHeight":false},
    {"op":"set_value","sheet":0,"ref":"C6","value":7},
    {"op":"set_value","sheet":0,"ref":"A5","value":5}])");
  EXPECT_NE(
      a.parts["xl/" + kSheet].find(
          R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2" ht="30" customHeight="1"><c r="B2"><v>2</v></c></row>)"
          R"(<row r="3" ht="20.25" customHeight="0"/><row r="5"><c r="A5"><v>5</v></c></row>)"
          R"(<row r="6"><c r="A6"><v>6</v></c><c r="C6"><v>7</v></c></row></sheetData>)"),
      std::string::npos)
      << a.parts["xl/" + kSheet];
}

TEST(WorkbookPatch, CellsThatCannotBePlacedAreRefused) {
  auto parts = basic_parts(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
  struct Case {
    const char* patch;
    const char* message;
  };
  // The grid ends at column XFD and row 1048576, so XFE1 and A1048577 are each one step outside. A
  // lower-case column and row 0 are refused with the same message, while $A$2 is reported as a
  // cell that was not found. Style index 1 is one past the fixture's single cell format.
  const Case cases[] = {
      {R"({"op":"set_value","sheet":0,"ref":"a2","value":1})",
       "unsupported patch: invalid cell reference"},
      {R"({"op":"set_value","sheet":0,"ref":"A0","value":1})",
       "unsupported patch: invalid cell reference"},
      {R"({"op":"set_value","sheet":0,"ref":"XFE1","value":1})",
       "unsupported patch: invalid cell reference"},
      {R"({"op":"set_value","sheet":0,"ref":"A1048577","value":1})",
       "unsupported patch: invalid cell reference"},
      {R"({"op":"set_value","sheet":0,"ref":"$A$2","value":1})", "cell $A$2 not found in sheet 0"},
      {R"({"op":"set_style","sheet":0,"ref":"A1","styleIndex":1})",
       "unsupported patch: style index out of range"},
      {R"({"op":"set_value","sheet":1,"ref":"A1","value":1})", "sheet index 1 is not a worksheet"},
      {R"({"op":"set_type","sheet":0,"ref":"A1","type":"x"})",
       "unsupported patch: invalid set_type value: x"},
      {R"({"op":"set_string","sheet":0,"ref":"A1","text":"a\u0001"})",
       "unsupported patch: patch contains invalid XML 1.0 text"},
      {R"({"op":"set_font","sheet":0,"ref":"A1","font":{}})",
       "unsupported patch: font format: empty font delta"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_error(parts, std::string("[") + c.patch + "]"), c.message) << c.patch;
  // The last cell of the grid is still valid. A style patch on a missing cell creates it with the
  // style and no value.
  auto ok = apply_to(parts, R"([{"op":"set_style","sheet":0,"ref":"XFD1048576","styleIndex":0}])");
  EXPECT_NE(ok.parts["xl/" + kSheet].find(R"(<row r="1048576"><c r="XFD1048576" s="0"></c></row>)"),
            std::string::npos);
}

TEST(WorkbookPatch, SecondPatchFailingLeavesNothingAndEmptyListReturnsInput) {
  auto parts = basic_parts("");
  // The first patch is valid by itself, yet the failure of the second returns an error and no
  // half-patched package.
  auto out = apply_patches(pack_parts(parts),
                           patches(R"([{"op":"set_value","sheet":0,"ref":"A1","value":1},
                                                          {"op":"set_value","sheet":3,"ref":"A1","value":1}])"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "sheet index 3 is not a worksheet");
  // An empty list returns before the bytes are opened, so even text that is no zip comes back
  // unchanged. A single patch turns the same input into a zip error.
  auto same = apply_patches("not a zip", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "not a zip");
  auto broken =
      apply_patches("not a zip", patches(R"([{"op":"clear_contents","sheet":0,"ref":"A1"}])"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, PatchError::Kind::zip);
}

TEST(WorkbookPatch, PrefixedWorkbookIsEditedInItsOwnNamespace) {
  Parts parts = basic_parts("");
  // Workbook, sheet and styles bind the main namespace to x and declare no default, so an element
  // inserted without the prefix would belong to no namespace.
  parts[2].bytes =
      R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><x:sheets><x:sheet name="P" sheetId="3" r:id="rId1"/></x:sheets><x:extLst/></x:workbook>)";
  parts[4].bytes =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row r="2"><x:c r="B2"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>)";
  parts[5].bytes =
      R"(<x:styleSheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:fonts count="1"><x:font><x:sz val="11"/></x:font></x:fonts><x:cellXfs count="1"><x:xf fontId="0"/></x:cellXfs></x:styleSheet>)";
  auto a = apply_to(parts, R"([
    {"op":"set_font","sheet":0,"ref":"B2","font":{"bold":true}},
    {"op":"set_column_width","sheet":0,"ref":"C1","width":20},
    {"op":"insert_sheet","sheet":1,"name":"New"}])");
  EXPECT_NE(a.parts["xl/workbook.xml"].find(
                R"(<x:calcPr calcMode="auto" fullCalcOnLoad="1"/><x:extLst/>)"),
            std::string::npos);
  EXPECT_NE(a.parts["xl/workbook.xml"].find(
                R"(<x:sheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"),
            std::string::npos);
  // B2 has no s attribute and so starts from format 0 and its font 0. The new font is a copy with
  // b added, which keeps the size, and B2 ends up on format 1.
  EXPECT_NE(
      a.parts["xl/styles.xml"].find(
          R"(<x:fonts count="2"><x:font><x:sz val="11"/></x:font><x:font><x:sz val="11"/><x:b val="1"/></x:font></x:fonts>)"),
      std::string::npos);
  // Column C is the third, and min and max count from 1. cols has to stand before sheetData.
  EXPECT_NE(
      a.parts["xl/" + kSheet].find(
          R"(<x:cols><x:col min="3" max="3" width="20" customWidth="1"/></x:cols><x:sheetData><x:row r="2"><x:c r="B2" s="1">)"),
      std::string::npos)
      << a.parts["xl/" + kSheet];
  EXPECT_TRUE(a.parts.contains("xl/worksheets/ostrelSheet1.xml"));
}

TEST(WorkbookPatch, StrictSharedStringsKeepTheirNamespace) {
  Parts parts = basic_parts("");
  // Turns the fixture into a Strict package by swapping the first main namespace found in each
  // part; the content types part is left as it is.
  for (auto& p : parts) {
    auto at = p.bytes.find(kMain);
    if (at != std::string::npos && p.name != "[Content_Types].xml")
      p.bytes.replace(at, std::string(kMain).size(), kStrictMain);
  }
  auto& rels = parts[3].bytes;
  // The type's last path segment is kept and the part before it swapped. Both types must be
  // present, since replace throws when find returns npos.
  for (std::string from :
       {"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet",
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles"}) {
    auto at = rels.find(from);
    rels.replace(at, from.size(),
                 "http://purl.oclc.org/ooxml/officeDocument/relationships/" +
                     from.substr(from.rfind('/') + 1));
  }
  auto& wb = parts[2].bytes;
  auto at = wb.find(kRelTransitional);
  wb.replace(at, kRelTransitional.size(), kRelStrict);
  // The copy is taken last, so it carries the string and the italic font set just before. It goes
  // in at position 0, ahead of its source.
  auto a = apply_to(parts, R"([
    {"op":"set_string","sheet":0,"ref":"A1","text":"strict"},
    {"op":"set_font","sheet":0,"ref":"A1","font":{"italic":true}},
    {"op":"insert_sheet","sheet":0,"name":"First","copyFrom":0}])");
  EXPECT_NE(a.parts["xl/sharedStrings.xml"].find(std::string("<sst xmlns=\"") + kStrictMain + "\""),
            std::string::npos);
  // The inserted sheet's relationship takes the Strict type, in line with the rest of the
  // workbook.
  EXPECT_NE(
      a.parts["xl/_rels/workbook.xml.rels"].find(
          R"(Type="http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet" Target="worksheets/ostrelSheet1.xml")"),
      std::string::npos);
  // s="1" is the italic format and string 2 is the text appended after the two existing ones, so
  // the copy shows the edited cell.
  EXPECT_NE(a.parts["xl/worksheets/ostrelSheet1.xml"].find(R"(<c r="A1" s="1" t="s"><v>2</v></c>)"),
            std::string::npos);
}

TEST(WorkbookPatch, FormatPatchesReuseIdenticalEntries) {
  auto parts =
      basic_parts(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)");
  // The second patch sets a fill A1 already has, so it must add nothing. C2 and C3 ask for the
  // same alignment and must share one format.
  auto a = apply_to(parts, R"([
    {"op":"set_cell_format","sheet":0,"ref":"A1","format":{"fill":{"rgb":"c00000"},"numberFormat":"0.00%",
      "borders":{"top":{"style":"thin","color":{"theme":1}}},"alignment":{"vertical":"top","wrapText":true},
      "font":{"name":"Arial","size":10.5}}},
    {"op":"set_cell_format","sheet":0,"ref":"A1","format":{"fill":{"rgb":"c00000"}}},
    {"op":"set_horizontal_align","sheet":0,"ref":"C2","horizontal":"center"},
    {"op":"set_horizontal_align","sheet":0,"ref":"C3","horizontal":"center"},
    {"op":"set_cell_format","sheet":0,"ref":"B1","format":{"fill":{"auto":true}}}])");
  const auto& st = a.parts["xl/styles.xml"];
  // Custom number format ids start at 164; lower ones are reserved for built-in formats.
  EXPECT_NE(
      st.find(
          R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.00%"/></numFmts><fonts count="2">)"),
      std::string::npos)
      << st;
  EXPECT_NE(st.find(R"(<font><sz val="10.5"/><name val="Arial"/></font>)"), std::string::npos);
  // The six-digit colour is upper-cased and given an opaque alpha: c00000 becomes FFC00000.
  EXPECT_NE(
      st.find(
          R"(<fill><patternFill patternType="solid"><fgColor rgb="FFC00000"/><bgColor indexed="64"/></patternFill></fill>)"),
      std::string::npos);
  EXPECT_NE(
      st.find(
          R"(<border><left/><right/><top style="thin"><color theme="1"/></top><bottom/><diagonal/></border>)"),
      std::string::npos);
  EXPECT_NE(st.find(R"(<alignment vertical="top" wrapText="1"/>)"), std::string::npos);
  // Three new formats: the full one, the center alignment (used twice), the no-fill one.
  EXPECT_NE(st.find(R"(<cellXfs count="4">)"), std::string::npos) << st;
  const auto& sheet = a.parts["xl/" + kSheet];
  EXPECT_NE(sheet.find(R"(<c r="A1" s="1" t="s">)"), std::string::npos) << sheet;
  // The row created for C2 carries its own namespace declaration, unlike the rows that value edits
  // create above.
  EXPECT_NE(sheet.find(R"(<row r="2" xmlns=")"), std::string::npos);
  // B1 shows string 1, whose rich-text runs set their own fonts, so a font on the cell would not
  // take full effect. The fill change on the same cell went through above.
  EXPECT_EQ(
      apply_error(
          parts,
          R"([{"op":"set_cell_format","sheet":0,"ref":"B1","format":{"font":{"bold":true}}}])"),
      "unsupported patch: font format: shared rich-text font overrides");
}

TEST(WorkbookPatch, PackageBudgetsAndDuplicatePartsAreRefused) {
  // The budget applies to a single entry and is inclusive: exactly kEntryBudget bytes unpack, and
  // one more byte, 67108865, does not.
  Parts big = basic_parts("");
  big.push_back({"xl/media/big.bin", std::string(kEntryBudget, '\0')});
  EXPECT_TRUE(unpack(pack_parts(big)));
  big.back().bytes.push_back('\0');
  auto over = unpack(pack_parts(big));
  ASSERT_FALSE(over);
  // rfind from position 0 is a starts-with test, so the message may go on after the size.
  EXPECT_EQ(over.error().display().rfind(
                "zip error: entry xl/media/big.bin too large (67108865 bytes)", 0),
            0u);

  // Python's zipfile writes a second entry of the same name when asked to.
  auto dup = temp_path("dup.xlsx");
  ASSERT_EQ(
      std::system(("/usr/bin/python3 -W ignore -c \"import zipfile; z = zipfile.ZipFile('" + dup +
                   "', 'w'); z.writestr('a.xml', '<a/>'); z.writestr('a.xml', '<b/>'); z.close()\"")
                      .c_str()),
      0);
  auto duplicated = unpack(read_file(dup));
  // The file is already in memory, so it is removed before the assertion, which would leave the
  // test early on failure.
  std::remove(dup.c_str());
  ASSERT_FALSE(duplicated);
  EXPECT_EQ(duplicated.error().display(), "zip error: duplicate package part");
}

TEST(WorkbookPatch, EmptySheetDataWrittenAsEmptyElementTakesANewRow) {
  auto parts = basic_parts("");
  auto& ws = parts[4].bytes;
  // 23 is the length of the tag pair: 11 characters to open and 12 to close.
  ws.replace(ws.find("<sheetData></sheetData>"), 23, "<sheetData/>");
  auto a = apply_to(parts, R"([{"op":"set_value","sheet":0,"ref":"B2","value":-7.25}])");
  EXPECT_NE(a.parts["xl/" + kSheet].find(
                R"(<sheetData><row r="2"><c r="B2"><v>-7.25</v></c></row></sheetData>)"),
            std::string::npos);
  // JSON has no NaN, so this patch is built directly. A number that is not finite has no valid
  // cell text and is refused.
  auto nan = apply_patches(pack_parts(parts), {SetValue{0, "B2", CellValue(std::nan(""))}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().display(), "unsupported patch: invalid number value");
}

TEST(WorkbookPatch, DirectoryEntriesComeOutEmptyUnderTheirName) {
  auto parts = basic_parts("");
  // A name ending in a slash with no bytes is a directory entry; repacking must keep it, not drop
  // it or give it content.
  parts.push_back({"xl/media/", ""});
  auto a = apply_to(parts, R"([{"op":"clear_contents","sheet":0,"ref":"A1"}])");
  ASSERT_TRUE(a.parts.contains("xl/media/"));
  EXPECT_EQ(a.parts["xl/media/"], "");
}

}  // namespace
}  // namespace ostrel::tabra::xlsx
