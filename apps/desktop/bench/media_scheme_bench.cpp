// A 1 MiB range of an 8 GiB sparse media file through the "ostrel-media"
// scheme (handler, pool, lease copy, store lock, open, revision, read)
// beside the C floor it rests on: one pread of the same range from an open
// descriptor. Offsets walk the file so no two reads hit the same range.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/app/application_assembly.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using ostrel::core::Json;

constexpr std::uint64_t kFileSize = 8ull * 1024 * 1024 * 1024;
constexpr std::uint64_t kRange = 1024 * 1024;
constexpr std::uint64_t kStride = 97ull * 1024 * 1024 + 4096;

fs::path sparse_media(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path path = dir / "big.mp4";
  std::ofstream(path, std::ios::binary) << std::string("\0\0\0\x18", 4) << "ftypisom";
  fs::resize_file(path, kFileSize);
  return path;
}

std::uint64_t next_offset(std::uint64_t& at) {
  at = (at + kStride) % (kFileSize - kRange);
  return at;
}

void BM_RangeThroughScheme(benchmark::State& state) {
  char tmpl[] = "/tmp/ostrel-media-bench-XXXXXX";
  const fs::path root(::mkdtemp(tmpl));
  sparse_media(root / "vault");
  ostrel::desktop::AssemblyOptions options;
  options.app_data_dir = root / "data";
  options.home_dir = root / "home";
  options.resource_dir = OSTREL_RESOURCE_DIR;
  fs::create_directories(options.app_data_dir);
  auto assembly = ostrel::desktop::assemble_application(options);
  auto pool = assembly->pool;
  auto app = *wv::HeadlessApp::build(std::move(assembly->spec));
  app->queue_dialog_answer(std::vector<std::string>{(root / "vault").string()});
  auto picked = app->invoke_wait("main", "knowledge_pick_vault");
  const std::string rid = std::get<ostrel::core::OrderedJson>(*picked)["recentId"];
  auto listed = app->invoke_wait("main", "knowledge_vault_list", Json{{"recentId", rid}}.dump());
  const std::string id = std::get<ostrel::core::OrderedJson>(*listed)[0]["objectRef"]["stableId"];
  auto opened = app->invoke_wait(
      "main", "knowledge_vault_open_video",
      Json{{"command", {{"stableId", id}, {"recentId", rid}, {"relPath", ""}}}}.dump());
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  const std::string lease = std::get<ostrel::core::OrderedJson>(*opened)["leaseId"];
  std::uint64_t at = 0;
  for (auto _ : state) {
    const std::uint64_t start = next_offset(at);
    wv::SchemeRequest request;
    request.method = "GET";
    request.uri = "ostrel-media://localhost/" + lease;
    request.headers = {{"Range", "bytes=" + std::to_string(start) + "-"}};
    request.webview_label = "main";
    auto response = app->request_wait(std::move(request));
    const auto* body = std::get_if<wv::Bytes>(&response.body);
    if (response.status != 206 || !body || body->size() != kRange)
      state.SkipWithError("range not served");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
  if (pool) pool->shutdown();
  app.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_RangeThroughScheme)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same 1 MiB from an open descriptor into a fresh buffer.
void BM_RangePreadBaseline(benchmark::State& state) {
  char tmpl[] = "/tmp/ostrel-media-bench-XXXXXX";
  const fs::path root(::mkdtemp(tmpl));
  const fs::path path = sparse_media(root);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t at = 0;
  for (auto _ : state) {
    const std::uint64_t start = next_offset(at);
    std::vector<std::uint8_t> buffer(kRange);
    if (::pread(fd, buffer.data(), kRange, static_cast<off_t>(start)) !=
        static_cast<ssize_t>(kRange))
      state.SkipWithError("pread");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
  ::close(fd);
  fs::remove_all(root);
}
BENCHMARK(BM_RangePreadBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
