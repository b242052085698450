/*
 * Covers the patches that change a cell's look or a sheet's layout: format deltas, font flags,
 * horizontal alignment, row heights and column widths. A style patch starts from the format the
 * cell has now, reuses equal entries in xl/styles.xml or appends new ones, and points the cell at
 * the result. The tests compare fragments of the written XML character by character, so attribute
 * order and placement count. Several tests run a series of patches on one package, where later
 * expectations rest on earlier calls.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contexts/tabra/cell_formats.hpp"
#include "contexts/tabra/fonts.hpp"
#include "contexts/tabra/tests/package_fixtures.hpp"

namespace ostrel::tabra::xlsx {
namespace {

using cell_formats::CellFormatPatch;
using cell_formats::FormatColor;

const std::string kSheetPart = "xl/worksheets/sheet1.xml";

// Returns a copy, so text taken before a patch stays a snapshot of that moment. The named part
// must exist.
std::string part(const Parts& parts, const std::string& name) {
  return find_part(parts, name)->bytes;
}

// Builds a fresh package for each call, so one case cannot affect the next. After a refusal the
// style table must still equal the snapshot, which shows that nothing was half written.
std::string format_error(const CellFormatPatch& p, std::string ref = "A1") {
  auto parts = testing::basic_parts(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
  auto before = parts;
  auto r = cell_formats::apply(parts, 0, ref, p);
  if (r) return "<ok>";
  EXPECT_EQ(part(parts, "xl/styles.xml"), part(before, "xl/styles.xml"));
  return r.error().display();
}

TEST(CellFormatPatches, DeltasOutsideTheAcceptedRangesAreRefused) {
  const std::string p = "unsupported patch: font format: ";
  // emplace makes the font delta present but empty, and edit then fills it in. That difference
  // matters below: a patch with no component and a patch with an empty font get different errors.
  auto font = [](auto edit) {
    CellFormatPatch f;
    f.font.emplace();
    edit(*f.font);
    return f;
  };
  auto fill = [](FormatColor c) {
    CellFormatPatch f;
    f.fill = c;
    return f;
  };
  EXPECT_EQ(format_error({}), p + "empty format delta");
  EXPECT_EQ(format_error(font([](auto&) {})), p + "invalid font delta");
  // Sizes run from 1 to 409 with both ends included; the loop below tries a half step outside each
  // end and infinity.
  EXPECT_EQ(format_error(font([](auto& f) { f.size = 409; })), "<ok>");
  EXPECT_EQ(format_error(font([](auto& f) { f.size = 1; })), "<ok>");
  for (double bad : {0.5, 409.5, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(format_error(font([&](auto& f) { f.size = bad; })), p + "invalid font delta") << bad;
  }
  // The longest name accepted is 1024 characters, and one more is refused.
  EXPECT_EQ(format_error(font([](auto& f) { f.name = std::string(1024, 'n'); })), "<ok>");
  EXPECT_EQ(format_error(font([](auto& f) { f.name = std::string(1025, 'n'); })),
            p + "invalid font delta");
  EXPECT_EQ(format_error(font([](auto& f) { f.name = "a\tb"; })), p + "invalid font delta");
  // U+0085 is a control character outside ASCII, so a check that looked just for codes below 32
  // would let it through.
  EXPECT_EQ(format_error(font([](auto& f) { f.name = "a\u0085b"; })), p + "invalid font delta");
  EXPECT_EQ(format_error(font([](auto& f) { f.underline = "wavy"; })), p + "invalid font delta");
  // A bad colour inside a font is reported as a font error, while the same value used as a fill
  // gets the fill message.
  EXPECT_EQ(format_error(font([](auto& f) {
              f.color = FormatColor{"12345", {}, {}};
            })),
            p + "invalid font delta");
  // A colour must have exactly one of its three members set: the first case has two and the last
  // has none. Hex text of five or seven digits is refused, as are a non-hex digit, the index 12
  // and a flag that is present but false.
  for (const FormatColor& bad :
       {FormatColor{"ff0000", 1, {}}, FormatColor{"12345", {}, {}}, FormatColor{"1234567", {}, {}},
        FormatColor{"gg0000", {}, {}}, FormatColor{{}, 12, {}}, FormatColor{{}, {}, false},
        FormatColor{}}) {
    EXPECT_EQ(format_error(fill(bad)), p + "invalid fill color");
  }
  EXPECT_EQ(format_error(fill(FormatColor{"FFc00000", {}, {}})), "<ok>");
  CellFormatPatch borders;
  borders.borders.emplace();
  EXPECT_EQ(format_error(borders), p + "empty border delta");
  // Style names are matched by case, so Thin is not taken for thin.
  borders.borders->left = cell_formats::FormatBorderSide{"Thin", {}};
  EXPECT_EQ(format_error(borders), p + "invalid border delta");
  CellFormatPatch align;
  align.alignment.emplace();
  EXPECT_EQ(format_error(align), p + "invalid alignment delta");
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto edit : {+[](cell_formats::FormatAlignment& a) { a.horizontal = "fill"; },
                    +[](cell_formats::FormatAlignment& a) { a.vertical = "justify"; },
                    +[](cell_formats::FormatAlignment& a) { a.text_rotation = 181; }}) {
    CellFormatPatch a;
    a.alignment.emplace();
    edit(*a.alignment);
    EXPECT_EQ(format_error(a), p + "invalid alignment delta");
  }
  CellFormatPatch rot;
  rot.alignment.emplace();
  // Rotation accepts up to 180 degrees and, apart from that range, 255, which SpreadsheetML uses
  // for vertically stacked text.
  rot.alignment->text_rotation = 255;
  EXPECT_EQ(format_error(rot), "<ok>");
  CellFormatPatch num;
  num.number_format = "";
  EXPECT_EQ(format_error(num), p + "invalid number format");
  num.number_format = "0.0";
  // The number format is valid by now, so the error comes from the lower-case reference.
  EXPECT_EQ(format_error(num, "a1"), p + "invalid cell reference");
}

TEST(CellFormatPatches, ComponentsAreWrittenAsTheirTemplatesSay) {
  auto parts = testing::basic_parts(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
  auto& st = find_part(parts, "xl/styles.xml")->bytes;
  // The gradient is put at index 0, the fill that the cell's format uses, and pushes the existing
  // none fill to index 1. The number format ids leave a gap between 164 and 170 to show whether a
  // new id fills it.
  st.replace(
      st.find("<fills count=\"2\">"), 17,
      R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="0.0"/><numFmt numFmtId="170" formatCode="0.00"/></numFmts><fills count="3"><fill><gradientFill degree="90"/></fill>)");
  // The base format has its number format switched off and carries a protection child; the first
  // must be switched on by the patch and the second must survive it.
  st.replace(
      st.find(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"), 62,
      R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="0"><protection locked="0"/></xf>)");
  CellFormatPatch p;
  p.fill = FormatColor{{}, {}, true};
  p.number_format = "#,##0";
  p.borders.emplace();
  // A side with style none is written as an empty element, so the colour given here does not
  // appear in the output.
  p.borders->left = cell_formats::FormatBorderSide{"none", FormatColor{"000000", {}, {}}};
  p.borders->diagonal_up = true;
  p.alignment.emplace();
  p.alignment->horizontal = "left";
  p.font.emplace();
  p.font->name = "Noto & Sans";
  ASSERT_TRUE(cell_formats::apply(parts, 0, "A1", p)) << "apply";
  auto styles = part(parts, "xl/styles.xml");
  EXPECT_TRUE(testing::well_formed(styles));
  // The new id is 171, one above the highest in use; the gap from 165 to 169 is not filled.
  EXPECT_NE(styles.find(R"(<numFmt numFmtId="171" formatCode="#,##0"/></numFmts>)"),
            std::string::npos)
      << styles;
  EXPECT_NE(styles.find(R"(<font><sz val="11"/><name val="Noto &amp; Sans"/></font>)"),
            std::string::npos);
  // Without its gradient the base fill equals the existing "none" fill, which is reused.
  EXPECT_NE(styles.find(R"(<fills count="3"><fill><gradientFill degree="90"/></fill>)"),
            std::string::npos);
  EXPECT_NE(
      styles.find(
          R"(<border diagonalUp="1"><left/><right/><top/><bottom/><diagonal/></border></borders>)"),
      std::string::npos);
  // Border and font are new entries at index 1, and fill 1 is the none fill moved there by the
  // gradient. The alignment element goes before protection, the order the schema asks for.
  EXPECT_NE(
      styles.find(
          R"(<xf applyAlignment="1" applyBorder="1" applyFill="1" applyFont="1" applyNumberFormat="1" borderId="1" fillId="1" fontId="1" numFmtId="171" xfId="0"><alignment horizontal="left"/><protection locked="0"/></xf></cellXfs>)"),
      std::string::npos)
      << styles;
  // The same patch again finds every entry it wrote.
  auto once = parts;
  ASSERT_TRUE(cell_formats::apply(parts, 0, "A1", p));
  EXPECT_EQ(part(parts, "xl/styles.xml"), part(once, "xl/styles.xml"));
  EXPECT_EQ(part(parts, kSheetPart), part(once, kSheetPart));

  // General is the built-in format 0, so it needs no numFmt entry. B1 has no cell yet and starts
  // from the default format, which explains the zero ids for border, fill and font.
  CellFormatPatch general;
  general.number_format = "General";
  ASSERT_TRUE(cell_formats::apply(parts, 0, "B1", general));
  EXPECT_NE(part(parts, "xl/styles.xml")
                .find(R"(applyNumberFormat="1" borderId="0" fillId="0" fontId="0" numFmtId="0")"),
            std::string::npos);
}

TEST(FontPatches, FlagsAreSetOrReplacedAndCellsPlaced) {
  auto parts = testing::basic_parts(R"(<row r="5"><c r="B5"/><c r="F5"/></row>)");
  auto& st = find_part(parts, "xl/styles.xml")->bytes;
  // Adds a bare bold flag with no val attribute, which the patch must replace where it stands and
  // not add a second time.
  st.replace(st.find("<sz val=\"11\"/>"), 14, "<sz val=\"11\"/><b/>");
  // Bold is set, italic is switched off and the third flag is left alone. Bold keeps its place in
  // the font, while italic was absent and is added at the end with val 0.
  ASSERT_TRUE(fonts::apply(parts, 0, "D5", FontPatch{true, false, {}}));
  auto styles = part(parts, "xl/styles.xml");
  EXPECT_NE(
      styles.find(
          R"(<font><sz val="11"/><b val="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/><i val="0"/></font></fonts>)"),
      std::string::npos)
      << styles;
  // D5 did not exist and has to go between B5 and F5, since cells in a row are kept in column
  // order.
  EXPECT_NE(
      part(parts, kSheetPart)
          .find(
              R"(<c r="B5"/><c r="D5" s="1" xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/><c r="F5"/>)"),
      std::string::npos);
  // Row 3 is created ahead of row 5. The font and format it needs were made by the previous patch,
  // so the style table does not change.
  ASSERT_TRUE(fonts::apply(parts, 0, "A3", FontPatch{true, false, {}}));
  EXPECT_EQ(part(parts, "xl/styles.xml"), styles);
  EXPECT_NE(
      part(parts, kSheetPart)
          .find(
              R"(<sheetData><row r="3" xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="A3" s="1")"),
      std::string::npos);

  auto complex = testing::basic_parts("");
  auto& cst = find_part(complex, "xl/styles.xml")->bytes;
  // Bold carries an extra attribute and italic appears twice. Each spoils just the patch that
  // touches that flag, so the third flag can still be set.
  cst.replace(cst.find("<sz val=\"11\"/>"), 14, "<sz val=\"11\"/><b val=\"1\" x=\"2\"/><i/><i/>");
  EXPECT_EQ(fonts::apply(complex, 0, "A1", FontPatch{true, {}, {}}).error().display(),
            "unsupported patch: font format: complex font flag");
  EXPECT_EQ(fonts::apply(complex, 0, "A1", FontPatch{{}, true, {}}).error().display(),
            "unsupported patch: font format: duplicate font flag");
  EXPECT_TRUE(fonts::apply(complex, 0, "A1", FontPatch{{}, {}, true}));
}

// Styles 4 and 9 lie beyond the end of the format table on purpose: if a row or column style is
// picked up, the patch fails with an out-of-range error instead of quietly using the default.
TEST(FontPatches, TheCurrentFormatComesFromCellRowOrColumn) {
  auto parts = testing::basic_parts(
      R"(<row r="2" customFormat="1" s="4"><c r="A2"/></row><row r="3" customFormat="True" s="4"/>)");
  auto& ws = find_part(parts, kSheetPart)->bytes;
  ws.replace(ws.find("<sheetData>"), 11,
             R"(<cols><col min="1" max="2" style="9"/></cols><sheetData>)");
  EXPECT_EQ(fonts::apply(parts, 0, "A2", FontPatch{true, {}, {}}).error().display(),
            "unsupported patch: font format: cell style out of range");  // row 2's format 4
  // The spelling True is not accepted as a true value, so row 3's style is passed over and the
  // column decides.
  EXPECT_EQ(fonts::apply(parts, 0, "A3", FontPatch{true, {}, {}}).error().display(),
            "unsupported patch: font format: cell style out of range");  // column style 9
  // Column B now lies in both 1 to 2 and 2 to 3, so its style is ambiguous. D lies in neither
  // span, and the patch there goes through in spite of the overlap.
  ws.replace(ws.find("</cols>"), 7, R"(<col min="2" max="3"/></cols>)");
  EXPECT_EQ(fonts::apply(parts, 0, "B9", FontPatch{true, {}, {}}).error().display(),
            "unsupported patch: font format: overlapping column styles");
  EXPECT_TRUE(fonts::apply(parts, 0, "D9", FontPatch{true, {}, {}}));

  auto inherit = testing::basic_parts("");
  auto& st = find_part(inherit, "xl/styles.xml")->bytes;
  // The value no is not read as false, so the font does not count as inherited; the patch succeeds
  // and writes applyFont as 1.
  st.replace(st.find(R"(xfId="0"/></cellXfs>)"), 20, R"(xfId="0" applyFont="no"/></cellXfs>)");
  EXPECT_TRUE(fonts::apply(inherit, 0, "A1", FontPatch{{}, true, {}}));
  EXPECT_NE(part(inherit, "xl/styles.xml").find(R"(applyFont="1")"), std::string::npos);
}

TEST(AlignmentPatches, HorizontalValuesAndPlacement) {
  auto parts = testing::basic_parts("");
  auto& st = find_part(parts, "xl/styles.xml")->bytes;
  // Makes formats 0 to 3: plain, with a vertical alignment, with protection alone, and with
  // alignment switched off.
  st.replace(
      st.find(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"), 62,
      R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf xfId="0"><alignment vertical="top"/></xf><xf xfId="0"><protection/></xf><xf applyAlignment="false"/>)");
  // The reference a1 is invalid too, yet the error names the alignment, so the value is checked
  // before the reference.
  for (const char* bad : {"Center", "centre", "fill", "centerContinuous"}) {
    EXPECT_EQ(fonts::apply_horizontal_align(parts, 0, "a1", bad).error().display(),
              "unsupported patch: font format: invalid horizontal alignment");
  }
  // ref + 1 skips the column letter, so A2 gives row 2; this works for one-letter columns. Each
  // row is added at the end of the sheet data, so calls must go in rising row order.
  auto set_style = [&](const char* ref, int s) {
    auto& ws = find_part(parts, kSheetPart)->bytes;
    ws.replace(ws.find("</sheetData>"), 0,
               fmt::format(R"(<row r="{}"><c r="{}" s="{}"/></row>)", ref + 1, ref, s));
  };
  set_style("A1", 1);
  set_style("A2", 2);
  set_style("A3", 3);
  ASSERT_TRUE(fonts::apply_horizontal_align(parts, 0, "A1", "left"));
  ASSERT_TRUE(fonts::apply_horizontal_align(parts, 0, "A2", "right"));
  // The value general on a format without alignment writes no alignment element, just
  // applyAlignment set to 1.
  ASSERT_TRUE(fonts::apply_horizontal_align(parts, 0, "B1", "general"));
  auto styles = part(parts, "xl/styles.xml");
  // The horizontal value joins the existing vertical one in the same element and does not replace
  // it.
  EXPECT_NE(
      styles.find(
          R"(<xf applyAlignment="1" xfId="0"><alignment horizontal="left" vertical="top"/></xf>)"),
      std::string::npos)
      << styles;
  EXPECT_NE(
      styles.find(
          R"(<xf applyAlignment="1" xfId="0"><alignment horizontal="right"/><protection/></xf>)"),
      std::string::npos);
  EXPECT_NE(
      styles.find(
          R"(<xf applyAlignment="1" borderId="0" fillId="0" fontId="0" numFmtId="0" xfId="0"/>)"),
      std::string::npos);
  EXPECT_EQ(fonts::apply_horizontal_align(parts, 0, "A3", "left").error().display(),
            "unsupported patch: font format: inherited alignment is not supported");
  auto again = parts;
  // A1 is already aligned left, so a repeat must add no format.
  ASSERT_TRUE(fonts::apply_horizontal_align(parts, 0, "A1", "left"));
  EXPECT_EQ(part(parts, "xl/styles.xml"), part(again, "xl/styles.xml"));
}

TEST(LayoutPatches, LimitsAndSpans) {
  auto parts = testing::basic_parts(R"(<row r="4" spans="1:3"><c r="A4"/></row>)");
  // The package is shared between calls, so changes build up through the test. Row patches pass a
  // value for custom and a height; column patches leave custom empty and pass a width.
  auto layout_error = [&](const char* ref, std::optional<bool> custom, bool column, double h,
                          double w) {
    auto r = cell_formats::layout(parts, 0, ref, custom, column, h, w);
    return r ? std::string("<ok>") : r.error().display();
  };
  const std::string p = "unsupported patch: font format: ";
  // A row patch must name column A and a column patch must name row 1, so B4 and C2 are refused
  // though both are real cells.
  EXPECT_EQ(layout_error("B4", true, false, 10, 0), p + "invalid layout delta");
  EXPECT_EQ(layout_error("C2", {}, true, 0, 10), p + "invalid layout delta");
  // XFE is one column past XFD, the last one, and 1048577 is one row past the last.
  EXPECT_EQ(layout_error("XFE1", {}, true, 0, 10), p + "invalid layout reference");
  EXPECT_EQ(layout_error("A1048577", true, false, 10, 0), p + "invalid layout reference");
  for (double bad : {409.5, 0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(layout_error("A4", true, false, bad, 0), p + "invalid layout delta") << bad;
  }
  EXPECT_EQ(layout_error("C1", {}, true, 0, 255.01), p + "invalid layout delta");
  EXPECT_EQ(layout_error("A4", true, false, 30, 0), "<ok>");
  // The row's spans attribute and its cell are kept when the height is written.
  EXPECT_NE(part(parts, kSheetPart)
                .find(R"(<row customHeight="1" ht="30" r="4" spans="1:3"><c r="A4"/></row>)"),
            std::string::npos);
  EXPECT_EQ(layout_error("A4", false, false, 409, 0), "<ok>");
  EXPECT_NE(part(parts, kSheetPart).find(R"(<row customHeight="0" ht="409" r="4")"),
            std::string::npos);
  EXPECT_EQ(layout_error("C1", {}, true, 0, 255), "<ok>");
  // The sheet had no cols element, so one is made, placed before sheetData as the schema requires.
  EXPECT_NE(
      part(parts, kSheetPart)
          .find(R"(<cols><col min="3" max="3" width="255" customWidth="1"/></cols><sheetData>)"),
      std::string::npos);

  auto& ws = find_part(parts, kSheetPart)->bytes;
  // Replaces the columns with two spans, 2 to 5 and 8 to 9, which leave a gap at 6 and 7 and free
  // space after 9.
  ws.replace(ws.find("<cols>"), ws.find("</cols>") + 7 - ws.find("<cols>"),
             R"(<cols><col min="2" max="5" width="9" style="3"/><col min="8" max="9"/></cols>)");
  // Column C is number 3, inside the span 2 to 5, which splits into 2, 3 and 4 to 5. The pieces
  // keep style 3, and the outer two keep width 9. F, number 6, falls into the gap, and K, number
  // 11, goes after the last span.
  EXPECT_EQ(layout_error("C1", {}, true, 0, 20), "<ok>");
  EXPECT_EQ(layout_error("F1", {}, true, 0, 7.5), "<ok>");
  EXPECT_EQ(layout_error("K1", {}, true, 0, 8), "<ok>");
  EXPECT_NE(
      part(parts, kSheetPart)
          .find(
              R"(<cols><col max="2" min="2" style="3" width="9"/><col customWidth="1" max="3" min="3" style="3" width="20"/>)"
              R"(<col max="5" min="4" style="3" width="9"/><col min="6" max="6" width="7.5" customWidth="1"/>)"
              R"(<col min="8" max="9"/><col min="11" max="11" width="8" customWidth="1"/></cols>)"),
      std::string::npos)
      << part(parts, kSheetPart);
  ws = find_part(parts, kSheetPart)->bytes;
  ws.replace(ws.find("<cols>"), ws.find("</cols>") + 7 - ws.find("<cols>"),
             R"(<cols><col min="1" max="2"/><col min="2" max="4"/></cols>)");
  // H is outside both spans, but a layout patch still refuses the sheet because 1 to 2 and 2 to 4
  // overlap. The font patch above is more lenient and looks at the spans covering its own column.
  EXPECT_EQ(layout_error("H1", {}, true, 0, 20), p + "invalid/overlapping column spans");

  auto bare = testing::basic_parts("");
  auto& bws = find_part(bare, kSheetPart)->bytes;
  // Without a sheetData element there is nowhere to put a row, and this is answered with an error.
  bws.replace(bws.find("<sheetData></sheetData>"), 23, "");
  EXPECT_EQ(cell_formats::layout(bare, 0, "A1", true, false, 10, 0).error().display(),
            p + "missing style table");
}

}  // namespace
}  // namespace ostrel::tabra::xlsx
