// A guarded save against the plain durable steps it is built on (write a
// temporary file, fsync, rename, fsync the directory), for a small note and
// a large one.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace {

using namespace ostrel::kb;

struct BenchDir {
  BenchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-kb-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string content(std::size_t size, char fill) { return std::string(size, fill); }

void write_plain(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::close(fd);
}

// A note flipping between two versions of one size, saved through the guard.
class GuardedNote {
 public:
  explicit GuardedNote(std::size_t size)
      : versions_{content(size, 'a'), content(size, 'b')},
        hashes_{content_hash(versions_[0]), content_hash(versions_[1])} {
    write_plain(dir_.path + "/note.md", versions_[0]);
    auto scope = VaultScope::bind(dir_.path);
    if (scope) scope_.emplace(std::move(*scope));
  }
  bool ready() const { return scope_.has_value(); }

  bool save() {
    const int next = 1 - current_;
    const auto& bytes = versions_[next];
    auto result =
        write_in_dir_bounded(scope_->root(), "note.md",
                             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                             hashes_[current_], "note.md", suppressor_, kDefaultReadBudget);
    if (!result || !std::holds_alternative<Committed>(*result)) return false;
    current_ = next;
    return true;
  }

 private:
  BenchDir dir_;
  std::string versions_[2];
  std::string hashes_[2];
  std::optional<VaultScope> scope_;
  SelfWriteSuppressor suppressor_;
  int current_ = 0;
};

// The same durable steps in plain C calls, with no checks. `hashed` adds
// the two hashes no guarded save can skip (the bytes on disk, for the stale
// check, and the new bytes, for the after hash), the second one overlapped
// with early write-back as the guarded save does: the floor of the guard.
class PlainNote {
 public:
  PlainNote(std::size_t size, bool hashed)
      : versions_{content(size, 'a'), content(size, 'b')}, hashed_(hashed) {
    write_plain(dir_.path + "/note.md", versions_[0]);
    dirfd_ = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~PlainNote() { ::close(dirfd_); }
  PlainNote(const PlainNote&) = delete;
  PlainNote& operator=(const PlainNote&) = delete;

  bool save() {
    const int next = 1 - current_;
    const auto& bytes = versions_[next];
    if (hashed_) benchmark::DoNotOptimize(content_hash(versions_[current_]));
    const int fd = ::openat(dirfd_, ".note.md.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (written && hashed_) {
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      benchmark::DoNotOptimize(content_hash(bytes));
    }
    if (!written || ::fsync(fd) != 0 || ::close(fd) != 0 ||
        ::renameat(dirfd_, ".note.md.tmp", dirfd_, "note.md") != 0 || ::fsync(dirfd_) != 0) {
      return false;
    }
    current_ = next;
    return true;
  }

 private:
  BenchDir dir_;
  std::string versions_[2];
  bool hashed_;
  int dirfd_ = -1;
  int current_ = 0;
};

// settled: each save finds a target last changed longer ago than one clock
// tick, as an editor's autosave does; back to back, the pre-rename check
// must read the target again because its timestamps cannot prove it unchanged.
void guarded_save(benchmark::State& state, bool settled) {
  const auto size = static_cast<std::size_t>(state.range(0));
  GuardedNote note(size);
  if (!note.ready()) {
    state.SkipWithError("cannot bind");
    return;
  }
  for (auto _ : state) {
    if (settled) {
      state.PauseTiming();
      ::usleep(15'000);
      state.ResumeTiming();
    }
    if (!note.save()) {
      state.SkipWithError("save failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void baseline_save(benchmark::State& state, bool hashed) {
  const auto size = static_cast<std::size_t>(state.range(0));
  PlainNote note(size, hashed);
  for (auto _ : state) {
    if (!note.save()) {
      state.SkipWithError("baseline failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// One guarded and one plain save per iteration, in alternating order, so
// that the noise of a shared machine falls on both alike. Reports the median
// of each side and the median of the per-pair ratios.
void BM_PairedSave(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  GuardedNote guarded(size);
  PlainNote plain(size, false);
  if (!guarded.ready()) {
    state.SkipWithError("cannot bind");
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto timed = [](auto& note) {
    const auto start = Clock::now();
    const bool ok = note.save();
    return ok ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() : -1.0;
  };
  std::vector<double> guarded_us;
  std::vector<double> plain_us;
  std::vector<double> ratios;
  bool guarded_first = true;
  for (auto _ : state) {
    const double g0 = guarded_first ? timed(guarded) : 0;
    const double p = timed(plain);
    const double g = guarded_first ? g0 : timed(guarded);
    guarded_first = !guarded_first;
    if (g < 0 || p <= 0) {
      state.SkipWithError("save failed");
      return;
    }
    guarded_us.push_back(g);
    plain_us.push_back(p);
    ratios.push_back(g / p);
  }
  state.counters["guarded_us"] = median(guarded_us);
  state.counters["plain_us"] = median(plain_us);
  state.counters["ratio"] = median(ratios);
}

void BM_GuardedSave(benchmark::State& state) { guarded_save(state, false); }
void BM_GuardedSaveSettled(benchmark::State& state) { guarded_save(state, true); }
void BM_BaselineSave(benchmark::State& state) { baseline_save(state, false); }
void BM_BaselineSaveHashed(benchmark::State& state) { baseline_save(state, true); }

BENCHMARK(BM_GuardedSave)
    ->Arg(10 * 1024)
    ->Arg(4 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_GuardedSaveSettled)
    ->Arg(10 * 1024)
    ->Arg(4 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_BaselineSave)
    ->Arg(10 * 1024)
    ->Arg(4 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_BaselineSaveHashed)
    ->Arg(10 * 1024)
    ->Arg(4 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PairedSave)
    ->Arg(10 * 1024)
    ->Arg(4 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
