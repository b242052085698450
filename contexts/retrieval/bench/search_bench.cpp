// Search on generated vaults: the full build, an incremental update after
// one save, and the latency of every prefix of a few queries as a person
// types them (median and 95th percentile), beside a raw FTS5 MATCH over the
// same grams and a brute-force scan of every document.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/document_store_source.hpp"
#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/fts5_engine.hpp"
#include "contexts/retrieval/ngram.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "platform/core/sqlite.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "meeting",   "notes",   "quarterly", "revenue",  "project",  "roadmap",  "design",
    "review",    "budget",  "customer",  "feedback", "release",  "planning", "research",
    "summary",   "action",  "items",     "team",     "weekly",   "update",   "migration",
    "database",  "search",  "index",     "latency",  "report",   "draft",    "proposal",
    "contract",  "invoice", "travel",    "reading",  "list",     "ideas",    "journal",
    "health",    "garden",  "recipe",    "kitchen",  "music",    "piano",    "lesson",
    "history",   "physics", "chemistry", "biology",  "language", "grammar",  "vocabulary",
    "Überblick", "Straße",  "日本語",    "笔记",     "検索"};
const char* const kQueries[] = {"meeting notes", "quarterly revenue", "migration plan", "Überblick",
                                "日本語の"};

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A vocabulary of a few thousand made-up words with a skewed frequency,
// among which the real words above appear now and then, so that a full
// query matches some notes and a short prefix matches many.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const char* syllables[] = {"ka", "ro",  "mi", "ten", "sul", "var", "eb",  "lo", "qui", "dra",
                               "po", "nix", "ha", "gu",  "ser", "ta",  "bel", "os", "fi",  "ung"};
    std::vector<std::string> out;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> syllable(0, 19);
    std::uniform_int_distribution<int> length(2, 4);
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      for (int k = length(rng); k > 0; --k) w += syllables[syllable(rng)];
      out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

std::string paragraph(std::mt19937& rng, int words) {
  std::string out;
  const auto& vocab = vocabulary();
  std::uniform_int_distribution<std::size_t> real(0, std::size(kWords) - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < words; ++i) {
    if (unit(rng) < 0.02) {
      out += kWords[real(rng)];
    } else {
      // Skewed towards the first words of the vocabulary.
      double u = unit(rng);
      out += vocab[static_cast<std::size_t>(u * u * u * static_cast<double>(vocab.size() - 1))];
    }
    out += (i % 12 == 11) ? "\n" : " ";
  }
  return out;
}

std::vector<std::string> typed_prefixes();
template <class Fn>
std::vector<double> per_prefix(Fn fn);

struct GeneratedVault {
  fs::path root;
  fs::path index_dir;
  std::unique_ptr<kb::DocumentStore> store;
  std::unique_ptr<DocumentStoreSource> source;
  std::unique_ptr<SearchIndex> index;
  double build_seconds = 0;
  // The first time every prefix is typed after the index opened: the
  // match cache fills as the candidates come.
  std::vector<double> first_pass_ms;
  std::size_t notes = 0;

