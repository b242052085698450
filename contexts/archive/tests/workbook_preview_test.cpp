// The workbook preview against files from four producers (LibreOffice,
// openpyxl, XlsxWriter with shared and with inline strings), checked by
// tools/compare.py against openpyxl's reading and LibreOffice's CSV export,
// and every limit at its boundary on packages made by tools/make_xlsx.py.
#include "contexts/archive/workbook_preview.hpp"

#include <gtest/gtest.h>

#include "contexts/archive/tests/archive_fixtures.hpp"

namespace ostrel::archive {
namespace {

using namespace ostrel::archive::testing;

// Runs decode_workbook on whole packages and checks either the decoded sheets or the error code.
// Two fixtures supply the input. One builds a set of workbooks once for its suite with outside
// programs and compares the preview's JSON with other readings of the same book. The other turns a
// small JSON spec into a package for a single test, so that a limit can be met exactly and then
// passed. Both go through the shell and a scratch folder, so the scripts that tool() locates and
// their interpreter must be present, and the first also needs soffice.
std::string tool(const char* name) { return std::string(OSTREL_ARCHIVE_TEST_TOOLS) + "/" + name; }

// The books are made once and shared through the static dir_. The tests treat them as read-only
// and add just one JSON file named after their book, so they can run in any order.
class WorkbookProducers : public ::testing::Test {
 protected:
  // The order matters: producers.py first, then lo.xlsx from the CSV text, and last the export
  // that turns the finished books into CSV. A failed ASSERT_EQ leaves the function, so a later
  // step does not run on missing files.
  static void SetUpTestSuite() {
    // Set before the first assertion, so TearDownTestSuite has a folder to remove even when a
    // later step fails.
    dir_ = new fs::path(scratch("producers"));
    const fs::path& d = *dir_;
    ASSERT_EQ(sh(std::string(kPython) + " " + tool("producers.py") + " " + shq(d)), 0);
    // Values that are easy to misread: a quoted comma inside a field, a date with a time, a date
    // long before 1900, a lower-case boolean and a twenty-digit number, more digits than a double
    // can carry.
    write_text(d / "lo.csv",
               "city,people,founded,capital,share\nOslo,709037,1948-01-01,TRUE,0.125\n"
               "Bergen,291940,2070-06-30,FALSE,-2.5\n\"Trondheim, Nidaros\",214565,1997-03-01 "
               "12:30,FALSE,1e-3\n"
               "Far,1,1048-01-01,true,12345678901234567890\n");
    // A profile inside the scratch folder keeps this run apart from a LibreOffice the user may
    // have open, which would otherwise share the default profile and its lock.
    const std::string soffice =
        "soffice -env:UserInstallation=file://" + (d / "profile").string() + " --headless";
    ASSERT_EQ(sh("cd " + shq(d) + " && " + soffice + " --convert-to xlsx lo.csv >/dev/null 2>&1"),
              0);
    // Every sheet of every book as LibreOffice exports it: raw values, UTF-8.
    ASSERT_EQ(sh("cd " + shq(d) + " && " + soffice +
                 " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,"
                 "false,false,-1' --outdir csv *.xlsx >/dev/null 2>&1"),
              0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Decodes one book, writes the preview as JSON beside it and lets compare.py judge it against
  // the book itself and the CSV folder. Exit status 0 means agreement; otherwise the whole JSON is
  // printed. The ASSERT_TRUE leaves just this helper, which is enough because the callers do
  // nothing after it.
  static void expect_agrees(const std::string& book) {
    auto preview = decode_workbook(read_bytes(*dir_ / book));
    ASSERT_TRUE(preview) << code_text(preview.error());
    write_text(*dir_ / (book + ".json"), preview->to_json_text());
    EXPECT_EQ(
        sh(std::string(kPython) + " -W ignore " + tool("compare.py") + " " + shq(*dir_ / book) +
           " " + shq(*dir_ / (book + ".json")) + " " + shq(*dir_ / "csv")),
        0)
        << preview->to_json_text();
  }

  // A pointer because the folder's name is known only once the suite starts; it is null until
  // SetUpTestSuite runs.
  static fs::path* dir_;
};
fs::path* WorkbookProducers::dir_ = nullptr;

TEST_F(WorkbookProducers, LibreOffice) { expect_agrees("lo.xlsx"); }
TEST_F(WorkbookProducers, Openpyxl) { expect_agrees("openpyxl.xlsx"); }
TEST_F(WorkbookProducers, OpenpyxlIsoDates) { expect_agrees("openpyxl-iso.xlsx"); }
TEST_F(WorkbookProducers, XlsxWriterSharedStrings) { expect_agrees("xlsxwriter.xlsx"); }
TEST_F(WorkbookProducers, XlsxWriterInlineStrings) { expect_agrees("xlsxwriter-inline.xlsx"); }

// Depends on the sheet order in openpyxl.xlsx: index 0 holds plain values, 1 dates, 2 a sheet
// wider than the window.
TEST_F(WorkbookProducers, ValueTypesAndWindow) {
  auto preview = decode_workbook(read_bytes(*dir_ / "openpyxl.xlsx"));
  ASSERT_TRUE(preview);
  const Sheet& values = preview->sheets[0];
  // The counts describe the extent of the sheet's used cells, not what was kept: 26 columns are
  // reported though the window ends after 24, and truncated tells the difference.
  EXPECT_EQ(values.row_count, 100u);
  EXPECT_EQ(values.col_count, 26u);
  EXPECT_TRUE(values.truncated);
  // Searches by zero-based position, so B2 is (1, 1). Null means the cell is not in the preview,
  // whether it was empty or fell outside the window. The pointer refers into the sheet and lives
  // as long as the preview.
  auto at = [&](const Sheet& sheet, std::uint32_t r, std::uint32_t c) -> const SheetCell* {
    for (const SheetCell& cell : sheet.cells) {
      if (cell.row_index == r && cell.col_index == c) return &cell;
    }
    return nullptr;
  };
  // Zero-based position, then display text and type. The small and the large number must appear in
  // full, without an exponent, and the padded string must keep its spaces.
  const std::pair<std::pair<int, int>, std::pair<const char*, const char*>> expected[] = {
      {{1, 2}, {"3", "number"}},
      {{1, 3}, {"0.5", "number"}},
      {{1, 4}, {"0.0000001", "number"}},
      {{1, 7}, {"2500000000000000", "number"}},
      {{2, 0}, {"true", "boolean"}},
      {{2, 2}, {"#N/A", "error"}},
      {{0, 1}, {"<&> \"quoted\"", "string"}},
      {{0, 3}, {"  padded  ", "string"}},
  };
  for (const auto& [where, want] : expected) {
    // Null here would crash the lines below, hence the assertion before the cell is used.
    const SheetCell* cell = at(values, where.first, where.second);
    ASSERT_NE(cell, nullptr) << where.first << "," << where.second;
    EXPECT_EQ(cell->display, want.first);
    EXPECT_EQ(cell->value_type, want.second);
  }
  const Sheet& dates = preview->sheets[1];
  // A date keeps its serial number as display text; just value_type marks it as a date. In the
  // 1900 date system 45292 is 1 January 2024 and the .5 is noon.
  EXPECT_EQ(at(dates, 0, 0)->display, "45292.5");
  EXPECT_EQ(at(dates, 0, 0)->value_type, "date");
  EXPECT_EQ(at(dates, 0, 4)->value_type, "date");    // [h]:mm, a duration
  EXPECT_EQ(at(dates, 0, 5)->value_type, "number");  // "Day" 0.00: the d is quoted
  const Sheet& wide = preview->sheets[2];
  EXPECT_EQ(wide.col_count, 29u);
  EXPECT_TRUE(wide.truncated);
  // Five rows of 24 kept columns make 120 cells; columns 25 to 29 count towards col_count but are
  // dropped.
  EXPECT_EQ(wide.cells.size(), 5u * 24u);
}

// Gives each test its own folder, so specs and packages of one test cannot reach another.
class WorkbookLimits : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch("limits"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites spec.json and book.xlsx, which is fine because the bytes are returned in
  // memory. EXPECT_EQ is used since ASSERT_EQ cannot return from a function with a result.
  std::vector<std::uint8_t> book(const std::string& spec) {
    const fs::path spec_path = dir_ / "spec.json";
    const fs::path out = dir_ / "book.xlsx";
    write_text(spec_path, spec);
    EXPECT_EQ(sh(std::string(kPython) + " " + tool("make_xlsx.py") + " " + shq(spec_path) + " " +
                 shq(out)),
              0);
    return read_bytes(out);
  }
  core::Result<SheetPreview, PreviewError> decode(const std::string& spec) {
    return decode_workbook(book(spec));
  }
  // Pastes the rows into a JSON string without escaping. The data must therefore hold no double
  // quote or backslash, which is why the XML in these tests quotes its attributes with
  // apostrophes.
  static std::string one_sheet(const std::string& data) {
    return R"({"sheets": [{"name": "S", "data": ")" + data + R"("}]})";
  }

  fs::path dir_;
};

TEST_F(WorkbookLimits, InputAndPackage) {
  // Empty input gets the same code as input one byte over the limit, not zip_invalid.
  EXPECT_EQ(decode_workbook({}).error(), PreviewError::source_limit);
  EXPECT_EQ(decode_workbook(std::vector<std::uint8_t>(kWorkbookByteLimit + 1, 0)).error(),
            PreviewError::source_limit);
  const std::string text = "just some text, not a package";
  EXPECT_EQ(decode_workbook(std::vector<std::uint8_t>(text.begin(), text.end())).error(),
            PreviewError::zip_invalid);
  // The package itself is sound here; what fails is the missing workbook part, so the code moves
  // from zip_invalid to workbook_invalid.
  EXPECT_EQ(decode(R"({"sheets": [{"name": "S"}], "omit_workbook": true})").error(),
            PreviewError::workbook_invalid);
  // A sheet without rows is a valid result with zero counts. The text is compared whole, so this
  // also fixes the order of the JSON keys.
  auto ok = decode(one_sheet(""));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_json_text(),
            R"({"sheets":[{"name":"S","rowCount":0,"colCount":0,"truncated":false,"cells":[]}]})");

  // Package-level refusals on archives crafted entry by entry.
  struct Case {
    const char* spec;
    PreviewError expected;
  };
  // The bad entry may be one the preview has no use for: "../x" and "big" still refuse the
  // package. The two declare_size cases hold 8 * 4000 = 32,000 real bytes. Declaring 100 means the
  // stream runs past its promise, an expansion error; declaring 40,000 means it ends early, a
  // damaged archive.
  const Case cases[] = {
      {R"({"entries": [{"name": "xl/workbook.xml", "data": "<a/>"}, {"name": "xl/workbook.xml", "data": "<a/>"}]})",
       PreviewError::zip_invalid},
      {R"({"entries": [{"name": "xl/workbook.xml", "data": "<a/>"}, {"name": "../x", "data": "x"}]})",
       PreviewError::zip_invalid},
      {R"({"entries": [{"name": "xl/workbook.xml", "data": "<a/>"}, {"name": "big", "data": "q", "repeat": 2000000}]})",
       PreviewError::expansion_limit},
      {R"({"entries": [{"name": "xl/workbook.xml", "data": "abcdefgh", "repeat": 4000, "declare_size": 100}]})",
       PreviewError::expansion_limit},
      {R"({"entries": [{"name": "xl/workbook.xml", "data": "abcdefgh", "repeat": 4000, "declare_size": 40000}]})",
       PreviewError::zip_invalid},
      {R"({"entries": [{"name": "other.xml", "data": "<a/>"}]})", PreviewError::workbook_invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_workbook(crafted(dir_, c.spec)).error(), c.expected) << c.spec;
  }
}

TEST_F(WorkbookLimits, RatioBoundary) {
  const auto base = crafted(dir_, R"({"entries": [{"name": "f", "data": "z", "repeat": 3000}]})");
  // The compressed size sits at byte 18 of a local header, little-endian, and this entry's header
  // is at offset 0. Changing declare_size leaves the data alone, so the value holds for the
  // archives built below too.
  const std::uint32_t compressed = base[18] | (base[19] << 8) | (base[20] << 16) | (base[21] << 24);
  // Builds the same entry again with another declared size. If the data took 20 bytes, 20,000
  // would pass the ratio check and 20,020 would not.
  const auto at = [&](std::uint64_t declared) {
    return decode_workbook(crafted(
        dir_, R"({"entries": [{"name": "f", "data": "z", "repeat": 3000, "declare_size": )" +
                  std::to_string(declared) + "}]}"));
  };
  // At 1,000 : 1 the size is accepted (and the stream then comes up short).
  EXPECT_EQ(at(std::uint64_t{compressed} * 1000).error(), PreviewError::zip_invalid);
  EXPECT_EQ(at(std::uint64_t{compressed} * 1001).error(), PreviewError::expansion_limit);
}

TEST_F(WorkbookLimits, EntryCount) {
  // The loop starts at 1 because the workbook entry is already in the list, so count is the total
  // number of entries.
  auto entries = [](int count) {
    std::string spec = R"({"entries": [{"name": "xl/workbook.xml", "data": "<w/>"})";
    for (int i = 1; i < count; ++i)
      spec += R"(, {"name": "e)" + std::to_string(i) + R"(", "method": "stored"})";
    return spec + "]}";
  };
  // 4,096 entries pass the package checks (the workbook itself is then invalid).
  EXPECT_EQ(decode_workbook(crafted(dir_, entries(4096))).error(), PreviewError::workbook_invalid);
  EXPECT_EQ(decode_workbook(crafted(dir_, entries(4097))).error(), PreviewError::expansion_limit);
}

TEST_F(WorkbookLimits, WindowAndEmptyCells) {
  // A100 lies below the window: it raises row_count to 100 and sets truncated, but only A1 is
  // kept.
  auto far = decode(one_sheet(
      R"(<row r='1'><c r='A1'><v>1</v></c></row><row r='100'><c r='A100'><v>2</v></c></row>)"));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->sheets[0].row_count, 100u);
  EXPECT_TRUE(far->sheets[0].truncated);
  ASSERT_EQ(far->sheets[0].cells.size(), 1u);

