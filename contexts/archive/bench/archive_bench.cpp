// Opening a 64 MiB archive of 4,096 entries, against `unzip -l` over the
// same file; decoding a 50 MiB workbook, against a plain expat pass over
// the same parts (libzip decompression, no-op handlers). Each run reports
// the peak resident memory it added, as a multiple of the input size.
// Hostile workbooks: a workbook part of 14 million nested elements beside
// the same size of flat ones, and 256 sheets naming one 60 MiB part.
// The inputs are made once by Python and kept in /tmp/ostrel_archive_bench.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "contexts/archive/workbook_preview.hpp"
#include "contexts/archive/zip_browser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::archive;

// Inputs are looked up here by file name alone. After a change to a maker script, delete the old
// input, or the benchmarks go on using it.
const fs::path kDir = "/tmp/ostrel_archive_bench";

// 4,096 entries of 16,000 random bytes make 65,536,000 bytes, which deflate cannot shrink, so the
// archive stays near its full size. The fixed seed makes the contents repeatable.
constexpr const char* kArchiveMaker = R"(
import os, random, sys, zipfile
random.seed(1)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(4096):
        z.writestr('file%04d.bin' % i, random.randbytes(16000))
)";

// Ten sheets of 200,000 cells (numbers, shared and inline strings), shared
// strings, and an incompressible media part bringing the file to ~50 MiB.
constexpr const char* kWorkbookMaker = R"(
import random, sys, zipfile
random.seed(2)
M = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
P = 'http://schemas.openxmlformats.org/package/2006/relationships'
def col(i):
    s = ''
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    sheets = 10
    z.writestr('xl/workbook.xml', '<workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets></workbook>' % (M, R,
        ''.join('<sheet name="S%d" sheetId="%d" r:id="r%d"/>' % (i, i + 1, i) for i in range(sheets))))
    z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns="%s">%s<Relationship Id="s" Type="%s/sharedStrings" Target="sharedStrings.xml"/></Relationships>' % (P,
        ''.join('<Relationship Id="r%d" Type="%s/worksheet" Target="worksheets/s%d.xml"/>' % (i, R, i) for i in range(sheets)), R))
    z.writestr('xl/sharedStrings.xml', '<sst xmlns="%s">%s</sst>' % (M, ''.join('<si><t>word %d %s</t></si>' % (i, 'x' * (i % 40)) for i in range(50000))))
    for s in range(sheets):
        rows = []
        for r in range(8000):
            cells = []
            for c in range(25):
                k = (r * 25 + c) % 3
                ref = '%s%d' % (col(c), r + 1)
                if k == 0:
                    cells.append('<c r="%s"><v>%.6f</v></c>' % (ref, random.random() * 1e6))
                elif k == 1:
                    cells.append('<c r="%s" t="s"><v>%d</v></c>' % (ref, random.randrange(50000)))
                else:
                    cells.append('<c r="%s" t="inlineStr"><is><t>t%d</t></is></c>' % (ref, random.randrange(1 << 30)))
            rows.append('<row r="%d">%s</row>' % (r + 1, ''.join(cells)))
        z.writestr('xl/worksheets/s%d.xml' % s, '<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (M, ''.join(rows)))
    size = sum(i.compress_size for i in z.infolist())
    z.writestr(zipfile.ZipInfo('xl/media/image1.bin'), random.randbytes(52428800 - 200000 - size), compress_type=zipfile.ZIP_STORED)
)";

