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

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace {

using ostrel::kb::DocumentStore;

constexpr int kNotesPerFolder = 1000;
constexpr std::size_t kNoteBytes = 2048;
constexpr std::size_t kSaveBytes = 10 * 1024;

int folders_for(int notes) { return std::max(1, notes / kNotesPerFolder); }
std::string folder_name(int i) { return "folder-" + std::to_string(i); }

// One vault per size, made and listed once, removed at exit.
const std::string& vault(int notes) {
  static std::map<int, std::string> made;
  auto it = made.find(notes);
  if (it != made.end()) return it->second;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ostrel-size-save-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  std::string body(kNoteBytes, 'n');
  const int folders = folders_for(notes);
  for (int f = 0; f < folders; ++f) {
    const std::string folder = pattern + "/" + folder_name(f);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < notes / folders; ++i) {
      body.replace(0, 16, std::to_string(1'000'000'000'000'000 + f * 1'000'000 + i));
      const std::string path = folder + "/note-" + std::to_string(i) + ".md";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        std::abort();
      ::close(fd);
    }
  }
  {
    auto store = DocumentStore::open(pattern);
    if (!store) std::abort();
    for (int f = 0; f < folders; ++f)
      if (!(*store)->list(std::string_view(folder_name(f)))) std::abort();
  }
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      for (const auto& [n, root] : made) std::filesystem::remove_all(root, ec);
    });
    return true;
  }();
  (void)cleanup;
  return made.emplace(notes, pattern).first->second;
}

struct WriteCounter final : ostrel::kb::SysPort {
  std::atomic<long> registry_writes{0};
  std::atomic<long> log_appends{0};
  std::atomic<long> syncs{0};
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    if (std::strcmp(to, "objectref-registry.json") == 0) ++registry_writes;
    return SysPort::renameat(from_dir, from, to_dir, to);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    if (std::strcmp(to, "objectref-registry.json") == 0) ++registry_writes;
    return SysPort::renameat2(from_dir, from, to_dir, to, flags);
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (std::strcmp(name, "registry-journal") == 0 && (flags & O_APPEND) != 0) ++log_appends;
    return SysPort::openat(dir, name, flags, mode);
  }
  int fsync(int fd) override {
    ++syncs;
    return SysPort::fsync(fd);
  }
  int fdatasync(int fd) override {
    ++syncs;
    return SysPort::fdatasync(fd);
  }
};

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
  WriteCounter counter;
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
