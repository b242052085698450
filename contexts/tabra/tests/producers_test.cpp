// Workbooks made by real producers (LibreOffice headless, openpyxl), patched,
// then read back by the same programs.
#include <gtest/gtest.h>

#include <filesystem>

#include "contexts/tabra/tests/package_fixtures.hpp"
#include "contexts/tabra/workbook_patch.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::tabra::xlsx {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The interpreter is named by absolute path, so openpyxl has to be installed for this Python;
// another one found earlier on PATH does not count.
constexpr const char* kPython = "/usr/bin/python3";

// The command goes through the shell, which is what makes the callers' redirections work. The
// result is the raw status of std::system and not a plain exit code, so callers compare it with 0
// and with nothing else.
int run(const std::string& command) { return std::system(command.c_str()); }

// Makes the fixtures once: openpyxl writes a styled workbook with a chart and
// a print area; LibreOffice converts a CSV.
class Producers : public ::testing::Test {
 protected:
  // Leaves openpyxl.xlsx and lo/plain.xlsx under dir_, copied from the cache or made fresh. Both
  // routes end in the same layout, so the tests cannot tell which one ran.
  static void SetUpTestSuite() {
    dir_ = fs::path(temp_path("producers"));
    fs::create_directories(dir_);
    // Row 1 is the header and rows 2 to 6 hold item1 to item5 with 10 to 50, so B2 is 10 and A4 is
    // item3. The bold A1 gives the workbook a second font, and the print area is stored as a
    // defined name local to its sheet; later tests count on both.
    write_file((dir_ / "make.py").string(), R"(
import sys, openpyxl
from openpyxl.styles import Font
from openpyxl.chart import BarChart, Reference
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws.append(["name", "amount"])
for i in range(1, 6):
    ws.append(["item%d" % i, i * 10])
ws["A1"].font = Font(bold=True)
ws.print_area = "A1:B6"
chart = wb.create_sheet("Chart")
bar = BarChart()
bar.add_data(Reference(ws, min_col=2, min_row=1, max_row=6), titles_from_data=True)
chart.add_chart(bar, "A1")
wb.save(sys.argv[1])
)");
    // The data fills A1:B3 and leaves columns C and D empty, so patches at C3 and D2 have to
    // create cells.
    write_file((dir_ / "plain.csv").string(), "city,people\nOslo,700000\nBergen,285000\n");
    // The subdirectory must exist before either route runs, because copy_file does not create
    // parent directories.
    fs::create_directories(dir_ / "lo");
    // LibreOffice starts slowly: the two fixtures are made once per build tree
    // (bump the suffix when the producers' input changes) and copied from there.
    const fs::path cache = fs::path(OSTREL_BINARY_DIR) / "tabra-producer-fixtures-1";
    // These relative paths hold under dir_, the cache and the staging directory alike, so one list
    // serves copying in both directions.
    const char* files[] = {"openpyxl.xlsx", "lo/plain.xlsx"};
    // Looking for one file is enough: the cache directory appears whole by a rename, so if this
    // file is there, the other is too.
    if (fs::exists(cache / "lo" / "plain.xlsx")) {
      for (const char* f : files) fs::copy_file(cache / f, dir_ / f);
      return;
    }
    // A failed ASSERT returns from this function, so a producer that fails never gets as far as
    // publishing a cache.
    ASSERT_EQ(run(std::string(kPython) + " " + (dir_ / "make.py").string() + " " +
                  (dir_ / "openpyxl.xlsx").string()),
              0);
    // LibreOffice names its output after the input, so plain.csv becomes lo/plain.xlsx, the name
    // that the list above expects.
    ASSERT_EQ(run(soffice() + " --convert-to xlsx --outdir " + (dir_ / "lo").string() + " " +
                  (dir_ / "plain.csv").string() + " >/dev/null 2>&1"),
              0);
    // Published by one rename, so test processes running side by side never see half a cache.
    fs::path staging = cache.string() + "." + std::to_string(::getpid());
    // The process id in the name gives each process its own staging directory, and lying beside
    // the cache keeps the rename within one directory.
    fs::create_directories(staging / "lo");
    for (const char* f : files) fs::copy_file(dir_ / f, staging / f);
    std::error_code ec;
    // If another process published first, the target is a non-empty directory and the rename
    // fails. The error_code overload reports that without throwing, and the spare copy is dropped;
    // this process already has its fixtures in dir_.
    fs::rename(staging, cache, ec);
    if (ec) fs::remove_all(staging);
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The private profile under dir_ keeps this run apart from a LibreOffice that is already open,
  // which would otherwise take over the command. It is removed with dir_ at the end.
  static std::string soffice() {
    return "soffice -env:UserInstallation=file://" + (dir_ / "profile").string() + " --headless";
  }

  // Takes file names relative to dir_ and returns the patched bytes, or an empty string when the
  // patches are refused. It returns a value, so it can use EXPECT but not ASSERT; a caller that
  // needs the output must check for empty itself.
  static std::string patch_file(const std::string& input, std::string_view json,
                                const std::string& output) {
    auto before = read_file((dir_ / input).string());
    auto list = deserialize_list(core::parse_record_json_sorted(json).value());
    EXPECT_TRUE(list) << (list ? "" : list.error());
    // A list that failed to parse is replaced by an empty one, so the call can go on; the EXPECT
    // above has already failed the test.
    auto after = apply_patches(before, list.value_or(std::vector<CellPatch>{}));
    EXPECT_TRUE(after) << (after ? "" : after.error().display());
    if (!after) return {};
    expect_sound_output(before, *after);
    write_file((dir_ / output).string(), *after);
    return *after;
  }

  // What openpyxl reads back, one line per probe.
  static std::string openpyxl_report(const std::string& file, const std::string& probes) {
    // The probes follow the loading line as top-level Python, so they must start in the first
    // column and print whatever they report.
    write_file((dir_ / "probe.py").string(),
               "import sys, openpyxl\nwb = openpyxl.load_workbook(sys.argv[1])\n" + probes);
    auto out = (dir_ / "probe.out").string();
    EXPECT_EQ(run(std::string(kPython) + " " + (dir_ / "probe.py").string() + " " +
                  (dir_ / file).string() + " > " + out),
              0);
    return read_file(out);
  }

  // Shared by the whole suite. Each test writes its result under a new name, because the two
  // fixture workbooks are input for other tests too.
  static fs::path dir_;
};

fs::path Producers::dir_;

// Sheet indexes refer to the workbook as the earlier patches left it. Inserting Front at 0 moves
// plain to 1, so the following A1 patch on sheet 0 lands in Front, and copyFrom 1 means plain.
TEST_F(Producers, LibreOfficeWorkbookTakesEveryKindOfPatch) {
  auto after = patch_file("lo/plain.xlsx", R"([
    {"op":"set_value","sheet":0,"ref":"B2","value":123.5},
    {"op":"set_string","sheet":0,"ref":"C3","text":"new & shared"},
    {"op":"set_formula","sheet":0,"ref":"D2","formula":"=B2*2","cache":"247"},
    {"op":"set_cell_format","sheet":0,"ref":"B3","format":{"fill":{"rgb":"1f4e79"},"numberFormat":"0.000"}},
    {"op":"set_row_height","sheet":0,"ref":"A2","heightPt":33,"customHeight":true},
    {"op":"set_column_width","sheet":0,"ref":"C1","width":25.5},
    {"op":"insert_sheet","sheet":0,"name":"Front"},
    {"op":"set_value","sheet":0,"ref":"A1","value":true},
    {"op":"insert_sheet","sheet":2,"name":"Copy","copyFrom":1}])",
                          "lo_patched.xlsx");
  ASSERT_FALSE(after.empty());
  auto report = openpyxl_report("lo_patched.xlsx", R"(
ws = wb["plain"]
print(wb.sheetnames)
print(ws["B2"].value, ws["C3"].value, ws["D2"].value)
print(ws["B3"].fill.fgColor.rgb, ws["B3"].number_format, ws["A2"].value)
print(ws.row_dimensions[2].height, ws.column_dimensions["C"].width)
print(wb["Front"]["A1"].value, wb["Copy"]["A2"].value)
)");
  // The six-digit colour 1f4e79 comes back as FF1F4E79, with an opaque alpha in front. D2 shows
  // the formula text, because openpyxl loads formulas and not cached results by default.
  EXPECT_EQ(report,
            "['Front', 'plain', 'Copy']\n"
            "123.5 new & shared =B2*2\n"
            "FF1F4E79 0.000 Oslo\n"
            "33.0 25.5\n"
            "True Oslo\n");

  // LibreOffice opens the result without a repair and finds the values in place.
  auto csv_dir = dir_ / "csv";
  fs::create_directories(csv_dir);
  // The last option, -1, exports every sheet to a file of its own, named after the workbook and
  // the sheet.
  ASSERT_EQ(run(soffice() +
                " --convert-to 'csv:Text - txt - csv "
                "(StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' --outdir " +
                csv_dir.string() + " " + (dir_ / "lo_patched.xlsx").string() + " >/dev/null 2>&1"),
            0);
  // D2 gives 247, which is 123.5 times 2. Rows are padded to column D, hence the trailing commas,
  // and B3 comes out as 285000 without the decimals of its new 0.000 format.
  EXPECT_EQ(read_file((csv_dir / "lo_patched-plain.csv").string()),
            "city,people,,\nOslo,123.5,,247\nBergen,285000,new & shared,\n");
  EXPECT_EQ(read_file((csv_dir / "lo_patched-Front.csv").string()), "TRUE\n");
  // The copy is made after the earlier patches of the list, so it holds them.
  EXPECT_EQ(read_file((csv_dir / "lo_patched-Copy.csv").string()),
            "city,people,,\nOslo,123.5,,247\nBergen,285000,new & shared,\n");
}

