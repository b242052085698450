// One large input line through `ostrel-desktop --headless` (line reader,
// line check, argument hand-over, the command's own decoding) beside the
// bare SAX parser accepting the same line, in the same run, and the JSON
// codec's own check and decode of it (and of a text with escapes, as a
// note's). The arguments
// carry a long text the command decodes and ignores, so the reply stays
// small. Each iteration starts the application; `range(0)` 0 shows that
// fixed cost. Counter: the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/shell/headless_runner.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/json.hpp"

namespace {

std::string line_of(std::size_t pad) {
  std::string line = R"({"id":1,"command":"test_fail_with","args":{"failure":"done","pad":")";
  line.append(pad, 'x');
  line += "\"}}\n";
  return line;
}

// The same with an escaped line feed every 64 bytes, as a note's text has.
std::string escaped_line_of(std::size_t pad) {
  std::string line = R"({"id":1,"command":"test_fail_with","args":{"failure":"done","pad":")";
  for (std::size_t i = 0; i < pad; i += 64)
    line.append(std::min<std::size_t>(62, pad - i), 'x') += "\\n";
  line += "\"}}\n";
  return line;
}

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_HeadlessLineThroughRunner(benchmark::State& state) {
  const std::string line = line_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    ostrel::desktop::AssemblyOptions options;
    options.app_data_dir = std::filesystem::temp_directory_path() / "ostrel-headless-line-bench";
    options.home_dir = "/nonexistent-home";
    options.test_commands = true;
    options.resource_dir = OSTREL_RESOURCE_DIR;
    auto assembly = ostrel::desktop::assemble_application(options);
    const int in = ::memfd_create("headless-bench", MFD_CLOEXEC);
    if (!assembly || in < 0 || !ostrel::core::write_all(in, line) ||
        ::lseek(in, 0, SEEK_SET) != 0) {
      state.SkipWithError("set-up failed");
      break;
    }
    state.ResumeTiming();
    std::ostringstream out, err;
    const int rc = ostrel::desktop::run_headless(std::move(assembly->spec), in, out, err);
    ::close(in);
    if (rc != 0 || out.str().find(R"("error":"done")") == std::string::npos) {
      state.SkipWithError("the line was not answered");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_HeadlessLineThroughRunner)
    ->Arg(0)
    ->Arg(16 << 20)
    ->Arg(100'000'000)
    ->Unit(benchmark::kMillisecond);

// Runs `step` over one line `make` gives, each iteration; the line's bytes
// are what it processed.
template <std::string (*make)(std::size_t), auto step>
void over_line(benchmark::State& state) {
  const std::string line = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(step(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

bool checks(const std::string& line) { return ostrel::core::validate_json(line).has_value(); }
bool decodes(const std::string& line) { return ostrel::core::parse_json(line).has_value(); }

// The line check alone (no value tree, string values not decoded), and the
// arguments' full decode into a value tree, on the same line.
void BM_LineCheck(benchmark::State& state) { over_line<line_of, checks>(state); }
BENCHMARK(BM_LineCheck)->Arg(16 << 20)->Arg(100'000'000)->Unit(benchmark::kMillisecond);

void BM_LineDecode(benchmark::State& state) { over_line<line_of, decodes>(state); }
BENCHMARK(BM_LineDecode)->Arg(16 << 20)->Arg(100'000'000)->Unit(benchmark::kMillisecond);

void BM_LineDecodeEscapedText(benchmark::State& state) {
  over_line<escaped_line_of, decodes>(state);
}
BENCHMARK(BM_LineDecodeEscapedText)->Arg(16 << 20)->Arg(100'000'000)->Unit(benchmark::kMillisecond);

// The floor: nlohmann's SAX parser accepting the line, no values built.
bool accepts(const std::string& line) { return ostrel::core::Json::accept(line); }
void BM_SaxAcceptBaseline(benchmark::State& state) { over_line<line_of, accepts>(state); }
BENCHMARK(BM_SaxAcceptBaseline)->Arg(16 << 20)->Arg(100'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
