// 1,000 cell patches on a ~20 MB workbook written by LibreOffice, against
// unpacking and repacking the same package with the unzip and zip tools; and
// one cell patched and the file replaced durably, beside a plain C program
// with libzip doing the same (unzip, patch, deflate, durable replace).
// The workbook is made once (LibreOffice converts a generated flat ODS) and
// kept in /tmp/ostrel_tabra_bench for later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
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

// Writes `bytes` to `path` as a crash would leave either the old or the new
// file: a temporary beside it, fsync, rename, fsync of the folder.
int durable_replace(const char* path, const char* bytes, size_t size) {
  char tmp[4096];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  for (size_t at = 0; at < size;) {
    ssize_t n = ::write(fd, bytes + at, size - at);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp, path) != 0) return -1;
  char dir[4096];
  std::snprintf(dir, sizeof dir, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (slash) *slash = '\0';
  int dfd = ::open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = ::fsync(dfd);
  ::close(dfd);
  return rc;
}

// The baseline, written as a plain C program would be: libzip reads every
// entry, the value of A2 in the first worksheet is spliced in, every entry is
// deflated again at level 6 (or, with `copy_untouched`, the untouched ones
// keep their compressed data) and the file is replaced durably.
int c_patch_one_cell(const char* package, size_t size, const char* out_path, int copy_untouched) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* in_src = zip_source_buffer_create(package, size, 0, &error);
  zip_t* in = zip_open_from_source(in_src, ZIP_RDONLY, &error);
  if (!in) return -1;
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* out = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  zip_source_keep(sink);
  zip_int64_t count = zip_get_num_entries(in, 0);
  std::vector<char*> held(static_cast<size_t>(count), nullptr);
  int rc = 0;
  for (zip_int64_t i = 0; i < count && rc == 0; ++i) {
    zip_stat_t st;
    zip_stat_index(in, static_cast<zip_uint64_t>(i), 0, &st);
    const int sheet = std::strcmp(st.name, "xl/worksheets/sheet1.xml") == 0;
    zip_source_t* data = nullptr;
    if (copy_untouched && !sheet) {
      data = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED, 0, 0);
    } else {
      char* text = static_cast<char*>(std::malloc(st.size + 16));
      zip_file_t* f = zip_fopen_index(in, static_cast<zip_uint64_t>(i), 0);
      zip_uint64_t len = f ? static_cast<zip_uint64_t>(zip_fread(f, text, st.size)) : 0;
      if (f) zip_fclose(f);
      text[len] = '\0';
      if (sheet) {
        char* cell = std::strstr(text, "<c r=\"A2\"");
        char* v = cell ? std::strstr(cell, "<v>") : nullptr;
        char* end = v ? std::strstr(v, "</v>") : nullptr;
        if (end) {
          std::memmove(v + 4, end, static_cast<size_t>(text + len - end) + 1);
          v[3] = '1';
          len = std::strlen(text);
        }
      }
      held[static_cast<size_t>(i)] = text;
      data = zip_source_buffer(out, text, len, 0);
    }
    zip_int64_t at = zip_file_add(out, st.name, data, ZIP_FL_ENC_RAW);
    if (at < 0) rc = -1;
    if (rc == 0 && !(copy_untouched && !sheet))
      zip_set_file_compression(out, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 6);
  }
  if (rc == 0 && zip_close(out) != 0) rc = -1;
  zip_discard(in);
  for (char* text : held) std::free(text);
  zip_stat_t st;
  if (rc == 0 && zip_source_stat(sink, &st) == 0 && zip_source_open(sink) == 0) {
    char* bytes = static_cast<char*>(std::malloc(st.size));
    zip_source_read(sink, bytes, st.size);
    zip_source_close(sink);
    rc = durable_replace(out_path, bytes, st.size);
    std::free(bytes);
  }
  zip_source_free(sink);
  zip_error_fini(&error);
  return rc;
}

const std::string kOut = (kDir / "patched.xlsx").string();

// The engine's one-cell patch and the same durable replace, the whole of a
// save's own work on the package.
void BM_OneCellPatchAndDurableReplace(benchmark::State& state) {
  const auto& package = workbook();
  std::vector<CellPatch> one = {SetValue{0, "A2", CellValue(1.0)}};
  for (auto _ : state) {
    auto out = apply_patches(package, one);
    if (!out || durable_replace(kOut.c_str(), out->data(), out->size()) != 0) {
      state.SkipWithError("patch or replace failed");
      break;
    }
  }
  state.counters["package_MB"] = static_cast<double>(package.size()) / 1e6;
}
BENCHMARK(BM_OneCellPatchAndDurableReplace)->Unit(benchmark::kMillisecond)->Iterations(3);

// The C baseline, deflating every entry as the engine must (its entries are
// written with the fixed settings), and beside it what copying the untouched
// entries' compressed data would cost, which those settings rule out.
void BM_BaselineC_UnzipPatchDeflateDurableReplace(benchmark::State& state, int copy_untouched) {
  const auto& package = workbook();
  for (auto _ : state) {
    if (c_patch_one_cell(package.data(), package.size(), kOut.c_str(), copy_untouched) != 0) {
      state.SkipWithError("baseline failed");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_BaselineC_UnzipPatchDeflateDurableReplace, deflating_every_entry, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_BaselineC_UnzipPatchDeflateDurableReplace, copying_untouched_entries, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
