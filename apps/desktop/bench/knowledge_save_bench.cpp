// A note save through the whole command path (dispatcher, frame, bridge,
// store, guarded durable write) beside the C floor it rests on, in the same
// run: temporary sibling, write, fsync, rename, fsync of the folder, and two
// SHA-256 passes over the text. Every iteration saves new text. Counters:
// fsyncs and registry writes per save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/desktop/app/application_assembly.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using ostrel::core::Json;

// Gives every caller a new, empty folder, which the caller removes. Both benchmarks take theirs
// from /tmp, so their fsync costs come from the same file system.
fs::path scratch() {
  char tmpl[] = "/tmp/ostrel-save-bench-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

// Text of `size` bytes that differs from every earlier one in its first bytes.
std::string text_of(std::size_t size, std::uint64_t serial) {
  // The serial and a line feed overwrite the start of the filler: serial 12 turns `xxxxx` into
  // `12`, a line feed and `xx`. The length stays `size` only while the tag fits in it.
  std::string text(size, 'x');
  const std::string tag = std::to_string(serial) + "\n";
  text.replace(0, tag.size(), tag);
  return text;
}

// Counts calls and passes them on to the real SysPort, so the saves still reach the disk. The
// counters are atomic, so they stay correct if calls come from several threads.
struct SaveCounter final : ostrel::kb::SysPort {
  std::atomic<long> fsyncs{0};
  std::atomic<long> registry_writes{0};
  int fsync(int fd) override {
    ++fsyncs;
    return SysPort::fsync(fd);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    // The target name is compared whole, so only a rename onto exactly this name, given relative
    // to its folder, counts as a registry write.
    if (std::strcmp(to, "objectref-registry.json") == 0) ++registry_writes;
    return SysPort::renameat(from_dir, from, to_dir, to);
  }
};

void BM_SaveThroughCommandPath(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path root = scratch();
  fs::create_directories(root / "vault");
  // The temporary stream closes at the end of the statement, so the note is complete on disk
  // before the vault is opened.
  std::ofstream(root / "vault/note.md") << "start";
  ostrel::desktop::AssemblyOptions options;
  options.app_data_dir = root / "data";
  options.home_dir = root / "home";
  options.resource_dir = OSTREL_RESOURCE_DIR;
  fs::create_directories(options.app_data_dir);
  auto assembly = ostrel::desktop::assemble_application(options);
  auto app = *wv::HeadlessApp::build(std::move(assembly->spec));
  app->queue_dialog_answer(std::vector<std::string>{(root / "vault").string()});
  auto picked = app->invoke_wait("main", "knowledge_pick_vault");
  const std::string rid = std::get<ostrel::core::OrderedJson>(*picked)["recentId"];
  auto listed = app->invoke_wait("main", "knowledge_vault_list", Json{{"recentId", rid}}.dump());
  const std::string id = std::get<ostrel::core::OrderedJson>(*listed)[0]["objectRef"]["stableId"];
  // The first save needs the hash of the text now on disk as its `beforeHash`; reading the note
  // supplies it.
  auto read = app->invoke_wait("main", "knowledge_vault_read",
                               Json{{"stableId", id}, {"recentId", rid}}.dump());
  std::string hash = std::get<ostrel::core::OrderedJson>(*read)["hash"];
  std::uint64_t serial = 0;
  SaveCounter counter;
  // Installed only after the set-up, so the fsyncs and renames of opening the vault are not
  // counted. Being declared after `counter`, it is destroyed before it.
  ostrel::kb::ScopedSysPort installed(counter);
  for (auto _ : state) {
    // Building the text and escaping it into JSON are kept out of the timing, leaving the command
    // itself.
    state.PauseTiming();
    const std::string args = Json{
        {"stableId", id},
        {"recentId", rid},
        {"text", text_of(size, ++serial)},
        {"beforeHash", hash}}.dump();
    state.ResumeTiming();
    auto reply = app->invoke_wait("main", "knowledge_vault_write", args);
    const auto& outcome = std::get<ostrel::core::OrderedJson>(*reply);
    if (outcome["outcome"] != "written") state.SkipWithError("save did not write");
    // Each save must name the hash the previous one produced. The value is copied out here because
    // `outcome` points into `reply`, which ends with the iteration.
    hash = outcome["afterHash"];
  }
  const auto saves = static_cast<double>(state.iterations());
  state.counters["fsyncs_per_save"] = static_cast<double>(counter.fsyncs.load()) / saves;
  state.counters["registry_writes_per_save"] =
      static_cast<double>(counter.registry_writes.load()) / saves;
  // The application goes before its folder does, so nothing it owns is still in use during the
  // removal.
  app.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_SaveThroughCommandPath)
    ->Arg(10 << 10)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond);

// The floor: durable write and two hashes of the same text.
void BM_DurableWriteTwoHashesBaseline(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path root = scratch();
  // One open descriptor of the folder serves openat, renameat and the folder's own fsync.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = text_of(size, ++serial);
    state.ResumeTiming();
    for (int pass = 0; pass < 2; ++pass) {
      ostrel::core::Sha256 sha;
      sha.update(text);
      benchmark::DoNotOptimize(sha.finish());
    }
    // O_EXCL demands that the temporary name be free, which holds on each pass because the rename
    // moves the file away. The file is synced before the rename so that `note.md` does not name
    // unwritten data after a crash; syncing the folder then makes the rename itself durable.
    int fd = ::openat(dir, ".note.md.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::renameat(dir, ".note.md.tmp", dir, "note.md");
    ::fsync(dir);
  }
  ::close(dir);
  fs::remove_all(root);
}
// The sizes match those of the command-path benchmark (10 KiB, 4 MiB, 16 MiB), so results pair up;
// change both lists together.
BENCHMARK(BM_DurableWriteTwoHashesBaseline)
    ->Arg(10 << 10)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
