// The editor catalog of a vault of `range(0)` notes (front matter, inline
// tags, 100 notes a folder): the first build (one walk reading every note),
// the index's update after one save (one note read again, timed alone), and
// beside them a brute-force scan of the same files (directory iteration,
// whole-file reads, a regular expression for the tags).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include <benchmark/benchmark.h>

#include "contexts/knowledge-base/editors/editor_catalog.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace {

using namespace ostrel::kb;
namespace fs = std::filesystem;

// Builds a scratch vault of generated notes, opens it as a DocumentStore, and times catalog work
// on it. One vault per note count is kept and shared by the benchmarks here, so setup stays
// outside their timed loops. The update benchmark rewrites f0/saved.md through the store, which
// needs the note's id and the hash of its current text; both live in the vault because it outlasts
// a single benchmark run. The brute-force scan bypasses the store and reads the same tree from
// disk.
struct Vault {
  explicit Vault(int notes) {
    std::string pattern = (fs::temp_directory_path() / "ostrel-catalog-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    for (int i = 0; i < notes; ++i) {
      const fs::path folder = fs::path(path) / ("f" + std::to_string(i / 100));
      // Notes come in index order, so the first of each hundred makes the folder for the rest:
      // note 250 goes into f2, made when i was 200.
      if (i % 100 == 0) fs::create_directories(folder);
      std::ofstream out(folder / ("note-" + std::to_string(i) + ".md"));
      out << "---\ntitle: Note " << i << "\ntags: [a, b" << i % 13 << "]\n---\n# Heading\n";
      for (int line = 0; line < 8; ++line) {
        // The modulus spreads tags over 97 names that overlap between neighbours: note 95 uses
        // tag95, tag96, then tag0 to tag5.
        out << "some words #tag" << (i + line) % 97 << " more text#inline" << line
            << " and `#code` here\n";
      }
    }
    auto opened = DocumentStore::open(path);
    if (!opened) std::abort();
    store = std::move(*opened);
    auto receipt = store->create_with_initial_identity("f0/saved.md", "#first", true, std::nullopt,
                                                       std::nullopt, std::nullopt);
    if (!receipt) std::abort();
    id = receipt->object_ref.stable_id;
    hash = receipt->hash;
  }
  ~Vault() {
    // The store is released before its folder is removed, and the error_code overload reports a
    // failed removal instead of throwing from a destructor.
    store.reset();
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
  std::unique_ptr<DocumentStore> store;
  std::string id;
  std::string hash;
};

// The library may call a benchmark function several times while it settles on an iteration count;
// keeping the vault avoids writing thousands of files again on each call. The map holds pointers,
// so a returned reference stays valid when other sizes are added.
Vault& vault(int notes) {
  static std::map<int, std::unique_ptr<Vault>> vaults;
  auto& slot = vaults[notes];
  if (!slot) slot = std::make_unique<Vault>(notes);
  return *slot;
}

void BM_CatalogFirstBuild(benchmark::State& state) {
  auto& v = vault(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto index = editor_catalog::CatalogIndex::build(*v.store, false, false);
    if (!index) std::abort();
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_CatalogFirstBuild)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_CatalogCommandWalk(benchmark::State& state) {
  auto& v = vault(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto projection = editor_catalog::editor_catalog_options(*v.store, false, false);
    if (!projection) std::abort();
    benchmark::DoNotOptimize(projection);
  }
}
BENCHMARK(BM_CatalogCommandWalk)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Times the index update alone: the save before it is the store's own cost.
void BM_CatalogUpdateAfterSave(benchmark::State& state) {
  auto& v = vault(static_cast<int>(state.range(0)));
  // The index is built once, untimed, and carried through the loop, so each update starts from the
  // state the previous one left.
  auto index = editor_catalog::CatalogIndex::build(*v.store, false, false);
  if (!index) std::abort();
  const std::vector<std::string> touched = {"f0/saved.md"};
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string text = "---\nrev: " + std::to_string(n) + "\n---\n#saved" + std::to_string(n);
    auto written = v.store->write(v.id, text, v.hash);
    if (!written) std::abort();
    // The next write must name the text now on disk, so the hash moves forward with each save.
    v.hash = std::get<WrittenOutcome>(written->value).after_hash;
    const auto start = std::chrono::steady_clock::now();
    if (!index->update(*v.store, touched)) std::abort();
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ++n;
  }
}
// Manual time makes the library use the seconds given to SetIterationTime, which leaves out the
// write that precedes each update.
BENCHMARK(BM_CatalogUpdateAfterSave)
    ->Arg(2'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BruteForceScan(benchmark::State& state) {
  auto& v = vault(static_cast<int>(state.range(0)));
  // Group 2 is the name without its #. The match is purely textual: `# Heading` fails because a
  // space follows the #, while `#code` matches even inside backticks.
  const std::regex tag(R"((^|[^#/])#([A-Za-z0-9_/-]+))");
  for (auto _ : state) {
    std::map<std::string, std::set<std::string>> tags;
    for (const auto& entry : fs::recursive_directory_iterator(v.path)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      auto& set = tags[entry.path().string()];
      for (std::sregex_iterator it(text.begin(), text.end(), tag), end; it != end; ++it) {
        set.insert((*it)[2]);
      }
    }
    benchmark::DoNotOptimize(tags);
  }
}
BENCHMARK(BM_BruteForceScan)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
