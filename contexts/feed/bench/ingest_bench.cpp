// Ingestion of 1,000 subscriptions of 50 entries each: through the
// repository alone, then the same entries again (every one known, as after a
// refresh that brings nothing new); and end to end through the service from
// a real nginx on loopback, where the repeated refresh is answered 304.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "contexts/feed/application/service.hpp"
#include "contexts/feed/bench/bench_support.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "contexts/feed/tests/nginx_rig.hpp"
#include "contexts/feed/tests/test_support.hpp"

namespace ostrel::feed {
namespace {

// Entry i of a feed gets the key "feed-i", so feed 7, entry 3 has guid "g7-3". Keys never repeat
// across feeds or match the guid "seed", and the same feed number always gives the same entries,
// so a second commit of them finds nothing new.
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

// The reported time covers only the first commit of the 50 entries per feed. Setup runs with the
// timer paused, and the repeat pass is clocked by hand into its own counter.
void BM_IngestThousandFeeds(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Locals are destroyed in reverse order, so the repository goes before the directory object it
    // was opened on. Keep tmp declared first.
    testing::TempDir tmp;
    testing::TestPermit permit;
    auto repo = std::move(*SqliteFeedRepository::open(tmp.path()));
    std::vector<std::string> subs;
    for (int f = 0; f < 1000; ++f)
      subs.push_back((*repo->commit(
          "feed.subscription.create",
          Json{{"input", {{"title", "F"}, {"url", "https://f" + std::to_string(f) + ".example/"}}}},
          permit))["id"]);
    // Built ahead so that making the JSON stays out of the timed section. Both passes send these
    // same objects, with subs[f] paired to the entries of feed f.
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
    // Assigned rather than added up, so with more than one iteration it would hold only the last
    // one's value.
    state.counters["repeat_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  // 1,000 feeds of 50 entries make 50,000 per iteration, and kIsRate divides that by the measured
  // time, which leaves out the setup and the repeat pass.
  state.counters["entries_per_s"] = benchmark::Counter(
      50'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// One iteration is fixed because otherwise the library picks the count from the timed part alone
// and would rerun the long paused setup each time.
BENCHMARK(BM_IngestThousandFeeds)->Unit(benchmark::kMillisecond)->Iterations(1);

// One feed of 10,000 items (the first refresh after the seed stores them
// all), then the same document again: with nothing new, each entry is one
// index lookup.
void BM_TenThousandItemFeed(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir tmp;
    testing::TestPermit permit;
    auto repo = std::move(*SqliteFeedRepository::open(tmp.path()));
    const std::string id = (*repo->commit(
        "feed.subscription.create",
        Json{{"input", {{"title", "F"}, {"url", "https://big.example/feed"}}}}, permit))["id"];
    (void)repo->commit(
        "feed.fetch.commit",
        Json{{"subscriptionId", id}, {"entries", Json::array({Json{{"guid", "seed"}}})}}, permit);
    Json entries = Json::array();
    for (int i = 0; i < 10'000; ++i) {
      const std::string n = std::to_string(i);
      entries.push_back(Json{{"guid", "g" + n},
                             {"url", "https://big.example/" + n},
                             {"title", "Title " + n},
                             {"summary", "<p>Summary " + n + "</p>"},
                             {"content", "Body " + n},
                             {"published_at", "2024-01-01T00:00:00+00:00"}});
    }
    // Holds all 10,000 entries, so each pass below is one single commit, unlike the 1,000 small
    // ones above.
    const Json input{{"subscriptionId", id}, {"entries", entries}};
    state.ResumeTiming();
    benchmark::DoNotOptimize(repo->commit("feed.fetch.commit", input, permit));
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(repo->commit("feed.fetch.commit", input, permit));
    state.counters["nothing_new_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TenThousandItemFeed)->Unit(benchmark::kMillisecond)->Iterations(1);

// Uses the same keys and texts as entries_for, but as an RSS document that has to be parsed first.
std::string rss_for(int feed) {
  std::string out =
      "<rss version=\"2.0\"><channel><title>Feed " + std::to_string(feed) + "</title>";
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(feed) + "-" + std::to_string(i);
    // The description is escaped twice: "&amp;amp;" in the XML decodes to "&amp;", which leaves
    // the same HTML summary that entries_for builds.
    out += "<item><guid>g" + n + "</guid><link>https://news.example/" + n + "</link><title>Title " +
           n + "</title><description>&lt;p&gt;Summary &amp;amp; text " + n +
           "&lt;/p&gt;</description><pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate></item>";
  }
  return out + "</channel></rss>";
}

void BM_RefreshThousandFeedsFromLoopback(benchmark::State& state) {
  testing::Nginx server;
  // Each temporary stream closes at the end of its statement, so every file is complete before a
  // refresh asks for it.
  for (int f = 0; f < 1000; ++f)
    std::ofstream(server.www() / ("f" + std::to_string(f) + ".xml")) << rss_for(f);
  // One host name per feed, as real subscriptions mostly are.
  const FeedHttpOptions options = bench::loopback_options();
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir tmp;
    testing::TestPermit permit;
    std::shared_ptr<FeedRepository> repo(std::move(*SqliteFeedRepository::open(tmp.path())));
    FeedService service(repo, std::make_shared<PublicFeedHttp>(options),
                        std::make_shared<SyndicationParser>());
    // Feed 7 becomes host f7.test with path /f7.xml, which must match the file name written above.
    std::vector<std::string> urls;
    for (int f = 0; f < 1000; ++f)
      urls.push_back(
          server.url("f" + std::to_string(f) + ".test", "/f" + std::to_string(f) + ".xml"));
    const auto ids = bench::subscribe_seeded(*repo, urls, permit);
    state.ResumeTiming();
    // Timed as a whole: fetching, parsing and storing for all the ids.
    auto first = service.refresh_many(ids, permit);
    state.PauseTiming();
    // A feed whose outcome failed adds 0, so a sum well below 50,000 shows that the run did not
    // ingest everything.
    std::int64_t fresh = 0;
    if (first)
      for (const auto& outcome : *first) fresh += outcome ? *outcome : 0;
    state.counters["new_entries"] = static_cast<double>(fresh);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(service.refresh_many(ids, permit));
    state.counters["repeat_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  // The 50,000 is nominal and not taken from the sum above, so read this rate together with
  // new_entries.
  state.counters["entries_per_s"] = benchmark::Counter(
      50'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall-clock time is used because waiting on the server would not show up in CPU time.
BENCHMARK(BM_RefreshThousandFeedsFromLoopback)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace ostrel::feed

// Defines main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