  GeneratedVault(std::size_t note_count, std::size_t extracted) : notes(note_count) {
    std::string pattern = (fs::temp_directory_path() / "ostrel-search-bench-XXXXXX").string();
    fs::path base = ::mkdtemp(pattern.data());
    root = base / "vault";
    index_dir = base / "data/retrieval-indexes/vault";
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < note_count; ++i) {
      write_file(
          root / fmt::format("area{}/topic{}/note{}.md", i % 20, i % 500, i),
          fmt::format("# Note {}\n\n{}", i, paragraph(rng, 120 + static_cast<int>(i % 200))));
    }
    for (std::size_t i = 0; i < extracted; ++i) {
      write_file(root / fmt::format("files/doc{}.pdf", i), fmt::format("%PDF-1.4 generated {}", i));
    }
    store = std::move(*kb::DocumentStore::open(root.string()));
    source = std::make_unique<DocumentStoreSource>(*store);
    index = std::make_unique<SearchIndex>(index_dir);
    auto start = Clock::now();
    (void)index->rebuild(*source, [] { return true; });
    build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Every extracted document gets its text through the result path, as
    // the UI would answer the jobs one by one.
    std::vector<std::string> pdfs;
    for (std::size_t i = 0; i < extracted; ++i) pdfs.push_back(fmt::format("files/doc{}.pdf", i));
    auto ids = source->observe_paths(pdfs);
    for (std::size_t i = 0; ids && i < extracted; ++i) {
      std::string bytes = fmt::format("%PDF-1.4 generated {}", i);
      ExtractionResult result;
      for (int page = 1; page <= 5; ++page) {
        result.segments.push_back(SearchSegment{
            paragraph(rng, 200), PdfLocation{static_cast<std::uint64_t>(page), "", 0}});
      }
      (void)index->complete_extraction(
          *source, pdfs[i], (*ids)[i],
          extraction::hash(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
          std::move(result));
    }
    (void)index->reconcile_extractions(*source);
    // Reopened as after a restart, so that the first pass starts cold.
    index = std::make_unique<SearchIndex>(index_dir);
    (void)index->search(*source, "warm up", std::nullopt, [] { return true; });
    first_pass_ms = per_prefix([&](const std::string& q) {
      benchmark::DoNotOptimize(index->search(*source, q, std::nullopt, [] { return true; }));
    });
  }
  ~GeneratedVault() {
    index.reset();
    source.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
};

// Released by main before it returns: a store closed from a static's
// destructor flushes its identity journal after the crypto library's own
// exit handler has torn down the digests it hashes with.
std::map<std::size_t, std::unique_ptr<GeneratedVault>>& vaults() {
  static std::map<std::size_t, std::unique_ptr<GeneratedVault>> all;
  return all;
}

GeneratedVault& vault_of(std::size_t notes) {
  auto& v = vaults()[notes];
  if (!v) v = std::make_unique<GeneratedVault>(notes, notes >= 100'000 ? 0 : 500);
  return *v;
}

std::vector<std::string> typed_prefixes() {
  std::vector<std::string> out;
  for (const char* q : kQueries) {
    std::string query(q);
    for (std::size_t pos = 0; pos < query.size();) {
      pos += 1;
      while (pos < query.size() && core::is_utf8_continuation(query[pos])) ++pos;
      out.push_back(query.substr(0, pos));
    }
  }
  return out;
}

void report(benchmark::State& state, std::vector<double> ms, const std::string& prefix = "") {
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "median_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters[prefix + "max_ms"] = ms.back();
}

template <class Fn>
std::vector<double> per_prefix(Fn fn) {
  std::vector<double> ms;
  for (const auto& prefix : typed_prefixes()) {
    auto start = Clock::now();
    fn(prefix);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

void BM_FullBuild(benchmark::State& state) {
  auto& v = vault_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.SetIterationTime(v.build_seconds);
  }
  state.counters["build_s"] = v.build_seconds;
}

void BM_IncrementalSave(benchmark::State& state) {
  auto& v = vault_of(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    std::string rel = "area3/topic3/note3.md";
    write_file(v.root / rel, fmt::format("# Note 3\n\nsaved again {} with fresh words", round++));
    auto start = Clock::now();
    v.index->upsert_after_mutation(*v.source, rel);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report(state, ms);
}

// The whole search command body as every keystroke runs it: extraction
// reconciliation walk included.
void BM_TypedQuerySearch(benchmark::State& state) {
  auto& v = vault_of(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    auto run = per_prefix([&](const std::string& q) {
      benchmark::DoNotOptimize(v.index->search(*v.source, q, std::nullopt, [] { return true; }));
    });
    ms.insert(ms.end(), run.begin(), run.end());
  }
  report(state, ms);
  report(state, v.first_pass_ms, "first_");
}

// The query itself on the ready index: candidates, fetch, re-match, rank.
void BM_TypedQueryReady(benchmark::State& state) {
  auto& v = vault_of(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    auto run = per_prefix([&](const std::string& q) {
      benchmark::DoNotOptimize(v.index->search_ready(q, std::nullopt, [] { return true; }));
    });
    ms.insert(ms.end(), run.begin(), run.end());
  }
  report(state, ms);
}

void BM_ReconcileWalk(benchmark::State& state) {
  auto& v = vault_of(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(v.index->reconcile_extractions(*v.source));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report(state, ms);
}

// Every typed prefix's candidates in the three fields, ids only.
template <typename Index>
void time_typed_candidates(benchmark::State& state, Index& index) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto run = per_prefix([&](const std::string& q) {
      auto grams = query_grams(q);
      if (grams.empty()) return;
      for (auto field :
           {SchemaField::NameSearch, SchemaField::PathSearch, SchemaField::BodySearch}) {
        benchmark::DoNotOptimize(index.match_all(field, grams, 1'000'000));
      }
    });
    ms.insert(ms.end(), run.begin(), run.end());
  }
  report(state, ms);
}

// The same grams straight through FTS5 MATCH, ids only, on the three fields.
void BM_TypedQueryRawFts5(benchmark::State& state) {
  auto& v = vault_of(static_cast<std::size_t>(state.range(0)));
  auto index = make_fts5_engine()->open(v.index_dir);
  time_typed_candidates(state, **index);
}

// Matching every document in memory, no index at all.
void BM_TypedQueryBruteForce(benchmark::State& state) {
  auto& v = vault_of(static_cast<std::size_t>(state.range(0)));
  auto all = indexed_documents(*v.index->ready());
  std::vector<double> ms;
  for (auto _ : state) {
    auto run = per_prefix([&](const std::string& q) {
      if (q.size() < 2) return;
      std::vector<SearchDocument> found;
      for (const auto& d : *all) {
        if (auto m = collect_document(d, q)) found.push_back(std::move(*m));
      }
      rank_documents(found);
      benchmark::DoNotOptimize(found);
    });
    ms.insert(ms.end(), run.begin(), run.end());
  }
  report(state, ms);
}

// At a vault of 10,000 notes and at one of 100,000.
void at_both_sizes(benchmark::internal::Benchmark* b) { b->Arg(10'000)->Arg(100'000); }

BENCHMARK(BM_FullBuild)
    ->Apply(at_both_sizes)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IncrementalSave)->Apply(at_both_sizes)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedQueryReady)->Apply(at_both_sizes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedQuerySearch)->Apply(at_both_sizes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileWalk)->Apply(at_both_sizes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedQueryRawFts5)->Apply(at_both_sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedQueryBruteForce)
    ->Apply(at_both_sizes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The engine's share of a rebuild on a vault made by ostrel-vault-gen (its
// folder in OSTREL_SEARCH_BENCH_VAULT; skipped without it): every note read
// into memory first, then the index created, added in batches as a rebuild
// adds them, and committed. Beside it in the same run, an FTS5 trigram table
// over the same texts. wrote_mb is what the writes passed to the kernel.
struct VaultTexts {
  std::vector<EngineDocument> documents;
  fs::path scratch;
};

const VaultTexts* vault_texts() {
  static const std::unique_ptr<VaultTexts> texts = []() -> std::unique_ptr<VaultTexts> {
    const char* dir = std::getenv("OSTREL_SEARCH_BENCH_VAULT");
    if (!dir || !*dir) return nullptr;
    auto out = std::make_unique<VaultTexts>();
    fs::path root(dir);
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().extension() == ".md")
        paths.push_back(entry.path().lexically_relative(root).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& rel : paths) {
      std::ifstream in(root / rel, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out->documents.push_back(
          index_document(IndexFields{}, fmt::format("id-{}", rel), rel, name_of(rel), text));
    }
    std::string pattern = (fs::temp_directory_path() / "ostrel-engine-bench-XXXXXX").string();
    out->scratch = ::mkdtemp(pattern.data());
    return out;
  }();
  return texts.get();
}

double written_mb() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return static_cast<double>(value) / 1e6;
  }
  return 0;
}

