// Saving the extraction cache after one stored result, with about 32 MiB
// of cached text: the whole cache encoded twice (counted, then written), as
// the cache once did, against the kept member texts with one entry encoded,
// and the write of the unchanged file alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/extraction_store.hpp"

namespace ostrel::retrieval {
namespace {

// 450 entries of 16 segments with at least 4,000 bytes each make 28.8 million bytes of raw text,
// before the encoding adds its share.
constexpr int kSaveEntries = 450;

// Builds the same entry for the same n. The number n * 31 + s differs for each segment, as s stays
// below 31, and the quotes, line breaks and é keep the text from being plain ASCII.
CachedExtraction save_entry(int n) {
  CachedExtraction e;
  e.stable_id = "id-" + std::to_string(n);
  e.hash = std::string(64, 'f');
  for (int s = 0; s < 16; ++s) {
    std::string text;
    while (text.size() < 4'000) text += "word" + std::to_string(n * 31 + s) + " \"quoted\" é\n";
    e.result.segments.push_back(SearchSegment{std::move(text), PdfLocation{1, "q", 0}});
  }
  return e;
}

std::string save_key(int n) { return "folder/file-" + std::to_string(n) + ".pdf"; }

// Only the parent directory is created; the returned idx path lies inside it, which is why the
// benchmarks clean up through parent_path(). The process id keeps parallel runs apart.
std::filesystem::path save_dir() {
  const char* tmp = std::getenv("TMPDIR");
  auto dir = std::filesystem::path(tmp ? tmp : "/tmp") /
             ("extraction-save-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / "idx";
}

void BM_ExtractionSaveWholeEncode(benchmark::State& state) {
  ExtractionCache cache;
  for (int n = 0; n < kSaveEntries; ++n) cache[save_key(n)] = save_entry(n);
  auto dir = save_dir();
  state.counters["cache_MiB"] = static_cast<double>(cache_byte_count(cache)) / 1048576.0;
  int next = 0;
  for (auto _ : state) {
    // The text of entry next + 1 goes under key next, so the first pass over the keys really
    // changes each entry. Building it is timed here and in the kept-texts run alike.
    cache[save_key(next)] = save_entry(next + 1);
    next = (next + 1) % kSaveEntries;
    benchmark::DoNotOptimize(cache_byte_count(cache));
    if (!extraction::save_cache(dir, cache)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir.parent_path());
}

void BM_ExtractionSaveKeptTexts(benchmark::State& state) {
  ExtractionStore store;
  for (int n = 0; n < kSaveEntries; ++n) store.store(save_key(n), save_entry(n));
  auto dir = save_dir();
  state.counters["cache_MiB"] = static_cast<double>(store.byte_count()) / 1048576.0;
  // Saved once before timing starts, so the loop measures repeated saves only.
  if (!extraction::save_cache(dir, store)) state.SkipWithError("save failed");
  int next = 0;
  for (auto _ : state) {
    store.store(save_key(next), save_entry(next + 1));
    next = (next + 1) % kSaveEntries;
    benchmark::DoNotOptimize(store.byte_count());
    if (!extraction::save_cache(dir, store)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir.parent_path());
}

// Nothing is stored between saves, so the gap to the kept-texts run shows roughly what replacing
// one entry costs.
void BM_ExtractionSaveWriteOnly(benchmark::State& state) {
  ExtractionStore store;
  for (int n = 0; n < kSaveEntries; ++n) store.store(save_key(n), save_entry(n));
  auto dir = save_dir();
  for (auto _ : state) {
    if (!extraction::save_cache(dir, store)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir.parent_path());
}

BENCHMARK(BM_ExtractionSaveWholeEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtractionSaveKeptTexts)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtractionSaveWriteOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace ostrel::retrieval
