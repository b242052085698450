/*
 * Inserts worksheets, blank or copied, into a package held as a list of named parts. One insert
 * has to update the workbook's sheet list, its relationships and the content types, and add the
 * sheet part at the end of the list. A refused insert must leave the parts' bytes as they were.
 * The tests start from the same two-sheet package, alter it by text replacement and compare exact
 * error messages.
 */
#include "contexts/tabra/sheets.hpp"

#include <gtest/gtest.h>

#include "contexts/tabra/tests/package_fixtures.hpp"

namespace ostrel::tabra::xlsx::sheets {
namespace {

const char* kCopyRefused =
    "unsupported patch: 工作表含宏／对象／独立关系，暂不支持完整复制；草稿保留";

// The second sheet has sheetId 5 and not 2, so the tests can tell the highest id plus one from the
// number of sheets plus one. Its codeName is there for the copy test.
Parts two_sheets() {
  auto parts = testing::basic_parts("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
  auto& wb = find_part(parts, "xl/workbook.xml")->bytes;
  wb.replace(wb.find("</sheets>"), 0, R"(<sheet name="Sheet2" sheetId="5" r:id="rId5"/>)");
  auto& rels = find_part(parts, "xl/_rels/workbook.xml.rels")->bytes;
  rels.replace(
      rels.find("</Relationships>"), 0,
      R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)");
  parts.push_back(
      {"xl/worksheets/sheet2.xml",
       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetPr filterMode="0" codeName="S2"/><sheetData/></worksheet>)"});
  return parts;
}

// Takes the package by value, so the caller's parts stay as they were and can be used for the next
// case. On a refusal it also checks that no part was added, removed or altered.
std::string insert_error(Parts parts, std::uint32_t sheet, std::string name,
                         std::optional<std::uint32_t> from = {}) {
  auto before = parts;
  auto r = insert(parts, sheet, name, from);
  if (r) return "<ok>";
  EXPECT_EQ(parts.size(), before.size());
  for (std::size_t i = 0; i < parts.size() && i < before.size(); ++i)
    EXPECT_EQ(parts[i].bytes, before[i].bytes);
  return r.error().display();
}

TEST(SheetInsertion, NamesAndPositionsAreChecked) {
  auto parts = two_sheets();
  EXPECT_EQ(insert_error(parts, 0, std::string(31, 'n')), "<ok>");
  // The limit is 31 UTF-16 units. Thirty letters and the emoji are 31 code points but 32 units,
  // since the emoji needs a surrogate pair, so that name is refused.
  for (const std::string& bad :
       {std::string(32, 'n'), std::string(30, 'n') + "😀", std::string("a/b"), std::string("'a"),
        std::string("a'"), std::string("a\tb"), std::string(""), std::string("a[1]")}) {
    EXPECT_EQ(insert_error(parts, 0, bad), "unsupported patch: invalid worksheet name") << bad;
  }
  // Names are compared without regard to case, so data collides with Data.
  EXPECT_EQ(insert_error(parts, 0, "data"), "unsupported patch: worksheet index or duplicate name");
  // With two sheets the valid positions are 0 to 2, where 2 appends.
  EXPECT_EQ(insert_error(parts, 3, "New"), "unsupported patch: worksheet index or duplicate name");

  // Ids follow the order of the calls and not the sheet positions: Last gets sheetId 6, one above
  // the highest, and ostrelSheet1, and then First gets 7 and ostrelSheet2 although it stands in
  // front.
  ASSERT_TRUE(insert(parts, 2, "Last", {}));
  ASSERT_TRUE(insert(parts, 0, "First & <1>", {}));
  const auto& wb = find_part(parts, "xl/workbook.xml")->bytes;
  // The inserted element declares its own namespaces, so it does not lean on the prefixes chosen
  // by the workbook root.
  EXPECT_NE(
      wb.find(
          R"(<sheets><sheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" name="First &amp; &lt;1&gt;" sheetId="7" r:id="ostrelSheet2"/><sheet name="Data")"),
      std::string::npos)
      << wb;
  EXPECT_NE(wb.find(R"(name="Last" sheetId="6" r:id="ostrelSheet1"/></sheets>)"),
            std::string::npos);
  EXPECT_NE(
      find_part(parts, "xl/_rels/workbook.xml.rels")
          ->bytes.find(
              R"(<Relationship xmlns="http://schemas.openxmlformats.org/package/2006/relationships" Id="ostrelSheet1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/ostrelSheet1.xml"/><Relationship)"),
      std::string::npos);
  EXPECT_NE(find_part(parts, "[Content_Types].xml")
                ->bytes.find(R"(PartName="/xl/worksheets/ostrelSheet1.xml")"),
            std::string::npos);
  EXPECT_EQ(parts.back().name, "xl/worksheets/ostrelSheet2.xml");
  for (const auto& p : parts) EXPECT_TRUE(testing::well_formed(p.bytes)) << p.name;
}

TEST(SheetInsertion, CopiesDropTheCodeNameOnlyAndRefuseObjects) {
  auto parts = two_sheets();
  ASSERT_TRUE(insert(parts, 2, "Copy", 1u));
  // The codeName attribute goes, and filterMode beside it stays.
  EXPECT_EQ(
      parts.back().bytes,
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetPr filterMode="0"/><sheetData/></worksheet>)");
  // This source has no codeName, so the copy must equal it byte for byte.
  ASSERT_TRUE(insert(parts, 0, "Copy0", 0u));
  EXPECT_EQ(parts.back().bytes, find_part(parts, "xl/worksheets/sheet1.xml")->bytes);

  auto with_rels = two_sheets();
  // An empty relationships part is enough to refuse a copy, but a blank sheet can still be added
  // to the same package.
  with_rels.push_back({"xl/worksheets/_rels/sheet1.xml.rels", "<Relationships/>"});
  EXPECT_EQ(insert_error(with_rels, 0, "C", 0u), kCopyRefused);
  EXPECT_EQ(insert_error(with_rels, 0, "C"), "<ok>");
  auto macro = two_sheets();
  // The unusual capitals show that the macro part is recognised whatever its letter case.
  macro.push_back({"xl/VbaProject.BIN", "x"});
  EXPECT_EQ(insert_error(macro, 0, "C", 0u), kCopyRefused);
  auto drawing = two_sheets();
  auto& ws = find_part(drawing, "xl/worksheets/sheet2.xml")->bytes;
  // No relationships part is added here, so the drawing element alone has to cause the refusal.
  ws.replace(ws.find("</worksheet>"), 0, R"(<drawing r:id="x" xmlns:r="urn:r"/>)");
  EXPECT_EQ(insert_error(drawing, 0, "C", 1u), kCopyRefused);
}

TEST(SheetInsertion, RegistryPartsMustBeSound) {
  auto local = two_sheets();
  auto& wb = find_part(local, "xl/workbook.xml")->bytes;
  // localSheetId is a sheet position, so an inserted sheet could leave it pointing at the wrong
  // one. Even a blank insert is therefore refused.
  wb.replace(
      wb.find("</workbook>"), 0,
      R"(<definedNames><definedName name="_xlnm.Print_Area" localSheetId="0">Data!$A$1</definedName></definedNames>)");
  EXPECT_EQ(insert_error(local, 0, "N"),
            "unsupported patch: 工作簿含局部定义名称，暂不支持增建／复制工作表");

  auto doctype = two_sheets();
  auto& dwb = find_part(doctype, "xl/workbook.xml")->bytes;
  dwb.replace(dwb.find("<workbook"), 0, "<!DOCTYPE workbook>");
  EXPECT_EQ(insert_error(doctype, 0, "N"), "unsupported patch: DOCTYPE is not supported");

  auto closed = two_sheets();
  // A self-closed root has no closing tag before which a new entry could be written.
  find_part(closed, "[Content_Types].xml")->bytes =
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
  EXPECT_EQ(insert_error(closed, 0, "N"), "unsupported patch: missing package root close");

  auto bad_id = two_sheets();
  auto& bwb = find_part(bad_id, "xl/workbook.xml")->bytes;
  bwb.replace(bwb.find("sheetId=\"5\""), 11, "sheetId=\"x\"");
  EXPECT_EQ(insert_error(bad_id, 0, "N"), "unsupported patch: invalid sheetId");
  // This is the largest 32-bit unsigned value, so there is no next id to hand out.
  bwb.replace(bwb.find("sheetId=\"x\""), 11, "sheetId=\"4294967295\"");
  EXPECT_EQ(insert_error(bad_id, 0, "N"), "unsupported patch: sheetId exhausted");

  auto taken = two_sheets();
  // The part name is taken although nothing registers it, so the search moves on to number 2.
  taken.push_back({"xl/worksheets/ostrelSheet1.xml", "<worksheet/>"});
  ASSERT_TRUE(insert(taken, 0, "N", {}));
  EXPECT_EQ(taken.back().name, "xl/worksheets/ostrelSheet2.xml");

  EXPECT_EQ(scan("<a x='1' x='2'/>").error().display(),
            "unsupported patch: invalid XML attributes");
  EXPECT_EQ(scan("<a x='&q;'/>").error().display(),
            "unsupported patch: invalid XML attribute value");
  EXPECT_EQ(scan("<a></b>").error().display(), "unsupported patch: invalid workbook XML");
}

}  // namespace
}  // namespace ostrel::tabra::xlsx::sheets
