// Loading and durably flushing a 100,000-entry identity registry in a real
// vault folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::kb::identity {
namespace {

// Times an identity registry of 100,000 entries against a real folder: loading it, flushing it
// whole, and flushing by append. Each benchmark makes its own scratch folder and registry, binds a
// scope and persists once before the loop, so the timed work starts from a file already on disk.
// The two flush benchmarks then change the registry in memory and flush it in every iteration.
constexpr int kEntries = 100'000;

class ScratchVault {
 public:
  ScratchVault() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern holds the real path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~ScratchVault() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would remove the folder in its destructor while the other object still used it.
  ScratchVault(const ScratchVault&) = delete;
  ScratchVault& operator=(const ScratchVault&) = delete;

  VaultScope scope() const { return *VaultScope::bind(root_); }

 private:
  std::string root_;
};

IdentityRegistry large_registry() {
  auto registry = *IdentityRegistry::empty();
  char path[64];
  // BM_FlushToDisk later updates entry 0 by its literal path, folder-000/note-000000.md, so this
  // format and that string must change together.
  for (int i = 0; i < kEntries; ++i) {
    std::snprintf(path, sizeof path, "folder-%03d/note-%06d.md", i % 500, i);
    (void)registry.assign(path, std::string_view("vault-document"));
    registry.update_fingerprint(path, core::content_hash(std::to_string(i)));
  }
  return registry;
}

void BM_LoadFromDisk(benchmark::State& state) {
  ScratchVault vault;
  auto registry = large_registry();
  const auto scope = vault.scope();
  if (!registry.ensure_persisted(scope)) state.SkipWithError("persist failed");
  for (auto _ : state) {
    auto loaded = IdentityRegistry::load(scope);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  // Encoded after the loop, so measuring the size adds nothing to the load time.
  state.counters["bytes"] = static_cast<double>(registry.pretty_bytes()->size());
}
BENCHMARK(BM_LoadFromDisk)->Unit(benchmark::kMillisecond);

// Every iteration changes one fingerprint and flushes: encode, write, fsync,
// rotate, rename, directory sync.
void BM_FlushToDisk(benchmark::State& state) {
  ScratchVault vault;
  auto registry = large_registry();
  const auto scope = vault.scope();
  if (!registry.ensure_persisted(scope)) state.SkipWithError("persist failed");
  int round = 0;
  for (auto _ : state) {
    // Entry 0 starts with the hash of "0" and the first round sets the hash of "1", so even the
    // first flush has a change to write.
    registry.update_fingerprint("folder-000/note-000000.md",
                                core::content_hash(std::to_string(++round)));
    if (!registry.flush_with_policy(scope, FlushPolicy::Ordinary))
      state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_FlushToDisk)->Unit(benchmark::kMillisecond);

// The store's flush of the same change: one record appended to the log and
// synced; the log is folded into the live file once it outgrows it.
void BM_AppendToDisk(benchmark::State& state) {
  ScratchVault vault;
  auto registry = large_registry();
  const auto scope = vault.scope();
  if (!registry.ensure_persisted(scope)) state.SkipWithError("persist failed");
  int round = 0;
  // Each round adds a path not used before, such as folder-000/new-3.md in round 3, so the
  // registry grows by one entry per iteration.
  for (auto _ : state) {
    (void)registry.assign("folder-000/new-" + std::to_string(++round) + ".md", std::nullopt);
    if (!registry.flush_appending(scope, FlushPolicy::Ordinary))
      state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_AppendToDisk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::kb::identity
