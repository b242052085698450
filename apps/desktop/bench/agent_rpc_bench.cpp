// agent_rpc through the real agent host and native host: one renderer
// method that reads the native host's storage, timed per round trip (run
// with --benchmark_repetitions=N for the median and the 95th percentile of
// the repetitions); and events from a host to the UI port, per second, with
// every event validated on the way.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include "apps/desktop/agent/agent_rpc.hpp"
#include "apps/desktop/shell/runtime_target.hpp"
#include "apps/desktop/tests/runtime_copy.hpp"
#include "platform/core/json.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::core::Json;
using namespace ostrel::desktop::agent;

const fs::path kSource = OSTREL_SOURCE_DIR;

struct Runtime {
  fs::path root;
  // A copy of the build's runtime folder; `host` replaces agent-host.mjs.
  explicit Runtime(const fs::path& host = {}) {
    std::string pattern = (fs::temp_directory_path() / "ostrel-agent-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    std::vector<std::pair<std::string, fs::path>> replace;
    if (!host.empty()) replace.emplace_back("agent-host.mjs", host);
    ostrel::desktop::testing::copy_runtime_folder(root, replace);
  }
  ~Runtime() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  LaunchOptions options() const {
    LaunchOptions options;
    options.resource_dir = root / "resources";
    options.data_dir = root / "data";
    options.target = std::string(ostrel::desktop::kRuntimeTarget);
    return options;
  }
};

void BM_AgentRpcRoundTrip(benchmark::State& state) {
  Runtime runtime;
  auto bridge = Bridge::launch(runtime.options(), {});
  if (!bridge || !(*bridge)->initialize_startup()) {
    state.SkipWithError("the agent host did not start");
    return;
  }
  // The first call starts the native host and bootstraps its storage.
  (void)forward_agent_rpc(**bridge, "listModelServiceConfigurations", Json::object(), nullptr);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply =
        forward_agent_rpc(**bridge, "listModelServiceConfigurations", Json::object(), nullptr);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!reply) state.SkipWithError(reply.error().c_str());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
  }
}
BENCHMARK(BM_AgentRpcRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_HostEventsToUi(benchmark::State& state) {
  Runtime runtime(kSource / "apps/desktop/agent/tests/scripted-agent-host.mjs");
  std::atomic<std::size_t> seen{0};
  BridgePorts ports;
  ports.emit_event = [&](const Json&) { seen.fetch_add(1); };
  auto bridge = Bridge::launch(runtime.options(), std::move(ports));
  if (!bridge || !(*bridge)->initialize_startup()) {
    state.SkipWithError("the scripted host did not start");
    return;
  }
  const auto batch = static_cast<std::size_t>(state.range(0));
  Json events = Json::array();
  for (std::size_t i = 0; i < batch; ++i) {
    events.push_back(Json::parse(R"({"subscriptionId":"s","kind":"live","frame":{
        "schemaVersion":"runvale/v1","runId":"r","attemptId":"a","messageId":"m","revision":"1",
        "kind":"text.delta","payload":{"text":"a few words of a streamed answer"}}})"));
  }
  const Json input = {{"events", events}};
  for (auto _ : state) {
    auto reply = (*bridge)->exchange("events", input, true);
    if (!reply) state.SkipWithError(reply.error().c_str());
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(seen.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostEventsToUi)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