const VaultTexts* vault_texts_for(benchmark::State& state) {
  const VaultTexts* texts = vault_texts();
  if (!texts) state.SkipWithError("OSTREL_SEARCH_BENCH_VAULT names no vault");
  return texts;
}

void BM_EngineBuildFromVault(benchmark::State& state) {
  const VaultTexts* texts = vault_texts_for(state);
  if (!texts) return;
  for (auto _ : state) {
    fs::path dir = texts->scratch / "index";
    fs::remove_all(dir);
    fs::create_directories(dir);
    double before = written_mb();
    auto start = Clock::now();
    auto index = make_fts5_engine()->create(dir);
    auto writer = (*index)->writer();
    constexpr std::size_t kBatch = 1024;
    std::span<const EngineDocument> all(texts->documents);
    for (std::size_t at = 0; at < all.size(); at += kBatch) {
      (void)(*writer)->add_all(all.subspan(at, std::min(kBatch, all.size() - at)));
    }
    (void)(*writer)->commit();
    writer->reset();
    index->reset();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["wrote_mb"] = written_mb() - before;
    state.counters["index_mb"] = static_cast<double>(fs::file_size(dir / kIndexDatabaseName)) / 1e6;
    // What a query pays to learn the number of documents, on the reopened index.
    auto reopened = make_fts5_engine()->open(dir);
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) {
      auto at = Clock::now();
      benchmark::DoNotOptimize((*reopened)->document_count());
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["count_median_ms"] = ms[ms.size() / 2];
  }
  state.counters["notes"] = static_cast<double>(texts->documents.size());
}

