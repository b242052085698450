// Dispatcher overhead on the headless backend: one invocation from the
// page's side to its reply, for sync and async rows, directly and over the
// ipc scheme's HTTP mapping; and a long text parameter's decoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <string>

#include "platform/webview/command_table.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::webview {
namespace {

// Builds a fresh app with one window, main, the label the benchmarks invoke from. The benchmarks
// call it before their timed loop, so registering commands and starting the pool are not measured.
std::shared_ptr<HeadlessApp> make_app() {
  auto table = std::make_shared<CommandTable>();
  // Shared by the sync and async rows, so that their difference is the dispatch and not the body.
  // A missing n is answered as 0.
  auto echo = [](const WebviewInfo&, std::string value, std::optional<std::uint64_t> n) {
    return reply_json(core::OrderedJson{{"value", value}, {"n", n.value_or(0)}});
  };
  (void)table->add(command("bench_sync_echo", CommandMode::sync,
                           params(window(), text("value"), optional(u64("n"))), echo));
  (void)table->add(command("bench_async_echo", CommandMode::async,
                           params(window(), text("value"), optional(u64("n"))), echo));
  (void)table->add(command("bench_text_size", CommandMode::sync, params(text("value")),
                           [](std::string value) { return reply_json(value.size()); }));
  AppSpec spec;
  spec.windows.push_back(WindowConfig{.label = "main"});
  spec.invoke = Dispatcher(table, make_thread_pool()).handler();
  return *HeadlessApp::build(std::move(spec));
}

// Neither echo command declares the member ignored: it adds parsing work but is never decoded. The
// echo answers value hello and n 42.
const std::string kArgs = R"({"value":"hello","n":42,"ignored":[1,2,3]})";

void BM_SyncRoundTrip(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    InvokeReply reply;
    // The callback writes to a local by reference, so it has to run before the iteration ends.
    app->invoke("main", "bench_sync_echo", JsonPayload{kArgs},
                [&](InvokeReply r) { reply = std::move(r); });
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SyncRoundTrip);

void BM_AsyncRoundTrip(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    // get blocks until the reply is there, so one invocation at a time is in flight.
    auto reply = app->invoke("main", "bench_async_echo", JsonPayload{kArgs}).get();
    benchmark::DoNotOptimize(reply);
  }
}
// Wall time, because this thread mostly waits and its own CPU time would leave out the work done
// on the pool.
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

void BM_AsyncPipelined64(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    std::vector<std::future<InvokeReply>> futures;
    futures.reserve(64);
    for (int i = 0; i < 64; ++i) {
      // All 64 are sent before the first reply is awaited, so the pool can overlap them.
      futures.push_back(app->invoke("main", "bench_async_echo", JsonPayload{kArgs}));
    }
    for (auto& f : futures) benchmark::DoNotOptimize(f.get());
  }
  // Counts invocations rather than batches: 1000 iterations report 64000 items.
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_AsyncPipelined64)->UseRealTime();

void BM_NotFound(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    InvokeReply reply;
    // make_app registers no command of this name, so this times the refusal.
    app->invoke("main", "bench_unknown_cmd", JsonPayload{kArgs},
                [&](InvokeReply r) { reply = std::move(r); });
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_NotFound);

void BM_SyncOverIpcScheme(benchmark::State& state) {
  auto app = make_app();
  SchemeRequest request;
  request.method = "POST";
  request.uri = "ipc://localhost/bench_sync_echo";
  request.headers = {{"Content-Type", "application/json"}};
  // The same arguments as the direct sync run, so the two can be compared to see the cost of the
  // HTTP mapping. The request is built once, outside the loop.
  request.body = Bytes(kArgs.begin(), kArgs.end());
  request.webview_label = "main";
  for (auto _ : state) {
    SchemeResponse response;
    app->request(request, [&](SchemeResponse r) { response = std::move(r); });
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_SyncOverIpcScheme);

// A long text parameter, with an escaped line feed every 64 bytes as a
// note's text has, from the payload to the command's body.
void BM_LongTextParameter(benchmark::State& state) {
  auto app = make_app();
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string args = R"({"value":")";
  for (std::size_t i = 0; i < size; i += 64) {
    // 62 letters and the two characters of the escape make 64 payload bytes, which decode to 63.
    // The sizes below are multiples of 64, so no chunk is cut short.
    args.append(std::min<std::size_t>(62, size - i), 'x') += "\\n";
  }
  args += "\"}";
  for (auto _ : state) {
    // The payload is moved into the invocation, so each iteration needs a new copy of args; the
    // pause keeps that copy out of the time.
    state.PauseTiming();
    JsonPayload payload{args};
    state.ResumeTiming();
    InvokeReply reply;
    app->invoke("main", "bench_text_size", std::move(payload),
                [&](InvokeReply r) { reply = std::move(r); });
    if (!reply) state.SkipWithError("not answered");
    benchmark::DoNotOptimize(reply);
  }
  // Counts the whole payload text: the 4 MiB case has 4194304 bytes of value and 12 of JSON around
  // it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_LongTextParameter)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::webview
BENCHMARK_MAIN();