  std::string columns;
  // A to X are 24 columns, the full width of the window, so nothing is cut. Adding Y raises
  // col_count to 25 and sets truncated while the kept cells stay at 24.
  for (char c = 'A'; c <= 'X'; ++c) columns += std::string("<c r='") + c + "1'><v>1</v></c>";
  auto x = decode(one_sheet("<row r='1'>" + columns + "</row>"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->sheets[0].cells.size(), 24u);
  EXPECT_FALSE(x->sheets[0].truncated);
  auto y = decode(one_sheet("<row r='1'>" + columns + "<c r='Y1'><v>1</v></c></row>"));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->sheets[0].cells.size(), 24u);
  EXPECT_TRUE(y->sheets[0].truncated);
  EXPECT_EQ(y->sheets[0].col_count, 25u);

  // Cells that have a style but no value do not count towards the extent: the result is the same
  // as for an empty sheet, with rowCount 0 despite row 3.
  auto styled = decode(one_sheet("<row r='3'><c r='B3' s='1'/><c r='C3' s='1'></c></row>"));
  ASSERT_TRUE(styled);
  EXPECT_EQ(styled->to_json_text(),
            R"({"sheets":[{"name":"S","rowCount":0,"colCount":0,"truncated":false,"cells":[]}]})");

  // Cells without references follow their row and the cell before them.
  auto implicit = decode(one_sheet(
      "<row><c><v>1</v></c><c t='b'><v>1</v></c></row><row><c t='inlineStr'><is><r><t>a</t></r>"
      "<r><t>b</t></r><rPh><t>x</t></rPh></is></c></row>"));
  ASSERT_TRUE(implicit);
  // The second row starts again at column 0. The two rich-text runs are joined to "ab", and the
  // phonetic text in rPh is left out.
  EXPECT_EQ(implicit->sheets[0].cells,
            (std::vector<SheetCell>{
                {0, 0, "1", "number"}, {0, 1, "true", "boolean"}, {1, 0, "ab", "string"}}));
}

// A cell's s attribute is an index into cellXfs, and that record's numFmtId decides the type. A1
// leads to built-in format 14 and B1 to custom format 164, both dates; C1 leads to format 2, a
// plain number. D1 has no s and takes record 0.
TEST_F(WorkbookLimits, DatesFromStyles) {
  auto preview = decode(
      R"({"sheets": [{"name": "S", "data": "<row r='1'><c r='A1' s='1'><v>45292</v></c><c r='B1' s='2'><v>45292.5</v></c><c r='C1' s='3'><v>3.0</v></c><c r='D1'><v>3.0</v></c></row>"}],
          "styles": "<numFmts count='1'><numFmt numFmtId='164' formatCode='yyyy\\\\-mm\\\\-dd'/></numFmts><cellXfs count='4'><xf numFmtId='0'/><xf numFmtId='14'/><xf numFmtId='164'/><xf numFmtId='2'/></cellXfs>"})");
  ASSERT_TRUE(preview) << code_text(preview.error());
  // Numbers are normalised, so the stored 3.0 is shown as 3.
  EXPECT_EQ(preview->sheets[0].cells, (std::vector<SheetCell>{{0, 0, "45292", "date"},
                                                              {0, 1, "45292.5", "date"},
                                                              {0, 2, "3", "number"},
                                                              {0, 3, "3", "number"}}));
}

TEST_F(WorkbookLimits, SheetCounts) {
  // Left open after "sheet_count": so that each call below appends a number and the closing brace.
  const std::string sheet =
      R"({"sheets": [{"name": "S", "data": "<row r='1'><c r='A1'><v>1</v></c></row>"}], "sheet_count": )";
  EXPECT_EQ(decode(sheet + "0}").error(), PreviewError::sheet_limit);
  auto most = decode(sheet + "256}");
  ASSERT_TRUE(most);
  EXPECT_EQ(most->sheets.size(), 256u);
  EXPECT_EQ(decode(sheet + "257}").error(), PreviewError::sheet_limit);
}

TEST_F(WorkbookLimits, CellsReadPerSheet) {
  // Empty cells count as read.
  auto at_limit =
      decode(R"({"sheets": [{"name": "S", "grid": {"rows": 2000, "cols": 100, "v": ""}}]})");
  // 2000 * 100 = 200,000 cells are read without error. They have no value, so row_count stays 0
  // even though they used up the allowance.
  ASSERT_TRUE(at_limit) << code_text(at_limit.error());
  EXPECT_EQ(at_limit->sheets[0].row_count, 0u);
  auto over = decode(
      R"({"sheets": [{"name": "S", "grid": {"rows": 2000, "cols": 100, "v": "1"},
                      "data": ""}, {"name": "T", "data": "<row r='1'><c r='A1'/></row>"}]})");
  ASSERT_TRUE(over);
  // One more row brings the count to 200,100. That is an error for the whole workbook, unlike the
  // kept-cell limit, which just truncates.
  auto one_more =
      decode(R"({"sheets": [{"name": "S", "grid": {"rows": 2001, "cols": 100, "v": ""}}]})");
  EXPECT_EQ(one_more.error(), PreviewError::cell_limit);
}

