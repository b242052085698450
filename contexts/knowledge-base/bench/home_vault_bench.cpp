// Re-checking a registered Home vault whose identity registry holds 100,000
// entries (the registry file about 25 MB): the resolution from an unopened
// vault registry, beside a plain read of the registry file and the whole
// registry load the check used to make.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/registry/folder_identity_port.hpp"
#include "contexts/knowledge-base/registry/home_vault.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::kb::registry {
namespace {

namespace fs = std::filesystem;
constexpr int kEntries = 100'000;

// One scratch tree for the whole run: application data, a home folder and
// its Home vault with the large registry.
class HomeTree {
 public:
  HomeTree() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-home-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    fs::create_directories(home());
    auto reg = VaultRegistry::open(data(), port_);
    if (!reg || !ensure_home(*reg, home(), 1)) std::abort();
    const auto scope = *VaultScope::bind((home() / "Documents/Ostrel").string());
    auto registry = *identity::IdentityRegistry::load(scope);
    char path[64];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(path, sizeof path, "folder-%03d/note-%06d.md", i % 500, i);
      (void)registry.assign(path, std::string_view("vault-document"));
      registry.update_fingerprint(path, core::content_hash(std::to_string(i)));
    }
    if (!identity::persist(scope, *registry.pretty_bytes(), false)) std::abort();
  }
  ~HomeTree() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  HomeTree(const HomeTree&) = delete;
  HomeTree& operator=(const HomeTree&) = delete;

  fs::path data() const { return base_ / "data"; }
  fs::path home() const { return base_ / "home"; }
  fs::path registry_file() const {
    return home() / "Documents/Ostrel" / std::string(identity::kRegistryPath);
  }
  FolderIdentityPort& port() { return port_; }

 private:
  fs::path base_;
  FolderIdentityPort port_;
};

HomeTree& tree() {
  static HomeTree made;
  return made;
}

void BM_ReadRegistryFileBaseline(benchmark::State& state) {
  const std::string file = tree().registry_file().string();
  std::string bytes;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) state.SkipWithError("open failed");
    bytes.resize(static_cast<std::size_t>(fs::file_size(file)));
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadRegistryFileBaseline)->Unit(benchmark::kMillisecond);

// As the first command: the vault registry opened, then the Home resolved.
void BM_ResolveHome(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto reg = VaultRegistry::open(t.data(), t.port());
    if (!reg) state.SkipWithError("open failed");
    auto home = ensure_home(*reg, t.home(), 2);
    if (!home) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(home);
  }
}
BENCHMARK(BM_ResolveHome)->Unit(benchmark::kMillisecond);

// What the re-check cost when it loaded the whole registry.
void BM_ResolveHomeWithWholeLoad(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto reg = VaultRegistry::open(t.data(), t.port());
    if (!reg) state.SkipWithError("open failed");
    auto home = ensure_home(*reg, t.home(), 2);
    auto loaded = t.port().load(t.home() / "Documents/Ostrel");
    if (!home || !loaded) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_ResolveHomeWithWholeLoad)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::kb::registry
