// A guarded save against the plain durable steps it is built on (write a
// temporary file, fsync, rename, fsync the directory), for a small note and
// a large one.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "contexts/knowledge-base/document_write.hpp"
#include "contexts/knowledge-base/hash.hpp"

namespace {

using namespace ostrel::kb;

struct BenchDir {
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-kb-bench-XXXXXX").string();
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
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// settled: each save finds a target last changed longer ago than one clock
// tick, as an editor's autosave does; back to back, the pre-rename check
// must re-hash the target because its timestamps cannot prove it unchanged.
void guarded_save(benchmark::State& state, bool settled) {
  const auto size = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  const std::string versions[2] = {content(size, 'a'), content(size, 'b')};
  const std::string hashes[2] = {content_hash(versions[0]), content_hash(versions[1])};
  write_plain(dir.path + "/note.md", versions[0]);
  auto scope = VaultScope::bind(dir.path);
  if (!scope) {
    state.SkipWithError("cannot bind");
    return;
  }
  SelfWriteSuppressor suppressor;
  int current = 0;
  for (auto _ : state) {
    if (settled) {
      state.PauseTiming();
      ::usleep(15'000);
      state.ResumeTiming();
    }
    const int next = 1 - current;
    const auto& bytes = versions[next];
    auto result = write_in_dir_bounded(
        scope->root(), "note.md",
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, hashes[current],
        "note.md", suppressor, kDefaultReadBudget);
    if (!result || !std::holds_alternative<Committed>(*result)) {
      state.SkipWithError("save failed");
      return;
    }
    current = next;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_GuardedSave(benchmark::State& state) { guarded_save(state, false); }
void BM_GuardedSaveSettled(benchmark::State& state) { guarded_save(state, true); }

// The same durable steps in plain C calls, with no checks.
void BM_BaselineSave(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  const std::string versions[2] = {content(size, 'a'), content(size, 'b')};
  write_plain(dir.path + "/note.md", versions[0]);
  const int dirfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int current = 0;
  for (auto _ : state) {
    const int next = 1 - current;
    const auto& bytes = versions[next];
    const int fd = ::openat(dirfd, ".note.md.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::renameat(dirfd, ".note.md.tmp", dirfd, "note.md") != 0 ||
        ::fsync(dirfd) != 0) {
      state.SkipWithError("baseline failed");
      break;
    }
    current = next;
  }
  ::close(dirfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_GuardedSave)->Arg(10 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GuardedSaveSettled)->Arg(10 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BaselineSave)->Arg(10 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
