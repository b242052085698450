// Resolving a file's identity among 100,000 known files, and recording a
// reading-history entry for it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::reader {
namespace {

namespace fs = std::filesystem;
// Number of rows seeded, with suffixes 0 to 99999.
constexpr int kKnownFiles = 100000;

// Stands in for the property store so that opening the reader needs no real one; initialize
// succeeds without doing anything.
class NoProperties final : public LocalPropertyStore {
 public:
  ReaderStatus initialize(std::string_view) override { return {}; }
};

// Builds a store on disk in an order that matters: open once to create the tables, close, seed
// rows over a plain connection, then reopen for measuring.
struct Fixture {
  fs::path root;
  fs::path file;
  std::shared_ptr<KnowledgeReaderStore> store;
  std::string stable_id;

  Fixture() {
    // mkdtemp overwrites the trailing X characters in place, so the pattern must be a mutable
    // string.
    std::string pattern = (fs::temp_directory_path() / "ostrel-reader-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    ReaderNeighbours n;
    n.open_property_store =
        [](const fs::path&) -> ReaderResult<std::unique_ptr<LocalPropertyStore>> {
      return std::unique_ptr<LocalPropertyStore>(std::make_unique<NoProperties>());
    };
    { (void)KnowledgeReaderStore::open(root, n); }
    {
      auto db = core::Database::open((root / kDatabaseFile).string()).value();
      // One transaction around all the inserts; otherwise each row would be its own commit and
      // setup would dominate the run.
      auto tx = core::Transaction::begin(db).value();
      // Only the first three columns vary: i=7 gives id-7, /known/7.pdf and unix:1:7.
      auto insert = db.prepare(
                          "INSERT INTO local_file_object "
                          "VALUES(?1,?2,?3,'fnv64:0000000000000000','t','d/t.pdf',1,1,"
                          "'1:1',1)")
                        .value();
      for (int i = 0; i < kKnownFiles; ++i) {
        const std::string n_text = std::to_string(i);
        (void)insert.bind_all("id-" + n_text, "/known/" + n_text + ".pdf", "unix:1:" + n_text);
        (void)insert.run();
      }
      (void)tx.commit();
    }
    // A typical small PDF of about 4 KiB.
    file = root / "reading.pdf";
    std::ofstream out(file, std::ios::binary);
    out << "%PDF-1.4\n" << std::string(4096, 'x') << "\n%%EOF\n";
    // Flushes the bytes to the file before it is resolved below.
    out.close();
    store = KnowledgeReaderStore::open(root, n).value();
    // Resolving once here makes the file known before timing starts.
    stable_id = store->resolve_pdf(file).value().stable_id;
  }
  // The store goes first, so its database is released before the directory is deleted.
  ~Fixture() {
    store.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on first use and shared by both benchmarks, outside their timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ResolveKnownFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto record = f.store->resolve_pdf(f.file);
    if (!record || record->stable_id != f.stable_id) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ResolveKnownFile)->Unit(benchmark::kMicrosecond);

void BM_SaveHistory(benchmark::State& state) {
  auto& f = fixture();
  ReadingHistoryCommand command;
  command.stable_id = f.stable_id;
  std::uint64_t opened = 1;
  for (auto _ : state) {
    // Starts at 2 and grows, so no two commands in a run are equal.
    command.opened_at = ++opened;
    auto saved = f.store->save_history(command);
    if (!saved) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveHistory)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::reader
