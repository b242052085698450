// The sweep of dead writers' temporaries a vault's open waits on, over
// 100,000 notes in 500 folders, beside the floor measured in the same run:
// one thread's opendir + readdir of the same folders, which is what the
// sweep cost when it read them in turn.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdlib>
#include <string>

#include "contexts/knowledge-base/bench/bench_vault.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/temporary_sweep.hpp"

namespace {

using ostrel::kb::bench::folder_name;
using ostrel::kb::bench::note_vault;

constexpr int kFolders = 500;
constexpr int kPerFolder = 200;

const std::string& vault() {
  return note_vault("ostrel-sweep-bench", kFolders, kPerFolder, 64, [](const std::string&) {});
}

std::size_t read_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) std::abort();
  std::size_t entries = 0;
  while (::readdir(dir) != nullptr) ++entries;
  ::closedir(dir);
  return entries;
}

void BM_SweepReadOneFolderAtATimeFloor(benchmark::State& state) {
  const std::string& root = vault();
  for (auto _ : state) {
    std::size_t entries = read_folder(root);
    for (int f = 0; f < kFolders; ++f) entries += read_folder(root + "/" + folder_name(f));
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_SweepReadOneFolderAtATimeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SweepDeadTemporaries(benchmark::State& state) {
  auto scope = ostrel::kb::VaultScope::bind(vault());
  if (!scope) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::kb::sweep_dead_temporaries(*scope));
}
BENCHMARK(BM_SweepDeadTemporaries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
