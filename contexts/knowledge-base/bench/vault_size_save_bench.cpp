// The same note save in a small and a large vault, through the store: the
// vault's size must not show in a save that issues no identity. Both vaults
// are listed first, so every note is tracked and the registry holds an entry
// for each. Every iteration saves new text. Counters: registry writes, log
// appends and syncs per save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "contexts/knowledge-base/bench/bench_vault.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace {

using ostrel::kb::DocumentStore;
using ostrel::kb::bench::folder_name;
using ostrel::kb::bench::note_vault;

constexpr int kNotesPerFolder = 1000;
constexpr std::size_t kNoteBytes = 2048;
constexpr std::size_t kSaveBytes = 10 * 1024;

int folders_for(int notes) { return std::max(1, notes / kNotesPerFolder); }

// One vault per size, listed once when made, so every note is tracked.
const std::string& vault(int notes) {
  const int folders = folders_for(notes);
  return note_vault("ostrel-size-save-bench", folders, notes / folders, kNoteBytes,
                    [&](const std::string& root) {
                      auto store = DocumentStore::open(root);
                      if (!store) std::abort();
                      for (int f = 0; f < folders; ++f)
                        if (!(*store)->list(std::string_view(folder_name(f)))) std::abort();
                    });
}

void BM_SaveInVaultOfSize(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  auto opened = DocumentStore::open(vault(notes));
  if (!opened) std::abort();
  auto& store = **opened;
  auto listed = store.list(std::string_view(folder_name(0)));
  if (!listed || listed->empty() || !listed->front().object_ref) std::abort();
  const std::string id = listed->front().object_ref->stable_id;
  auto current = store.read(id);
  if (!current) std::abort();
  std::string hash = current->hash;
  std::string text(kSaveBytes, 's');
  std::uint64_t serial = 0;
  ostrel::kb::bench::RegistryWriteCounter counter;
  ostrel::kb::ScopedSysPort installed(counter);
  for (auto _ : state) {
    state.PauseTiming();
    text.replace(0, 20, std::to_string(10'000'000'000'000'000'000ull + ++serial));
    state.ResumeTiming();
    auto written = store.write(id, text, hash);
    if (!written || !std::holds_alternative<ostrel::kb::WrittenOutcome>(written->value))
      std::abort();
    state.PauseTiming();
    hash = ostrel::kb::content_hash(text);
    state.ResumeTiming();
  }
  const auto per_save = [&](long n) {
    return static_cast<double>(n) / static_cast<double>(state.iterations());
  };
  state.counters["registry_writes_per_save"] = per_save(counter.registry_writes.load());
  state.counters["log_appends_per_save"] = per_save(counter.log_appends.load());
  state.counters["syncs_per_save"] = per_save(counter.syncs.load());
}
BENCHMARK(BM_SaveInVaultOfSize)->Arg(100)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
