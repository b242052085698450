// IPC round trips page -> native -> page through real WebKitGTK. Run by hand
// under platform/webview/gtk/tests/run_gtk_tests.sh. Each run starts one
// application whose page times its own invokes with performance.now(); the
// counters give the median latency and calls per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/webview/gtk/gtk_backend.hpp"
#include "platform/webview/gtk/tests/gtk_test_support.hpp"

namespace ostrel::webview::gtk {
namespace {

using core::OrderedJson;
using namespace testing;

constexpr int kCalls = 2000;
constexpr int kParallel = 32;

// mode 0: one JSON call at a time; 1: kParallel JSON calls in flight;
// 2: one call at a time answered with 64 KiB of raw bytes. Sequential modes
// record the mean latency of each group of 20 calls (the page clock is
// coarsened to 1 ms); the parallel mode records each call's own latency.
std::string page_module(int mode) {
  return "const B = window.__OSTREL__; const mode = " + std::to_string(mode) +
         "; const calls = " + std::to_string(kCalls) +
         "; const parallel = " + std::to_string(kParallel) + R"JS(;
for (let i = 0; i < 50; i++) await B.invoke("bench_echo", { i });  // warm-up
const times = [];
const group = 20;
const start = performance.now();
if (mode === 1) {
  for (let done = 0; done < calls; done += parallel) {
    const batch = [];
    for (let k = 0; k < parallel; k++) {
      const t0 = performance.now();
      batch.push(B.invoke("bench_echo", { i: done + k }).then(() => times.push(performance.now() - t0)));
    }
    await Promise.all(batch);
  }
} else {
  const name = mode === 2 ? "bench_bytes" : "bench_echo";
  // performance.now() is coarsened to 1 ms: time groups of calls instead.
  for (let i = 0; i < calls; i += group) {
    const t0 = performance.now();
    for (let k = 0; k < group; k++) await B.invoke(name, { i: i + k });
    times.push((performance.now() - t0) / group);
  }
}
const totalMs = performance.now() - start;
await B.invoke("bench_report", { times, totalMs });
)JS";
}

struct Figures {
  std::vector<double> times;
  double total_ms = 0;
};

Figures run_page(int mode) {
  Figures figures;
  AppSpec spec;
  spec.identifier = unique_app_id("bench");
  spec.single_instance = false;
  spec.windows = {WindowConfig{"main", "/index.html", "bench", 400, 300}};
  spec.assets = asset_table({
      {"/index.html",
       {"text/html", "<!doctype html><script type=\"module\" src=\"/bench.js\"></script>",
        "default-src 'self'; script-src 'self'; connect-src 'self' ipc:"}},
      {"/bench.js", {"text/javascript", page_module(mode), ""}},
  });
  const Bytes blob(64 * 1024, 0x5a);
  spec.invoke = [&](Invocation& inv) {
    if (inv.command == "bench_echo") {
      const auto& text = std::get<JsonPayload>(inv.payload).text;
      auto parsed = core::parse_ordered_json(text);
      inv.resolver.resolve(parsed ? *parsed : OrderedJson(nullptr));
    } else if (inv.command == "bench_bytes") {
      inv.resolver.resolve_bytes(blob);
    } else if (inv.command == "bench_report") {
      auto parsed = core::parse_ordered_json(std::get<JsonPayload>(inv.payload).text);
      if (parsed) {
        figures.times = (*parsed)["times"].get<std::vector<double>>();
        figures.total_ms = (*parsed)["totalMs"].get<double>();
      }
      inv.resolver.resolve(nullptr);
      close_all_later(inv.app);
    } else {
      return false;
    }
    return true;
  };
  std::vector<std::string> argv{"ostrel-bench"};
  (void)make_backend()->run(std::move(spec), argv);
  return figures;
}

void BM_IpcRoundTrip(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  Figures figures;
  for (auto _ : state) {
    figures = run_page(mode);
    state.SetIterationTime(figures.total_ms / 1000.0);
  }
  if (figures.times.empty()) {
    state.SkipWithError("the page did not report");
    return;
  }
  std::sort(figures.times.begin(), figures.times.end());
  auto at = [&](double q) {
    return figures.times[static_cast<std::size_t>(q * (figures.times.size() - 1))];
  };
  state.counters["median_us"] = at(0.5) * 1000.0;
  state.counters["p99_us"] = at(0.99) * 1000.0;
  state.counters["calls_per_s"] = kCalls / (figures.total_ms / 1000.0);
}

BENCHMARK(BM_IpcRoundTrip)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::webview::gtk

BENCHMARK_MAIN();