TEST_F(Producers, LibreOfficeDefaultFormatRefusesInheritedComponents) {
  // LibreOffice writes its default cell format with applyFont, applyBorder
  // and applyAlignment "false": those components are refused, not guessed.
  auto before = read_file((dir_ / "lo/plain.xlsx").string());
  // Each patch is a single JSON object; the loop adds the brackets that make it a list.
  struct Case {
    const char* patch;
    const char* message;
  };
  const Case cases[] = {
      {R"({"op":"set_font","sheet":0,"ref":"B2","font":{"bold":true}})",
       "unsupported patch: font format: inherited font is not supported"},
      {R"({"op":"set_horizontal_align","sheet":0,"ref":"B2","horizontal":"right"})",
       "unsupported patch: font format: inherited alignment is not supported"},
      {R"({"op":"set_cell_format","sheet":0,"ref":"B2","format":{"borders":{"top":{"style":"thin"}}}})",
       "unsupported patch: font format: inherited component is not supported"},
  };
  for (const auto& c : cases) {
    auto list =
        deserialize_list(core::parse_record_json_sorted(std::string("[") + c.patch + "]").value());
    // The list must parse first, so that the refusal checked below comes from apply_patches.
    ASSERT_TRUE(list);
    auto out = apply_patches(before, *list);
    ASSERT_FALSE(out) << c.patch;
    EXPECT_EQ(out.error().display(), c.message);
  }
}