// Returns the bytes of the named input, running its maker script first if the file does not exist
// yet. An empty result means that making or reading it failed, and callers skip their benchmark on
// it.
std::vector<std::uint8_t> input(const char* name, const char* maker) {
  const fs::path path = kDir / name;
  if (!fs::exists(path)) {
    fs::create_directories(kDir);
    const fs::path script = kDir / (std::string(name) + ".py");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python reads it.
    std::ofstream(script) << maker;
    // Python writes to a temporary name and the rename comes last, so an interrupted run leaves no
    // half-made file under the final name. kDeepMaker also tests for this suffix when it chooses
    // its contents.
    const std::string tmp = path.string() + ".tmp";
    // The paths go to the shell unquoted, so input names must hold no spaces or shell characters.
    if (std::system(("/usr/bin/python3 " + script.string() + " " + tmp).c_str()) != 0) return {};
    fs::rename(tmp, path);
  }
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Resident-set high-water mark in bytes; clear_refs resets it.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB: stoull skips the leading blanks and stops at the unit, so
    // "VmHWM: 2048 kB" becomes 2,097,152 bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Gives the resident size at this moment, the baseline that is subtracted from the peak. Like
// peak_rss(), it returns 0 if the line is not found.
std::size_t current_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Writing 5 sets the high-water mark back to the current resident size. Without it, peak_rss()
// would still show the highest point of earlier iterations or benchmarks.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The subtraction is unsigned, so peak must not be below base; callers see to this by resetting
// the mark before they read base. With a 50 MiB input and 100 MiB added, peak_x_input is (100 +
// 50) / 50 = 3.
void report_memory(benchmark::State& state, std::size_t base, std::size_t peak, std::size_t size) {
  state.counters["input_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["peak_added_MiB"] = static_cast<double>(peak - base) / (1 << 20);
  // The input itself counts: a caller holds it while the work runs.
  state.counters["peak_x_input"] =
      static_cast<double>(peak - base + size) / static_cast<double>(size);
}

void BM_OpenArchive(benchmark::State& state) {
  const auto bytes = input("archive.zip", kArchiveMaker);
  if (bytes.empty()) return state.SkipWithError("cannot make the archive");
  std::size_t base = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // open() is handed the vector by move, so each iteration needs a fresh copy. It is made with
    // the timer paused and before base is read, so neither its time nor its memory counts as the
    // cost of opening.
    std::vector<std::uint8_t> copy = bytes;
    reset_peak();
    base = current_rss();
    state.ResumeTiming();
    auto archive = Archive::open(std::move(copy));
    // Checking the entry count keeps a failed or partial listing from being reported as a fast
    // one.
    if (!archive || archive->entries().size() != 4096) return state.SkipWithError("open failed");
    // Read while the archive is still alive. Each iteration overwrites base and peak, so the
    // report shows the last one.
    peak = peak_rss();
    benchmark::DoNotOptimize(archive);
  }
  report_memory(state, base, peak, bytes.size());
}
BENCHMARK(BM_OpenArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipList(benchmark::State& state) {
  // Called to make sure the file exists; the bytes themselves are not needed, since unzip reads
  // the file from disk.
  if (input("archive.zip", kArchiveMaker).empty()) return state.SkipWithError("no archive");
  const std::string command = "unzip -l " + (kDir / "archive.zip").string() + " >/dev/null";
  // The time includes starting a shell and the unzip process, not just reading the directory.
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
// Wall-clock time is essential here: the work happens in a child process, whose CPU time does not
// show up in this process's own figure.
BENCHMARK(BM_UnzipList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeWorkbook(benchmark::State& state) {
  const auto bytes = input("workbook.xlsx", kWorkbookMaker);
  if (bytes.empty()) return state.SkipWithError("cannot make the workbook");
  std::size_t base = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The input is already loaded and stays alive throughout, so base includes it. report_memory()
    // adds its size back once.
    reset_peak();
    base = current_rss();
    state.ResumeTiming();
    auto preview = decode_workbook(bytes);
    if (!preview) return state.SkipWithError(std::string(code_text(preview.error())).c_str());
    // Turning the preview into JSON is part of the measured work. The peak is read afterwards,
    // with the preview and its text both in memory.
    std::string json = preview->to_json_text();
    peak = peak_rss();
    benchmark::DoNotOptimize(json);
  }
  report_memory(state, base, peak, bytes.size());
}
BENCHMARK(BM_DecodeWorkbook)->Unit(benchmark::kMillisecond)->UseRealTime();

// xl/workbook.xml of 44 MB: after the sheet list, 14 million elements each
// inside the last (never closed), or the same bytes as empty siblings.
constexpr const char* kDeepMaker = R"(
import sys, zipfile
M = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
P = 'http://schemas.openxmlformats.org/package/2006/relationships'
flat = sys.argv[1].endswith('flat.xlsx.tmp')
tail = '<a/>' * 10500000 if flat else '<a>' * 14000000
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    # Stored: deflate would take it past the ratio bound before any XML is read.
    z.writestr(zipfile.ZipInfo('xl/workbook.xml'), '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="S" sheetId="1" r:id="r1"/></sheets>%s%s' % (M, R, tail, '</workbook>' if flat else ''))
    z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns="%s"><Relationship Id="r1" Type="%s/worksheet" Target="worksheets/s.xml"/></Relationships>' % (P, R))
    z.writestr('xl/worksheets/s.xml', '<worksheet xmlns="%s"><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>' % M)
)";

// 256 sheets whose relationships all name one 60 MiB worksheet part.
constexpr const char* kSharedPartMaker = R"(
import random, sys, zipfile
random.seed(3)
M = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
P = 'http://schemas.openxmlformats.org/package/2006/relationships'
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('xl/workbook.xml', '<workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets></workbook>' % (M, R,
        ''.join('<sheet name="S%d" sheetId="%d" r:id="r%d"/>' % (i, i + 1, i) for i in range(256))))
    z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns="%s">%s</Relationships>' % (P,
        ''.join('<Relationship Id="r%d" Type="%s/worksheet" Target="worksheets/s.xml"/>' % (i, R) for i in range(256))))
    cell = '<row><c><v>1</v></c></row>'
    z.writestr('xl/worksheets/s.xml', '<worksheet xmlns="%s"><sheetData>%s</sheetData><!--%s--></worksheet>' % (M, cell, random.randbytes(31457280).hex()))
)";

