// A note save through the whole command path (dispatcher, frame, bridge,
// store, guarded durable write) beside the bare durable write it rests on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/desktop/shell/application_assembly.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using ostrel::core::Json;

fs::path scratch() {
  char tmpl[] = "/tmp/ostrel-save-bench-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

const std::string kText(4096, 'x');

// Saves through the command path; with `change_text` every save carries new
// text (the property transaction runs), else the text stays the same after
// the first save.
void save_through_command_path(benchmark::State& state, bool change_text) {
  const fs::path root = scratch();
  fs::create_directories(root / "vault");
  std::ofstream(root / "vault/note.md") << "start";
  ostrel::desktop::AssemblyOptions options;
  options.app_data_dir = root / "data";
  options.home_dir = root / "home";
  fs::create_directories(options.app_data_dir);
  auto assembly = ostrel::desktop::assemble_application(options);
  auto app = *wv::HeadlessApp::build(std::move(assembly->spec));
  app->queue_dialog_answer(std::vector<std::string>{(root / "vault").string()});
  auto picked = app->invoke_wait("main", "knowledge_pick_vault");
  const std::string rid = std::get<ostrel::core::OrderedJson>(*picked)["recentId"];
  auto listed = app->invoke_wait("main", "knowledge_vault_list", Json{{"recentId", rid}}.dump());
  const std::string id = std::get<ostrel::core::OrderedJson>(*listed)[0]["objectRef"]["stableId"];
  auto read = app->invoke_wait("main", "knowledge_vault_read",
                               Json{{"stableId", id}, {"recentId", rid}}.dump());
  std::string hash = std::get<ostrel::core::OrderedJson>(*read)["hash"];
  std::uint64_t saves = 0;
  for (auto _ : state) {
    const std::string text = kText + std::to_string(change_text ? ++saves : state.iterations());
    auto reply = app->invoke_wait(
        "main", "knowledge_vault_write",
        Json{{"stableId", id}, {"recentId", rid}, {"text", text}, {"beforeHash", hash}}.dump());
    const auto& outcome = std::get<ostrel::core::OrderedJson>(*reply);
    if (outcome["outcome"] != "written") state.SkipWithError("save did not write");
    hash = outcome["afterHash"];
  }
  app.reset();
  fs::remove_all(root);
}
void BM_SaveThroughCommandPath(benchmark::State& state) { save_through_command_path(state, false); }
BENCHMARK(BM_SaveThroughCommandPath)->Unit(benchmark::kMicrosecond);

void BM_SaveChangedTextThroughCommandPath(benchmark::State& state) {
  save_through_command_path(state, true);
}
BENCHMARK(BM_SaveChangedTextThroughCommandPath)->Unit(benchmark::kMicrosecond);

// Temporary sibling, write, fsync, rename, fsync of the folder.
void BM_DurableWriteBaseline(benchmark::State& state) {
  const fs::path root = scratch();
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    int fd = ::openat(dir, ".note.md.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string text = kText + std::to_string(state.iterations());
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
BENCHMARK(BM_DurableWriteBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