TEST_F(WorkbookLimits, KeptCellsPerSheet) {
  // The same cell repeated: 2,000 are kept, the rest only counted.
  std::string cells;
  // Repeats of one reference are neither merged nor refused, so 2,001 copies of A1 pass the limit
  // while staying well inside the window.
  for (int i = 0; i < 2001; ++i) cells += "<c r='A1'><v>1</v></c>";
  auto preview = decode(one_sheet("<row r='1'>" + cells + "</row>"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->sheets[0].cells.size(), 2000u);
  EXPECT_TRUE(preview->sheets[0].truncated);
}

TEST_F(WorkbookLimits, TextLimits) {
  const std::string longest(kCellTextLimit, 'x');
  // Puts one shared string in the table and points a cell in each of n rows at it. The text is
  // charged for each cell that shows it, not once for the table: 64 * 131,072 = 8,388,608 bytes.
  const auto shared = [&](const std::string& text, int cells) {
    std::string data;
    for (int i = 0; i < cells; ++i) {
      data += "<row r='" + std::to_string(i + 1) + "'><c r='A" + std::to_string(i + 1) +
              "' t='s'><v>0</v></c></row>";
    }
    return decode(R"({"sheets": [{"name": "S", "data": ")" + data + R"("}], "shared": [")" + text +
                  R"("]})");
  };
  EXPECT_TRUE(shared(longest, 1));
  EXPECT_EQ(shared(longest + "x", 1).error(), PreviewError::output_limit);
  auto inline_longest = decode(
      one_sheet("<row r='1'><c r='A1' t='inlineStr'><is><t>" + longest + "</t></is></c></row>"));
  EXPECT_TRUE(inline_longest);
  // Inline strings do not pass through the shared table, so they need their own check at the same
  // limit.
  auto inline_over = decode(
      one_sheet("<row r='1'><c r='A1' t='inlineStr'><is><t>" + longest + "x</t></is></c></row>"));
  EXPECT_EQ(inline_over.error(), PreviewError::output_limit);
  // 64 texts of 128 KiB are exactly 8 MiB; a 65th fails the whole workbook.
  auto full = shared(longest, 64);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sheets[0].cells.size(), 64u);
  // Too much text is an error, not a truncated preview.
  EXPECT_EQ(shared(longest, 65).error(), PreviewError::output_limit);
}

