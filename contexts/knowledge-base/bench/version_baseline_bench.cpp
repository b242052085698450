// What keeping history costs a save: the first save of a note, which keeps
// the replaced bytes as its "baseline" version, against the same save of a
// note that already has a version (the save then only lists its version
// folder). One of each per iteration, alternating, so a shared machine's
// noise falls on both; reports the medians and the overhead of the version.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"

namespace {

using namespace ostrel::kb;
using Clock = std::chrono::steady_clock;

struct BenchVault {
  BenchVault() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-version-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    store = std::move(*DocumentStore::open(path));
  }
  ~BenchVault() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // A new note holding `text`, with its identity.
  std::string note(const std::string& text) {
    const std::string name = "n" + std::to_string(count++) + ".md";
    const int fd =
        ::open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    ::close(fd);
    const std::vector<std::string> paths{name};
    return (*store->observe_paths(paths))[0].stable_id;
  }
  std::string path;
  std::unique_ptr<DocumentStore> store;
  int count = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

void BM_SaveWithVersionBaseline(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string before(size, 'a');
  const std::string after(size, 'b');
  const std::string before_hash = content_hash(before);
  BenchVault vault;
  const auto timed_save = [&](const std::string& id) {
    const auto start = Clock::now();
    auto saved = vault.store->write(id, after, before_hash);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return saved && std::holds_alternative<WrittenOutcome>(saved->value) ? us : -1.0;
  };
  std::vector<double> with_us;
  std::vector<double> without_us;
  bool with_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string fresh = vault.note(before);
    const std::string versioned = vault.note(before);
    const bool recorded =
        vault.store->record_version(versioned, as_bytes(before), versions::VersionSource::Manual)
            .has_value();
    state.ResumeTiming();
    const double w0 = with_first ? timed_save(fresh) : 0;
    const double wo = timed_save(versioned);
    const double w = with_first ? w0 : timed_save(fresh);
    with_first = !with_first;
    if (!recorded || w < 0 || wo <= 0 || vault.store->versions(fresh)->size() != 1) {
      state.SkipWithError("save failed");
      return;
    }
    with_us.push_back(w);
    without_us.push_back(wo);
  }
  const double with_median = median(with_us);
  const double without_median = median(without_us);
  state.counters["with_baseline_us"] = with_median;
  state.counters["without_us"] = without_median;
  state.counters["version_share"] = without_median > 0 ? with_median / without_median - 1 : 0;
}

BENCHMARK(BM_SaveWithVersionBaseline)
    ->Arg(10 * 1024)
    ->Arg(1024 * 1024)
    ->Iterations(60)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
