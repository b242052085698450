// First observation of a large vault without a registry, and the registry
// file codec at that size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::kb::identity {
namespace {

// Times an in-memory identity registry of 100,000 entries: filling it, encoding it, decoding it
// and looking up its ids, with no file access. Paths and fingerprints are derived from the entry
// number, so runs work on the same input. observed_registry fills a registry through
// assign_observed, and the codec and lookup benchmarks prepare their input from it before timing
// starts. BM_FirstObservation instead times that filling.
constexpr int kEntries = 100'000;

// Every file is present, so an equal fingerprint is a copy, never a move.
class AllPresent : public PathProbe {
 public:
  StoreResult<bool> present(std::string_view) override { return true; }
};

// Spreads the notes over 500 folders of 200 each; 1234 gives folder-234/note-001234.md. The full
// number is in the name, so paths never collide.
std::string path_of(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "folder-%03d/note-%06d.md", i % 500, i);
  return buf;
}

std::vector<std::string> fingerprints(int duplicate_every) {
  std::vector<std::string> out;
  out.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    // With duplicate_every at 1000, files 0, 1000, 2000 and so on hash the text "0", so 100 files
    // share one fingerprint, while file 2001 hashes "2001". Zero turns sharing off.
    const int content = duplicate_every > 0 && i % duplicate_every == 0 ? 0 : i;
    out.push_back(core::content_hash(std::to_string(content)));
  }
  return out;
}

IdentityRegistry observed_registry() {
  auto registry = *IdentityRegistry::empty();
  AllPresent probe;
  const auto fps = fingerprints(0);
  for (int i = 0; i < kEntries; ++i)
    (void)registry.assign_observed(probe, path_of(i), fps[i], std::nullopt);
  return registry;
}

void BM_FirstObservation(benchmark::State& state) {
  const auto fps = fingerprints(static_cast<int>(state.range(0)));
  std::vector<std::string> paths;
  for (int i = 0; i < kEntries; ++i) paths.push_back(path_of(i));
  AllPresent probe;
  for (auto _ : state) {
    // A fresh registry per iteration keeps this a first observation; a reused one would already
    // know the paths.
    auto registry = *IdentityRegistry::empty();
    for (int i = 0; i < kEntries; ++i) {
      benchmark::DoNotOptimize(registry.assign_observed(probe, paths[i], fps[i], std::nullopt));
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
// 0: all contents distinct; 1000: every 1000th file shares one content.
BENCHMARK(BM_FirstObservation)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_EncodePretty(benchmark::State& state) {
  const auto registry = observed_registry();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = registry.pretty_bytes();
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePretty)->Unit(benchmark::kMillisecond);

void BM_LoadFromBytes(benchmark::State& state) {
  const auto bytes = *observed_registry().pretty_bytes();
  for (auto _ : state) {
    // This load takes plain bytes, in contrast to from_owned_bytes below, which is handed a shared
    // string.
    auto loaded = IdentityRegistry::from_bytes(bytes);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadFromBytes)->Unit(benchmark::kMillisecond);

// A load from the live file's bytes, which keeps them and decodes the
// entries on first need: the load alone, and the load with that decode.
void BM_LoadKeepingBytes(benchmark::State& state) {
  const auto bytes = std::make_shared<const std::string>(*observed_registry().pretty_bytes());
  const bool decode = state.range(0) != 0;
  for (auto _ : state) {
    auto loaded = IdentityRegistry::from_owned_bytes(bytes);
    // Pending entries are checked before file() is touched; had the load decoded them already,
    // both arguments would time the same work.
    if (!loaded || !loaded->entries_pending()) state.SkipWithError("entries not kept");
    if (decode) benchmark::DoNotOptimize(loaded->file().entries.size());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadKeepingBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CodecDecode(benchmark::State& state) {
  // Calls the codec functions directly, so the time excludes building a registry object around the
  // decoded file.
  const auto bytes = *encode_registry_file(observed_registry().file());
  for (auto _ : state) benchmark::DoNotOptimize(decode_registry_file(bytes));
}
BENCHMARK(BM_CodecDecode)->Unit(benchmark::kMillisecond);

void BM_RequireRelAfterLoad(benchmark::State& state) {
  const auto registry = observed_registry();
  std::vector<std::string> ids;
  // Ids are collected before timing, so the loop holds lookups alone; one iteration resolves all
  // of them, and the items rate is lookups per second.
  for (const auto& [path, entry] : registry.file().entries) ids.push_back(entry.stable_id);
  for (auto _ : state) {
    for (const auto& id : ids) benchmark::DoNotOptimize(registry.require_rel(id));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RequireRelAfterLoad)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::kb::identity
