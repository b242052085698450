// 1,000 cell patches on a ~20 MB workbook written by LibreOffice, against
// unpacking and repacking the same package with the unzip and zip tools.
// The workbook is made once (LibreOffice converts a generated flat ODS) and
// kept in /tmp/ostrel_tabra_bench for later runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "contexts/tabra/workbook_patch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::tabra::xlsx;

const fs::path kDir = "/tmp/ostrel_tabra_bench";
constexpr int kSheets = 4;
constexpr int kRows = 135000;

constexpr const char* kGenerator = R"(
import random, sys
random.seed(7)
sheets, rows = int(sys.argv[1]), int(sys.argv[2])
words = ["alpha","beta","gamma","delta","omega","sigma","kappa","lambda","theta","zeta"]
out = open(sys.argv[3], "w")
out.write('<?xml version="1.0" encoding="UTF-8"?>\n<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>')
for s in range(sheets):
    out.write('<table:table table:name="S%d">' % (s + 1))
    for r in range(rows):
        a = random.randint(0, 10**9); b = random.random() * 1000
        t = "%s %d" % (random.choice(words), random.randint(0, 10**6))
        out.write('<table:table-row><table:table-cell office:value-type="float" office:value="%d"/><table:table-cell office:value-type="float" office:value="%.4f"/><table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="%d"/></table:table-row>' % (a, b, t, r))
    out.write('</table:table>')
out.write('</office:spreadsheet></office:body></office:document>')
)";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string& workbook() {
  static const std::string bytes = [] {
    auto xlsx = kDir / "large.xlsx";
    if (!fs::exists(xlsx)) {
      fs::create_directories(kDir);
      std::ofstream(kDir / "gen.py") << kGenerator;
      auto fods = kDir / "large.fods";
      std::system(fmt::format("/usr/bin/python3 {} {} {} {}", (kDir / "gen.py").string(), kSheets,
                              kRows, fods.string())
                      .c_str());
      std::system(
          fmt::format(
              "soffice -env:UserInstallation=file://{}/profile --headless --convert-to xlsx "
              "--outdir {} {} >/dev/null 2>&1",
              kDir.string(), kDir.string(), fods.string())
              .c_str());
      fs::remove(fods);
    }
    return read_all(xlsx);
  }();
  return bytes;
}

std::vector<CellPatch> thousand_patches() {
  std::mt19937 rng(11);
  std::vector<CellPatch> out;
  for (int i = 0; i < 1000; ++i) {
    auto sheet = static_cast<std::uint32_t>(i % kSheets);
    auto row = std::uniform_int_distribution<int>(1, kRows)(rng);
    if (i % 4 == 3) {
      out.push_back(SetString{sheet, fmt::format("C{}", row), fmt::format("edit {}", i)});
    } else {
      out.push_back(
          SetValue{sheet, fmt::format("{}{}", i % 2 ? 'A' : 'B', row), CellValue(i * 1.5)});
    }
  }
  return out;
}

void BM_ApplyThousandCellPatches(benchmark::State& state) {
  const auto& package = workbook();
  auto patches = thousand_patches();
  for (auto _ : state) {
    auto out = apply_patches(package, patches);
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["package_MB"] = static_cast<double>(package.size()) / 1e6;
}
BENCHMARK(BM_ApplyThousandCellPatches)->Unit(benchmark::kSecond)->Iterations(2);

void BM_ApplyOneCellPatch(benchmark::State& state) {
  const auto& package = workbook();
  std::vector<CellPatch> one = {SetValue{0, "A2", CellValue(1.0)}};
  for (auto _ : state) {
    auto out = apply_patches(package, one);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ApplyOneCellPatch)->Unit(benchmark::kSecond)->Iterations(2);

void BM_UnzipAndZipWithTools(benchmark::State& state) {
  workbook();
  auto command = fmt::format(
      "cd {0} && rm -rf unpacked repacked.xlsx && unzip -q large.xlsx -d unpacked && "
      "cd unpacked && zip -q -r -X ../repacked.xlsx .",
      kDir.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip/zip failed");
  }
}
BENCHMARK(BM_UnzipAndZipWithTools)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
