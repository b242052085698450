// Listing one folder of 10,000 notes through the store (first observation,
// a fresh store over known identities, a repeat listing) against a raw
// readdir + fstatat walk of the same folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "contexts/knowledge-base/store/document_store.hpp"

namespace {

using ostrel::kb::DocumentStore;

constexpr int kNotes = 10'000;
constexpr std::size_t kNoteBytes = 2048;

const std::string& vault() {
  static const std::string root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-list-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::create_directories(pattern + "/notes");
    std::string body(kNoteBytes, 'n');
    for (int i = 0; i < kNotes; ++i) {
      body.replace(0, 16, std::to_string(1'000'000'000'000'000 + i));
      const std::string path = pattern + "/notes/note-" + std::to_string(i) + ".md";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        std::abort();
      ::close(fd);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(vault(), ec);
    });
    return pattern;
  }();
  return root;
}

std::unique_ptr<DocumentStore> open_store() {
  auto store = DocumentStore::open(vault());
  if (!store) std::abort();
  return std::move(*store);
}

void BM_RawReaddirFstatat(benchmark::State& state) {
  const std::string folder = vault() + "/notes";
  for (auto _ : state) {
    DIR* dir = ::opendir(folder.c_str());
    std::size_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
        ++count;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_RawReaddirFstatat)->Unit(benchmark::kMillisecond);

// No identity registry yet: every note gets a new identity, the registry
// is written once.
void BM_ListFirstObservation(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(vault() + "/.ostrel");
    auto store = open_store();
    state.ResumeTiming();
    auto nodes = store->list(std::string_view("notes"));
    if (!nodes || nodes->size() != kNotes) std::abort();
  }
}
BENCHMARK(BM_ListFirstObservation)->Unit(benchmark::kMillisecond)->Iterations(3);

// Identities known, fingerprint cache cold: every note is read and hashed.
void BM_ListFreshStore(benchmark::State& state) {
  {
    auto warm = open_store();
    (void)warm->list(std::string_view("notes"));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_store();
    state.ResumeTiming();
    auto nodes = store->list(std::string_view("notes"));
    if (!nodes || nodes->size() != kNotes) std::abort();
  }
}
BENCHMARK(BM_ListFreshStore)->Unit(benchmark::kMillisecond);

// The same store listing again: unchanged notes come from the cache.
void BM_ListRepeat(benchmark::State& state) {
  auto store = open_store();
  (void)store->list(std::string_view("notes"));
  for (auto _ : state) {
    auto nodes = store->list(std::string_view("notes"));
    if (!nodes || nodes->size() != kNotes) std::abort();
  }
}
BENCHMARK(BM_ListRepeat)->Unit(benchmark::kMillisecond);

// Without observation (search index, editor catalog, move tree).
void BM_ListUnobserved(benchmark::State& state) {
  auto store = open_store();
  for (auto _ : state) {
    auto nodes =
        store->list_unobserved(std::string_view("notes"), [](std::string_view) { return true; });
    if (!nodes || nodes->size() != kNotes) std::abort();
  }
}
BENCHMARK(BM_ListUnobserved)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A folder of 16 files of 8 MiB: the case the fingerprint cache is for.
constexpr int kLargeFiles = 16;
constexpr std::size_t kLargeBytes = 8u << 20;

void fill_large() {
  static const bool done = [] {
    std::filesystem::create_directories(vault() + "/large");
    std::string body(kLargeBytes, 'L');
    for (int i = 0; i < kLargeFiles; ++i) {
      body.replace(0, 8, std::to_string(10'000'000 + i));
      const std::string path = vault() + "/large/file-" + std::to_string(i) + ".pdf";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        std::abort();
      ::close(fd);
    }
    return true;
  }();
  (void)done;
}

void BM_ListLargeFreshStore(benchmark::State& state) {
  fill_large();
  {
    auto warm = open_store();
    (void)warm->list(std::string_view("large"));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_store();
    state.ResumeTiming();
    if (!store->list(std::string_view("large"))) std::abort();
  }
}
BENCHMARK(BM_ListLargeFreshStore)->Unit(benchmark::kMillisecond);

void BM_ListLargeRepeat(benchmark::State& state) {
  fill_large();
  auto store = open_store();
  (void)store->list(std::string_view("large"));
  for (auto _ : state) {
    if (!store->list(std::string_view("large"))) std::abort();
  }
}
BENCHMARK(BM_ListLargeRepeat)->Unit(benchmark::kMicrosecond);

}  // namespace
