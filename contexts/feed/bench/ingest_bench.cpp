// Ingestion through the repository: 1,000 subscriptions of 50 entries each,
// then the same entries again (every one known, as after a refresh that
// brings nothing new).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "contexts/feed/infrastructure/repository.hpp"
#include "contexts/feed/tests/test_support.hpp"

namespace ostrel::feed {
namespace {

Json entries_for(int feed) {
  Json entries = Json::array();
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(feed) + "-" + std::to_string(i);
    entries.push_back(Json{{"guid", "g" + n},
                           {"url", "https://news.example/" + n},
                           {"title", "Title " + n},
                           {"summary", "<p>Summary &amp; text " + n + "</p>"},
                           {"content", "Body " + n},
                           {"author", "A"},
                           {"published_at", "2024-01-01T00:00:00+00:00"},
                           {"language", "en"}});
  }
  return entries;
}

void BM_IngestThousandFeeds(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir tmp;
    testing::TestPermit permit;
    auto repo = std::move(*SqliteFeedRepository::open(tmp.path()));
    std::vector<std::string> subs;
    for (int f = 0; f < 1000; ++f)
      subs.push_back((*repo->commit(
          "feed.subscription.create",
          Json{{"input", {{"title", "F"}, {"url", "https://f" + std::to_string(f) + ".example/"}}}},
          permit))["id"]);
    std::vector<Json> inputs;
    for (int f = 0; f < 1000; ++f)
      inputs.push_back(Json{{"subscriptionId", subs[f]}, {"entries", entries_for(f)}});
    // The first fetch stores at most 20 entries; seed one signal so all 50 are examined.
    for (int f = 0; f < 1000; ++f)
      (void)repo->commit(
          "feed.fetch.commit",
          Json{{"subscriptionId", subs[f]}, {"entries", Json::array({Json{{"guid", "seed"}}})}},
          permit);
    state.ResumeTiming();
    for (const auto& in : inputs)
      benchmark::DoNotOptimize(repo->commit("feed.fetch.commit", in, permit));
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& in : inputs)
      benchmark::DoNotOptimize(repo->commit("feed.fetch.commit", in, permit));
    state.counters["repeat_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  state.counters["entries_per_s"] = benchmark::Counter(
      50'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestThousandFeeds)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::feed

BENCHMARK_MAIN();
