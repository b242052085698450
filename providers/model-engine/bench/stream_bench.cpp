// Native overhead per streamed chunk: the engine reading a stream of 10,000
// small chunks from the loopback provider fake into event lines, against
// the curl program reading the same stream to /dev/null. CPU time is the
// process's own (every engine thread) or the curl child's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/core/child_process.hpp"
#include "providers/model-engine/tests/engine_support.hpp"

namespace ostrel::models {
namespace {

using core::Json;
using network::testing::HttpsFake;
using namespace testing;
using Clock = std::chrono::steady_clock;

// Both benchmarks ask the fake for this many events, so their CPU figures per stream compare the
// same amount of data.
constexpr int kChunks = 10'000;

// Adds user and system time, microseconds scaled to seconds: 2 s and 500,000 us give 2.5. With
// RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void stream_scenario(HttpsFake& fake) {
  fake.scenario(Json::array(
      {{{"path", "/v1/chat/completions"},
        {"response", {{"status", 200}, {"sse", {{"model", "gpt-4o"}, {"count", kChunks}}}}}}}));
}

void BM_EngineStream(benchmark::State& state) {
  auto& fake = HttpsFake::instance();
  stream_scenario(fake);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::mutex mutex;
  std::condition_variable cv;
  // Counts end lines over all iterations and is not reset between them, which is what the wait in
  // the loop relies on.
  int ends = 0;
  std::int64_t events = 0;
  Clock::time_point first_event;
  bool seen_first = false;
  EngineOptions options;
  auto dir = temp_dir("model-bench");
  options.journal_path = (dir / "model-dispatch.sqlite3").string();
  // The sink shares the counters and the first-event time with the benchmark thread, hence the
  // lock; the write to /dev/null stays outside it.
  options.sink = [&](std::string_view line) {
    (void)!::write(null_fd, line.data(), line.size());
    std::lock_guard lock(mutex);
    ++events;
    if (!seen_first && line.find("\"kind\":\"data\"") != std::string_view::npos) {
      seen_first = true;
      first_event = Clock::now();
    }
    if (line.find("\"kind\":\"end\"") != std::string_view::npos) {
      ++ends;
      cv.notify_all();
    }
  };
  options.secrets = test_secrets();
  options.proxies = std::make_shared<NoProxy>();
  // Declared after the mutex, the condition variable and the counters, so it is destroyed before
  // them, and the sink cannot run on dead locals.
  auto engine = ModelEngine::create(std::move(options));
  if (!engine) {
    state.SkipWithError("engine");
    return;
  }
  double cpu = 0;
  double first_ms = 0;
  int n = 0;
  for (auto _ : state) {
    // Built before the CPU reading, so making the payload is not charged to the stream.
    Json payload = payload_for(service_binding("openai", "gpt-4o"));
    double before = cpu_seconds(RUSAGE_SELF);
    {
      // Re-arms the first-data time for this iteration; without it every later iteration would
      // measure from the first stream's data line.
      std::lock_guard lock(mutex);
      seen_first = false;
    }
    auto opened_at = Clock::now();
    if (!(*engine)->open("b" + std::to_string(n), kGeneration, payload)) {
      state.SkipWithError("open");
      return;
    }
    std::unique_lock lock(mutex);
    // Iteration 0 waits for the first end, iteration 1 for the second. Because the predicate is a
    // count, an end that arrives before the wait starts is not lost.
    cv.wait(lock, [&] { return ends > n; });
    first_ms += std::chrono::duration<double, std::milli>(first_event - opened_at).count();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    ++n;
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  // A total of 0.5 CPU seconds over 10 streams reads as 50 ms per stream.
  state.counters["cpu_ms_per_stream"] = cpu * 1e3 / n;
  state.counters["open_to_first_data_ms"] = first_ms / n;
  ::close(null_fd);
}

void BM_CurlStream(benchmark::State& state) {
  auto& fake = HttpsFake::instance();
  stream_scenario(fake);
  const std::string body = R"({"model":"gpt-4o","stream":true})";
  double cpu = 0;
  double first_ms = 0;
  int n = 0;
  for (auto _ : state) {
    core::Command command;
    command.program = "/usr/bin/curl";
    command.stdin_mode = core::Stdio::pipe;
    // The body goes to /dev/null, so the -w time is all that reaches standard output. --connect-to
    // sends the connection to the loopback fake while the URL, and with it the TLS name, stays
    // that of the real host; --cacert makes curl accept the fake's certificate.
    command.args = {"-sS",
                    "--http1.1",
                    "-o",
                    "/dev/null",
                    "-w",
                    "%{time_starttransfer}",
                    "--connect-to",
                    "api.openai.com:443:127.0.0.1:" + std::to_string(fake.port()),
                    "--cacert",
                    (fake.dir() / "ca.pem").string(),
                    "-H",
                    "Content-Type: application/json",
                    "-d",
                    body,
                    "https://api.openai.com/v1/chat/completions"};
    double before = cpu_seconds(RUSAGE_CHILDREN);
    auto child = core::Child::spawn(command);
    if (!child) {
      state.SkipWithError("curl");
      return;
    }
    auto out = child->communicate("", 1 << 20);
    if (!out || !out->status.success()) {
      state.SkipWithError("curl failed");
      return;
    }
    // Read only after communicate has returned an exit status, since a child still running would
    // add nothing to RUSAGE_CHILDREN.
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    // curl prints seconds, so 0.0123 counts as 12.3 ms.
    first_ms += std::stod(out->out) * 1e3;
    ++n;
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(kChunks) * n, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_stream"] = cpu * 1e3 / n;
  state.counters["first_byte_ms"] = first_ms / n;
}

// Real time is used because the work happens on engine threads or in a child process, where the
// benchmark thread's own CPU time would say little.
BENCHMARK(BM_EngineStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CurlStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace ostrel::models

BENCHMARK_MAIN();
