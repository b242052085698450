// Listing a vault as the window does, one folder at a time, through the
// store (first visit with no registry yet, a repeat listing), each beside a
// plain C walk of the same folders in the same run: readdir + open + read +
// SHA-256 of every file for the first visit, readdir + fstatat for the
// repeat. The first visit runs again with the folders asked for together,
// beside the same walk on as many threads. The vault has its notes in 100
// folders. Counters: registry writes, log appends and syncs per visit and
// the process's peak memory.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "contexts/knowledge-base/bench/bench_vault.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/digest.hpp"

namespace {

using ostrel::kb::DocumentStore;
using ostrel::kb::bench::folder_name;
using ostrel::kb::bench::note_vault;

constexpr int kFolders = 100;
constexpr std::size_t kNoteBytes = 2048;

// One vault per size.
const std::string& vault(int notes) {
  return note_vault("ostrel-list-bench", kFolders, notes / kFolders, kNoteBytes,
                    [](const std::string&) {});
}

std::unique_ptr<DocumentStore> open_store(const std::string& root) {
  auto store = DocumentStore::open(root);
  if (!store) std::abort();
  return std::move(*store);
}

double peak_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void visit_all(DocumentStore& store, int notes) {
  auto top = store.list(std::nullopt);
  if (!top || top->size() != static_cast<std::size_t>(kFolders)) std::abort();
  for (int f = 0; f < kFolders; ++f) {
    auto nodes = store.list(std::string_view(folder_name(f)));
    if (!nodes || nodes->size() != static_cast<std::size_t>(notes / kFolders)) std::abort();
  }
}

// Runs work(folder) for every folder on `threads` threads, each taking the
// next folder not yet taken, as the command pool runs a window's requests.
template <class Work>
void each_folder_on(int threads, Work work) {
  if (threads == 1) {
    for (int f = 0; f < kFolders; ++f) work(f);
    return;
  }
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int f = next++; f < kFolders; f = next++) work(f);
    });
  }
  for (auto& thread : pool) thread.join();
}

std::size_t read_and_hash_folder(const std::string& folder) {
  std::array<char, 65536> buffer{};
  std::size_t hashed = 0;
  DIR* dir = ::opendir(folder.c_str());
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ostrel::core::Sha256 sha;
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    benchmark::DoNotOptimize(sha.finish());
    ::close(fd);
    ++hashed;
  }
  ::closedir(dir);
  return hashed;
}

