// The vault watcher on the real file system: latency from an outside
// write+close to the change callback (median and 95th percentile), CPU per
// 10,000 reported changes, and memory held while a process rewrites files
// without pause for a minute.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace {

using namespace ostrel::kb;
using Clock = std::chrono::steady_clock;

// Declared ahead of the store in each benchmark, so it is destroyed after the store and the
// directory outlives the watch on it.
struct BenchVault {
  BenchVault() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-watch-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchVault() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// An open that fails returns quietly; the latency run then meets it as a wait that times out.
void write_close(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// User plus system time of the whole process, all threads included, so only differences between
// two calls are useful. 2 s and 500,000 µs give 2.5.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory in KiB as the kernel reports it, or 0 when the status file can't be read or has
// no such line.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    // Drops the rest of the line, so the next word read is a key again and not part of a value.
    status.ignore(4096, '\n');
  }
  return 0;
}

// Counts callbacks and remembers the last hash seen per path.
struct Sink {
  // Held by the callback while it updates `count` and `last`, and by wait_count while it tests the
  // count.
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t count = 0;
  // A later event for a path overwrites the earlier one, so this shows the newest reported state,
  // not a history.
  std::map<std::string, std::optional<std::string>> last;
  WatchCallbacks callbacks() {
    WatchCallbacks c;
    c.on_change = [this](const VaultChangeEvent& e) {
      std::lock_guard lock(mutex);
      ++count;
      last[e.rel_path] = e.observed_hash;
      arrived.notify_all();
    };
    return c;
  }
  // `n` is a total since the Sink was made, not a number of further events. The count is tested
  // before sleeping, so events that came before the call are included; false means the limit
  // passed first.
  bool wait_count(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return count >= n; });
  }
};

void BM_WriteToCallbackLatency(benchmark::State& state) {
  BenchVault vault;
  auto store = std::move(*DocumentStore::open(vault.path));
  Sink sink;
  if (!store->start_watch(sink.callbacks())) {
    state.SkipWithError("watch failed");
    return;
  }
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    // Taken before the write, so a callback that arrives ahead of the wait still counts as the
    // change being waited for.
    const std::size_t before = sink.count;
    const auto start = Clock::now();
    write_close(vault.path + "/note.md", "round " + std::to_string(round++));
    if (!sink.wait_count(before + 1, std::chrono::seconds(5))) {
      state.SkipWithError("change lost");
      return;
    }
    // Covers the write, the watcher's delay and the wake-up of this thread. The sleep below is
    // left out here but is part of the iteration time the benchmark reports, so the counters carry
    // the latency.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Past the quiet period, so each write is a burst of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::sort(ms.begin(), ms.end());
  // With 40 samples this is index 20, the upper of the two middle values.
  state.counters["median_ms"] = ms[ms.size() / 2];
  // 40 * 95 / 100 gives index 38, the second largest of 40 samples.
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_WriteToCallbackLatency)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CpuPerTenThousandChanges(benchmark::State& state) {
  for (auto _ : state) {
    BenchVault vault;
    auto store = std::move(*DocumentStore::open(vault.path));
    Sink sink;
    if (!store->start_watch(sink.callbacks())) {
      state.SkipWithError("watch failed");
      return;
    }
    // Made after the watch has started, so the folder is itself new to the watcher. The wait below
    // asks for 10,001 changes, one more than the files written.
    std::filesystem::create_directories(vault.path + "/many");
    const double cpu_before = cpu_seconds();
    std::thread writer([&] {
      for (int i = 0; i < 10000; ++i) {
        write_close(vault.path + "/many/f" + std::to_string(i) + ".md", std::to_string(i));
      }
    });
    writer.join();
    const double writer_cpu = cpu_seconds() - cpu_before;
    if (!sink.wait_count(10001, std::chrono::seconds(60))) {
      state.SkipWithError("changes lost");
      return;
    }
    // Counters are assigned, not added up, so the report shows the values of the last iteration.
    state.counters["changes"] = static_cast<double>(sink.count);
    // The writer's own system calls are part of the process total; the
    // watcher's share is the rest.
    state.counters["cpu_s_total"] = cpu_seconds() - cpu_before;
    state.counters["cpu_s_writer"] = writer_cpu;
  }
}
BENCHMARK(BM_CpuPerTenThousandChanges)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A minute of rewrites of 200 files with no pause longer than a few
// milliseconds: bursts still come (at most every half second), memory
// stays flat, and the last write of the run is reported with its bytes.
void BM_MinuteOfChurn(benchmark::State& state) {
  for (auto _ : state) {
    BenchVault vault;
    auto store = std::move(*DocumentStore::open(vault.path));
    Sink sink;
    if (!store->start_watch(sink.callbacks())) {
      state.SkipWithError("watch failed");
      return;
    }
    const long rss_start = rss_kib();
    long rss_peak = rss_start;
    // The argument is the length of the run in seconds.
    const auto end = Clock::now() + std::chrono::seconds(state.range(0));
    std::uint64_t writes = 0;
    std::string last_bytes;
    while (Clock::now() < end) {
      last_bytes = "write " + std::to_string(writes);
      // The files are rewritten in rotation: write 200 goes to f0.md again. With the 500 µs pause
      // below, the same file comes round no sooner than every 100 ms.
      write_close(vault.path + "/f" + std::to_string(writes % 200) + ".md", last_bytes);
      ++writes;
      // Memory is sampled once per 1,000 writes, which keeps the reading of the status file from
      // slowing the churn.
      if (writes % 1000 == 0) rss_peak = std::max(rss_peak, rss_kib());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // `writes` has already moved past the last write, hence the minus one: after 401 writes the
    // last went to f0.md with the text "write 400". The path is relative, to match the keys in
    // `last`.
    const std::string last_path = "f" + std::to_string((writes - 1) % 200) + ".md";
    const auto wanted = ostrel::kb::content_hash(last_bytes);
    bool delivered = false;
    // Allows up to 50 waits of 100 ms, about 5 s, for the final change. The sleep comes before the
    // lock is taken, so the callback can get in between checks.
    for (int i = 0; i < 50 && !delivered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lock(sink.mutex);
      // A path not reported yet gets an empty entry here, which compares unequal to the wanted
      // hash, so the loop keeps waiting. An older write's hash fails in the same way.
      delivered = sink.last[last_path] == wanted;
    }
    state.counters["writes"] = static_cast<double>(writes);
    state.counters["changes"] = static_cast<double>(sink.count);
    state.counters["rss_start_kib"] = static_cast<double>(rss_start);
    state.counters["rss_peak_kib"] = static_cast<double>(rss_peak);
    state.counters["last_delivered"] = delivered ? 1 : 0;
    if (!delivered) state.SkipWithError("the last change was not delivered");
  }
}
BENCHMARK(BM_MinuteOfChurn)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