// Decodes one hostile workbook, which must fail with `expected`; reports the
// peak memory and the code.
void decode_hostile(benchmark::State& state, const char* name, const char* maker) {
  // Shared by the three hostile cases. The file name matters as well as the maker, because
  // kDeepMaker picks deep or flat contents from it.
  const auto bytes = input(name, maker);
  if (bytes.empty()) return state.SkipWithError("cannot make the workbook");
  std::size_t base = 0, peak = 0;
  std::string code;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    base = current_rss();
    state.ResumeTiming();
    auto preview = decode_workbook(bytes);
    peak = peak_rss();
    // The outcome becomes the benchmark's label, so the report shows which error code ended the
    // decoding, or "ok" if it succeeded.
    code = preview ? "ok" : std::string(code_text(preview.error()));
  }
  report_memory(state, base, peak, bytes.size());
  state.SetLabel(code);
}

// Measures what nesting costs: 14,000,000 open tags of three bytes that are never closed, so a
// parser has to keep track of them all at once.
void BM_DeepWorkbookPart(benchmark::State& state) {
  decode_hostile(state, "deep.xlsx", kDeepMaker);
}
BENCHMARK(BM_DeepWorkbookPart)->Unit(benchmark::kMillisecond)->UseRealTime();

// The counterpart to the deep case: 10,500,000 empty elements of four bytes are 42,000,000 bytes,
// as many as the deep tags take. A difference between the two results therefore comes from depth,
// not size.
void BM_FlatWorkbookPart(benchmark::State& state) {
  decode_hostile(state, "flat.xlsx", kDeepMaker);
}
BENCHMARK(BM_FlatWorkbookPart)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part is 31,457,280 random bytes written as hex, which makes 60 MiB of XML comment around a
// single cell. Reading it afresh for each of the 256 sheets would mean decompressing 15 GiB.
void BM_SheetsNamingOnePart(benchmark::State& state) {
  decode_hostile(state, "shared-part.xlsx", kSharedPartMaker);
}
// The count is fixed at one so that the library does not repeat this heavy case to fill its
// minimum time.
BENCHMARK(BM_SheetsNamingOnePart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The floor: every XML part decompressed and parsed once by expat with no
// handlers, as a C program would.
void BM_ExpatPass(benchmark::State& state) {
  const auto bytes = input("workbook.xlsx", kWorkbookMaker);
  if (bytes.empty()) return state.SkipWithError("cannot make the workbook");
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer: bytes keeps ownership and must outlive the
    // archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    // On success the archive takes over the source, so there is no separate call to free it.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const std::string name = zip_get_name(archive, i, 0);
      // Skips the large media part, which is not XML and would only add reading time.
      if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
      zip_file_t* file = zip_fopen_index(archive, i, 0);
      // The parser is namespace-aware, so the floor includes the cost of resolving prefixes. Each
      // part needs a new parser, because one parser handles one document.
      XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
      zip_int64_t n = 0;
      while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) {
        XML_Parse(parser, buffer.data(), static_cast<int>(n), XML_FALSE);
      }
      // An empty final chunk tells expat that the document has ended, which the loop cannot know
      // while it is still reading.
      XML_Parse(parser, buffer.data(), 0, XML_TRUE);
      XML_ParserFree(parser);
      zip_fclose(file);
    }
    // Closes the archive without trying to write anything back, and releases the source with it.
    zip_discard(archive);
    zip_error_fini(&error);
  }
}
BENCHMARK(BM_ExpatPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main(), so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