// The C floor of a first visit: every file read and hashed once, on one
// thread (range 1) or on as many threads as the together visit uses.
void BM_WalkReadHashBaseline(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::string& root = vault(notes);
  for (auto _ : state) {
    std::atomic<std::size_t> hashed{0};
    each_folder_on(threads,
                   [&](int f) { hashed += read_and_hash_folder(root + "/" + folder_name(f)); });
    benchmark::DoNotOptimize(hashed.load());
  }
}
BENCHMARK(BM_WalkReadHashBaseline)->Args({10'000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkReadHashBaseline)->Args({10'000, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

// Visits of a vault with no identity registry yet, `visit` listing it, with
// the registry's writes, log appends and syncs counted per visit.
template <class Visit>
void fresh_visits(benchmark::State& state, const std::string& root, Visit visit) {
  long writes = 0;
  long appends = 0;
  long fsyncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root + "/.ostrel");
    auto store = open_store(root);
    ostrel::kb::bench::RegistryWriteCounter counter;
    ostrel::kb::ScopedSysPort installed(counter);
    state.ResumeTiming();
    visit(*store);
    state.PauseTiming();
    writes += counter.registry_writes.load();
    appends += counter.log_appends.load();
    fsyncs += counter.syncs.load();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["registry_writes_per_visit"] =
      static_cast<double>(writes) / static_cast<double>(state.iterations());
  state.counters["log_appends_per_visit"] =
      static_cast<double>(appends) / static_cast<double>(state.iterations());
  state.counters["fsyncs_per_visit"] =
      static_cast<double>(fsyncs) / static_cast<double>(state.iterations());
  state.counters["peak_MiB"] = peak_mib();
}

// The window lists the root and then each folder.
void BM_FirstVisit(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  fresh_visits(state, vault(notes), [&](DocumentStore& store) { visit_all(store, notes); });
}
BENCHMARK(BM_FirstVisit)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The folders asked for together, as a window that reopens a vault with its
// folders open does: the root, then every folder from eight threads at
// once. Their log syncs are shared.
void BM_FirstVisitTogether(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  fresh_visits(state, vault(notes), [&](DocumentStore& store) {
    auto top = store.list(std::nullopt);
    if (!top || top->size() != static_cast<std::size_t>(kFolders)) std::abort();
    each_folder_on(8, [&](int f) {
      auto nodes = store.list(std::string_view(folder_name(f)));
      if (!nodes || nodes->size() != static_cast<std::size_t>(notes / kFolders)) std::abort();
    });
  });
}
BENCHMARK(BM_FirstVisitTogether)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The C floor of a repeat listing: readdir + fstatat of every folder.
void BM_WalkStatBaseline(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const std::string& root = vault(notes);
  for (auto _ : state) {
    std::size_t count = 0;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = root + "/" + folder_name(f);
      DIR* dir = ::opendir(folder.c_str());
      while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
          ++count;
      }
      ::closedir(dir);
    }
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_WalkStatBaseline)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same store visiting again: identities known, unchanged notes cached.
void BM_RepeatVisit(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const std::string& root = vault(notes);
  auto store = open_store(root);
  visit_all(*store, notes);
  ostrel::kb::bench::RegistryWriteCounter counter;
  ostrel::kb::ScopedSysPort installed(counter);
  for (auto _ : state) visit_all(*store, notes);
  const auto per_visit = [&](long n) {
    return static_cast<double>(n) / static_cast<double>(state.iterations());
  };
  state.counters["registry_writes_per_visit"] = per_visit(counter.registry_writes.load());
  state.counters["log_appends_per_visit"] = per_visit(counter.log_appends.load());
  state.counters["fsyncs_per_visit"] = per_visit(counter.syncs.load());
}
BENCHMARK(BM_RepeatVisit)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Without observation (search index, editor catalog, move tree).
void BM_ListUnobserved(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  auto store = open_store(vault(notes));
  for (auto _ : state) {
    for (int f = 0; f < kFolders; ++f) {
      auto nodes = store->list_unobserved(std::string_view(folder_name(f)),
                                          [](std::string_view) { return true; });
      if (!nodes) std::abort();
    }
  }
}
BENCHMARK(BM_ListUnobserved)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same at 100,000 notes (slow; --benchmark_filter=^BM_ leaves them out).
BENCHMARK(BM_WalkReadHashBaseline)
    ->Name("Large/BM_WalkReadHashBaseline")
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_FirstVisit)
    ->Name("Large/BM_FirstVisit")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_WalkStatBaseline)
    ->Name("Large/BM_WalkStatBaseline")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_RepeatVisit)
    ->Name("Large/BM_RepeatVisit")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

namespace {

// A folder of 16 files of 8 MiB: the case the fingerprint cache is for.
constexpr int kLargeFiles = 16;
constexpr std::size_t kLargeBytes = 8u << 20;

const std::string& large_vault() {
  static const std::string root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-list-large-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::create_directories(pattern + "/large");
    std::string body(kLargeBytes, 'L');
    for (int i = 0; i < kLargeFiles; ++i) {
      body.replace(0, 8, std::to_string(10'000'000 + i));
      const std::string path = pattern + "/large/file-" + std::to_string(i) + ".pdf";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        std::abort();
      ::close(fd);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(large_vault(), ec);
    });
    return pattern;
  }();
  return root;
}

void BM_ListLargeFreshStore(benchmark::State& state) {
  {
    auto warm = open_store(large_vault());
    (void)warm->list(std::string_view("large"));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_store(large_vault());
    state.ResumeTiming();
    if (!store->list(std::string_view("large"))) std::abort();
  }
}
BENCHMARK(BM_ListLargeFreshStore)->Unit(benchmark::kMillisecond);

void BM_ListLargeRepeat(benchmark::State& state) {
  auto store = open_store(large_vault());
  (void)store->list(std::string_view("large"));
  for (auto _ : state) {
    if (!store->list(std::string_view("large"))) std::abort();
  }
}
BENCHMARK(BM_ListLargeRepeat)->Unit(benchmark::kMicrosecond);

}  // namespace