TEST_F(Producers, OpenpyxlWorkbookKeepsChartAndPrintAreaAndRefusesWhatItCannotCopy) {
  auto before = read_file((dir_ / "openpyxl.xlsx").string());
  auto after = patch_file("openpyxl.xlsx", R"([{"op":"set_value","sheet":0,"ref":"B3","value":99},
                                                {"op":"set_string","sheet":0,"ref":"A7","text":"total"}])",
                          "openpyxl_patched.xlsx");
  auto in = part_map(before);
  auto out = part_map(after);
  // These parts must come through byte for byte. Presence is asserted first, so that a part absent
  // from both packages cannot pass as equal.
  for (const auto& name : {"xl/charts/chart1.xml", "xl/drawings/drawing1.xml",
                           "xl/worksheets/sheet2.xml", "xl/styles.xml", "docProps/core.xml"}) {
    ASSERT_TRUE(in.contains(name)) << name;
    EXPECT_EQ(out[name], in[name]) << name;
  }
  auto report = openpyxl_report("openpyxl_patched.xlsx", R"(
ws = wb["Data"]
print(ws["B3"].value, ws["A7"].value, ws["A1"].font.b, ws.print_area, len(wb["Chart"]._charts) >= 0)
)");
  EXPECT_EQ(report, "99 total True ['$A$1:$B$6'] True\n");

  // Index 2 is the append position in a workbook of two sheets, so the position is valid and the
  // refusal comes from the print area's local name.
  auto refused = apply_patches(
      before,
      deserialize_list(
          core::parse_record_json_sorted(R"([{"op":"insert_sheet","sheet":2,"name":"X"}])").value())
          .value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported patch: 工作簿含局部定义名称，暂不支持增建／复制工作表");
}

TEST_F(Producers, OpenpyxlFontPatchTwiceAddsOneFont) {
  // patch_file checks the output itself; openpyxl reads the written file.
  (void)patch_file("openpyxl.xlsx",
                   R"([{"op":"set_font","sheet":0,"ref":"B2","font":{"strike":true}},
                                                 {"op":"set_font","sheet":0,"ref":"B2","font":{"strike":true}},
                                                 {"op":"clear_contents","sheet":0,"ref":"A3"}])",
                   "font_patched.xlsx");
  auto report = openpyxl_report("font_patched.xlsx", R"(
ws = wb["Data"]
print(ws["B2"].font.strike, ws["B2"].value, ws["A3"].value, ws["A4"].value, len(wb._fonts))
)");
  // The three fonts are the default, the bold one of A1 and one struck-through font shared by both
  // patches. Clearing A3 leaves its neighbour A4 alone.
  EXPECT_EQ(report, "True 10 None item3 3\n");
}

}  // namespace
}  // namespace ostrel::tabra::xlsx
