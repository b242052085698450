// Time from process entry to "owners_prepared" of the real program on the
// headless backend, as it records it in startup-timings.json (one frame-ready
// line makes it write the file). Run with
// --benchmark_repetitions=N --benchmark_report_aggregates_only=true for the
// median over N starts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace {

namespace fs = std::filesystem;

// The newline sits in an ordinary literal beside the raw one, where \n would stay two characters
// and the request line would have no end.
constexpr std::string_view kFrameReadyLine =
    R"({"id":1,"command":"desktop_startup_frame_ready","args":{}})"
    "\n";

// A missing or unreadable file leaves the text empty, which does not parse and so gives nothing.
// The first mark with the wanted stage wins.
std::optional<double> owners_prepared_ms(const fs::path& timings) {
  std::ifstream in(timings, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = ostrel::core::parse_json(ss.str());
  if (!doc) return std::nullopt;
  for (const auto& mark : (*doc)["marks"])
    if (mark["stage"] == "owners_prepared") return mark["elapsedMs"].get<double>();
  return std::nullopt;
}

// One iteration is one start of the program. The time reported is the one the program recorded, so
// spawning, waiting and parsing here are not counted.
void BM_StartToOwnersPrepared(benchmark::State& state) {
  char tmpl[] = "/tmp/ostrel-startup-bench-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  ostrel::core::Command command;
  command.program = OSTREL_DESKTOP_EXE;
  command.args = {"--headless"};
  command.environment = {{"OSTREL_APP_DATA_DIR", data.string()}, {"PATH", "/usr/bin:/bin"}};
  command.stdin_mode = ostrel::core::Stdio::pipe;
  command.stdout_mode = ostrel::core::Stdio::null;
  for (auto _ : state) {
    // Without this, a start that writes no file would be scored with the previous start's figure.
    fs::remove(data / "startup-timings.json");
    auto child = ostrel::core::Child::spawn(command);
    if (!child) {
      state.SkipWithError("cannot start ostrel-desktop");
      break;
    }
    (void)child->stdin_pipe().write_all(kFrameReadyLine);
    // Ends the child's input before the wait below, as a child reading to the end of its input
    // would otherwise never exit.
    child->stdin_pipe().close();
    auto status = child->wait();
    auto elapsed = owners_prepared_ms(data / "startup-timings.json");
    if (!status || !status->success() || !elapsed) {
      state.SkipWithError("no owners_prepared mark");
      break;
    }
    // The library takes seconds: 250 ms is passed as 0.25.
    state.SetIterationTime(*elapsed / 1000.0);
  }
  fs::remove_all(data);
}
BENCHMARK(BM_StartToOwnersPrepared)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