TEST_F(WorkbookLimits, HostileXml) {
  // Expanded, b would be just 100 characters, far below the text limit. An error therefore comes
  // from refusing the declaration or the entity, not from the size of the result.
  const std::string laughs =
      R"(<?xml version='1.0'?><!DOCTYPE w [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]>)";
  auto doctype =
      decode(R"({"sheets": [{"name": "S", "prolog": ")" + laughs +
             R"(", "data": "<row r='1'><c r='A1' t='inlineStr'><is><t>&b;</t></is></c></row>"}]})");
  EXPECT_EQ(doctype.error(), PreviewError::workbook_invalid);
  // One bad cell fails the whole workbook; it is not skipped or shown as text. The last two give a
  // boolean that is neither 0 nor 1 and a cell type that does not exist.
  const char* broken[] = {
      "<row r='1'><c r='A1'><v>1</v></row>",            // malformed
      "<row r='1'><c r='ZZZZ1'><v>1</v></c></row>",     // column out of the grid
      "<row r='1'><c r='A1'><v>one</v></c></row>",      // not a number
      "<row r='1'><c r='A1' t='s'><v>7</v></c></row>",  // no such shared string
      "<row r='1'><c r='A1' t='b'><v>2</v></c></row>",
      "<row r='1'><c r='A1' t='q'><v>2</v></c></row>",
  };
  for (const char* data : broken) {
    EXPECT_EQ(decode(one_sheet(data)).error(), PreviewError::workbook_invalid) << data;
  }
}