void BM_Fts5TrigramBuildFromVault(benchmark::State& state) {
  const VaultTexts* texts = vault_texts_for(state);
  if (!texts) return;
  for (auto _ : state) {
    fs::path path = texts->scratch / "trigram.sqlite3";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    double before = written_mb();
    auto start = Clock::now();
    {
      auto db = core::Database::open(path.string());
      (void)db->exec("PRAGMA synchronous=NORMAL");
      (void)db->exec("CREATE VIRTUAL TABLE notes USING fts5(name, path, body, tokenize='trigram')");
      (void)db->exec("BEGIN");
      auto insert = db->prepare("INSERT INTO notes VALUES(?1, ?2, ?3)");
      for (const auto& d : texts->documents) {
        (void)insert->bind_all(d.name, d.path_search, d.body);
        (void)insert->run();
      }
      (void)db->exec("COMMIT");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["wrote_mb"] = written_mb() - before;
    state.counters["index_mb"] = static_cast<double>(fs::file_size(path)) / 1e6;
  }
}

// Every typed prefix on the two indexes just built from the vault: the
// engine's candidates in the three fields (what a search asks of the index
// before it fetches and ranks), beside the trigram table's phrase match
// (a LIKE scan below three characters), every row stepped. Run after the
// builds above.
void BM_EngineTypedQueryFromVault(benchmark::State& state) {
  const VaultTexts* texts = vault_texts_for(state);
  if (!texts) return;
  auto index = make_fts5_engine()->open(texts->scratch / "index");
  if (!index) return state.SkipWithError("the engine's index was not built");
  time_typed_candidates(state, **index);
}

void BM_Fts5TrigramTypedQueryFromVault(benchmark::State& state) {
  const VaultTexts* texts = vault_texts_for(state);
  if (!texts) return;
  auto db = core::Database::open((texts->scratch / "trigram.sqlite3").string());
  if (!db) return state.SkipWithError("the trigram table was not built");
  auto phrase = db->prepare("SELECT rowid FROM notes WHERE notes MATCH ?1");
  auto scan =
      db->prepare("SELECT rowid FROM notes WHERE name LIKE ?1 OR path LIKE ?1 OR body LIKE ?1");
  if (!phrase || !scan) return state.SkipWithError("cannot prepare the queries");
  std::vector<double> ms;
  for (auto _ : state) {
    auto run = per_prefix([&](const std::string& q) {
      const bool short_query = core::scalar_count(q) < 3;
      auto& statement = short_query ? *scan : *phrase;
      statement.reset();
      std::string quoted;
      for (char c : q) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      (void)statement.bind(1, short_query ? "%" + q + "%" : "\"" + quoted + "\"");
      std::int64_t rows = 0;
      while (auto more = statement.step()) {
        if (!*more) break;
        rows += statement.column_int64(0);
      }
      benchmark::DoNotOptimize(rows);
    });
    ms.insert(ms.end(), run.begin(), run.end());
  }
  report(state, ms);
}

BENCHMARK(BM_EngineBuildFromVault)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Fts5TrigramBuildFromVault)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineTypedQueryFromVault)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5TrigramTypedQueryFromVault)->Iterations(3)->Unit(benchmark::kMillisecond);

void release_vaults() {
  vaults().clear();
  if (const VaultTexts* texts = vault_texts()) {
    std::error_code ec;
    fs::remove_all(texts->scratch, ec);
  }
}

}  // namespace
}  // namespace ostrel::retrieval

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ostrel::retrieval::release_vaults();
  return 0;
}