// n elements nested in one another.
std::string nested(std::size_t n) {
  std::string out;
  // "<x>" and "</x>" are 3 + 4 = 7 bytes a level, so 300,000 levels make 2,100,000 bytes without
  // regrowing the string.
  out.reserve(n * 7);
  for (std::size_t i = 0; i < n; ++i) out += "<x>";
  for (std::size_t i = 0; i < n; ++i) out += "</x>";
  return out;
}

TEST_F(WorkbookLimits, NestingDepthIsBounded) {
  // The parser keeps every open element: a part of nested elements is
  // refused at the depth bound instead of growing with the nesting.
  const std::string sheet =
      R"("sheets": [{"name": "S", "data": "<row r='1'><c r='A1'><v>1</v></c></row>"}])";
  struct Case {
    const char* where;
    std::string spec_for_depth;  // %s: the nested XML
  };
  // Each case puts the nested elements into another part, because the depth bound has to hold
  // wherever XML is parsed. Each template has exactly one %s.
  const Case cases[] = {
      {"workbook.xml", "{" + sheet + R"(, "workbook_tail": "%s"})"},
      {"styles.xml", "{" + sheet + R"(, "styles": "%s"})"},
      {"a sheet",
       R"({"sheets": [{"name": "S", "data": "<row r='1'><c r='A1'><v>1</v></c></row>%s"}]})"},
  };
  for (const Case& c : cases) {
    auto with = [&](std::size_t depth) {
      std::string spec = c.spec_for_depth;
      spec.replace(spec.find("%s"), 2, nested(depth));
      return decode(spec);
    };
    // The root and its parents leave room below the bound for shallow nesting.
    auto shallow = with(200);
    EXPECT_TRUE(shallow) << c.where << ": " << code_text(shallow.error());
    // The pair 200 and 300,000 shows that a bound exists between them; it does not pin its exact
    // value.
    auto deep = with(300'000);
    ASSERT_FALSE(deep) << c.where;
    EXPECT_EQ(deep.error(), PreviewError::workbook_invalid) << c.where;
  }
}

TEST_F(WorkbookLimits, PartsNamedBySeveralSheetsShareTheDecompressionBound) {
  // 256 sheets naming one part of 600 KiB would inflate 150 MiB; the bound
  // of 128 MiB covers every read of the workbook, whatever names a part.
  const std::string shared_part =
      R"({"sheets": [{"name": "S", "data": "<row r='1'><c r='A1'><v>1</v></c></row>", "pad": 614400}],
          "one_sheet_part": true, "sheet_count": %d})";
  // The padding is 614,400 bytes, or 600 KiB. At 256 sheets that adds up to 150 MiB, though no
  // single read comes near the bound.
  auto with = [&](int sheets) {
    std::string spec = shared_part;
    spec.replace(spec.find("%d"), 2, std::to_string(sheets));
    return decode(spec);
  };
  EXPECT_EQ(with(256).error(), PreviewError::expansion_limit);
  // A few names of one part stay within it and read like separate parts.
  auto few = with(3);
  ASSERT_TRUE(few) << code_text(few.error());
  ASSERT_EQ(few->sheets.size(), 3u);
  // Sharing a part must not leave later sheets empty: each sheet gets its own copy of the cell and
  // keeps its own name.
  for (const Sheet& sheet : few->sheets) {
    ASSERT_EQ(sheet.cells.size(), 1u);
    EXPECT_EQ(sheet.cells[0].display, "1");
  }
  EXPECT_EQ(few->sheets[2].name, "S2");
}

}  // namespace
}  // namespace ostrel::archive
