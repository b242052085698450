// A 1 MiB range of an 8 GiB sparse media file through the "ostrel-media"
// scheme (handler, pool, lease copy, store lock, open, revision, read), and
// through its http form on the loopback origin (the same, plus the HTTP
// exchange over one kept-alive TCP connection), beside the C floor they
// rest on: one pread of the same range from an open descriptor. Offsets
// walk the file so no two reads hit the same range.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/app/application_assembly.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/headless/headless_app.hpp"
#include "platform/webview/loopback_origin.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using ostrel::core::Json;

constexpr std::uint64_t kFileSize = 8ull * 1024 * 1024 * 1024;
// The scheme must answer with exactly this length when a request leaves the end of its range open;
// the loopback and pread benchmarks ask for it outright.
constexpr std::uint64_t kRange = 1024 * 1024;
// The extra 4096 bytes shift each lap against the one before: the 84th offset is 8148 MiB + 336
// KiB, and the 85th wraps at 8191 MiB to 54 MiB + 340 KiB. Counted in 4 KiB steps, the stride
// (24833) and the modulus (2096896) share no factor, so an offset comes back only after 2096896
// reads.
constexpr std::uint64_t kStride = 97ull * 1024 * 1024 + 4096;

fs::path sparse_media(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path path = dir / "big.mp4";
  // The explicit length 4 keeps the leading NUL bytes, at which a plain C string would end. The
  // two literals stay apart because the "f" of "ftyp" is a hex digit and would be read as part of
  // the escape. The temporary stream closes at the end of the statement, so the bytes are in the
  // file before it is resized.
  std::ofstream(path, std::ios::binary) << std::string("\0\0\0\x18", 4) << "ftypisom";
  // Growing the file adds zeros after the twelve written bytes; where the file system supports
  // holes, they take up no disk space.
  fs::resize_file(path, kFileSize);
  return path;
}

std::uint64_t next_offset(std::uint64_t& at) {
  // The step comes before the return, so the first read starts at kStride, not at 0. The modulus
  // keeps the start below kFileSize - kRange, which leaves a full range before the end of the
  // file.
  at = (at + kStride) % (kFileSize - kRange);
  return at;
}

// A command's JSON answer, whichever form the reply took.
Json answer_of(const wv::InvokeReply& reply) {
  if (!reply) return Json();
  // The ordered form is a type of its own, so it is written out and parsed again to become a Json.
  if (const auto* value = std::get_if<ostrel::core::OrderedJson>(&*reply))
    return ostrel::core::parse_json(value->dump()).value_or(Json());
  if (const auto* text = std::get_if<wv::JsonText>(&*reply))
    return ostrel::core::parse_json(text->text).value_or(Json());
  return Json();
}

// The assembled program on the headless backend with one leased 8 GiB video.
struct LeasedVideo {
  fs::path root;
  std::shared_ptr<wv::Executor> pool;
  std::shared_ptr<wv::HeadlessApp> app;
  wv::SchemeHandler http_handler;
  std::string lease;
  // Empty when the set-up went through; the benchmarks check it before they use the lease.
  std::string error;

  // Each answer feeds the next command: the picked vault gives recentId, the listing under it
  // gives stableId, and opening that video gives the lease that goes into the request URLs.
  LeasedVideo() {
    char tmpl[] = "/tmp/ostrel-media-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    sparse_media(root / "vault");
    ostrel::desktop::AssemblyOptions options;
    options.app_data_dir = root / "data";
    options.home_dir = root / "home";
    options.resource_dir = OSTREL_RESOURCE_DIR;
    fs::create_directories(options.app_data_dir);
    auto assembly = ostrel::desktop::assemble_application(options);
    pool = assembly->pool;
    // The handler has to be copied out here, because the spec is moved into the app just below. If
    // no scheme matches, it stays empty and the loopback benchmark skips itself.
    for (const auto& scheme : assembly->spec.schemes)
      if (scheme.scheme == "ostrel-media") http_handler = scheme.http_handler;
    app = *wv::HeadlessApp::build(std::move(assembly->spec));
    // Queued before the pick command runs, so that its dialog finds an answer waiting.
    app->queue_dialog_answer(std::vector<std::string>{(root / "vault").string()});
    auto picked = app->invoke_wait("main", "knowledge_pick_vault");
    const std::string rid = answer_of(picked).value("recentId", std::string());
    auto listed = app->invoke_wait("main", "knowledge_vault_list", Json{{"recentId", rid}}.dump());
    const Json list = answer_of(listed);
    if (!list.is_array() || list.empty()) {
      error = "no media document";
      return;
    }
    // The vault folder holds only big.mp4, so the first entry is the video.
    const std::string id = list[0]["objectRef"].value("stableId", std::string());
    auto opened = app->invoke_wait(
        "main", "knowledge_vault_open_video",
        Json{{"command", {{"stableId", id}, {"recentId", rid}, {"relPath", ""}}}}.dump());
    if (!opened) {
      error = opened.error();
      return;
    }
    lease = answer_of(opened).value("leaseId", std::string());
  }
  // This also runs after an early return from the constructor, since the object then counts as
  // built. The folder goes last, once the pool and the app are done with it, and the error code
  // keeps a failed removal from throwing.
  ~LeasedVideo() {
    if (pool) pool->shutdown();
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_RangeThroughScheme(benchmark::State& state) {
  LeasedVideo video;
  if (!video.error.empty()) {
    state.SkipWithError(video.error.c_str());
    return;
  }
  std::uint64_t at = 0;
  for (auto _ : state) {
    const std::uint64_t start = next_offset(at);
    wv::SchemeRequest request;
    request.method = "GET";
    request.uri = "ostrel-media://localhost/" + video.lease;
    // No end is given, so the handler chooses the length; the check below demands that it be
    // kRange.
    request.headers = {{"Range", "bytes=" + std::to_string(start) + "-"}};
    request.webview_label = "main";
    auto response = video.app->request_wait(std::move(request));
    const auto* body = std::get_if<wv::Bytes>(&response.body);
    if (response.status != 206 || !body || body->size() != kRange)
      state.SkipWithError("range not served");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}
// Real time is used because the reading thread waits while the pool works, and its own processor
// time would leave that work out.
BENCHMARK(BM_RangeThroughScheme)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The player's road: "http://ostrel-media.localhost/{lease}" through the
// loopback origin, one request after another on a kept-alive connection.
void BM_RangeThroughLoopback(benchmark::State& state) {
  LeasedVideo video;
  if (!video.error.empty() || !video.http_handler) {
    state.SkipWithError(video.error.empty() ? "no http form" : video.error.c_str());
    return;
  }
  auto origin = wv::LoopbackOrigin::start("main", {{"ostrel-media", video.http_handler}});
  if (!origin) {
    state.SkipWithError(origin.error().c_str());
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((*origin)->port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect");
    ::close(fd);
    return;
  }
  // The spare 4096 bytes are for the response head. A longer head would leave no room for the
  // whole body, and the length check would fail.
  std::vector<char> buffer(kRange + 4096);
  std::uint64_t at = 0;
  for (auto _ : state) {
    const std::uint64_t start = next_offset(at);
    // The end of an HTTP range is inclusive, hence the -1: the first request asks for bytes
    // 101715968 to 102764543, which is 1048576 bytes.
    const std::string request =
        "GET http://ostrel-media.localhost/" + video.lease +
        " HTTP/1.1\r\nHost: ostrel-media.localhost\r\nRange: bytes=" + std::to_string(start) + "-" +
        std::to_string(start + kRange - 1) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of a
    // SIGPIPE that would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send");
      break;
    }
    // Head and body: the head names the body's length.
    std::size_t got = 0;
    // Zero means the end of the head has not been seen yet. After that it is the full answer
    // length, worked out from kRange and not from the header: a 200-byte head gives 200 + 1048576
    // = 1048776.
    std::size_t want = 0;
    while (want == 0 || got < want) {
      const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (want == 0) {
        const std::string_view text(buffer.data(), got);
        const auto end = text.find("\r\n\r\n");
        if (end != std::string_view::npos) want = end + 4 + kRange;
      }
    }
    // The lengths must match exactly, because surplus bytes would belong to the next answer on the
    // same connection.
    if (want == 0 || got != want || std::string_view(buffer.data(), 12) != "HTTP/1.1 206")
      state.SkipWithError("range not served");
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}
BENCHMARK(BM_RangeThroughLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same 1 MiB from an open descriptor into a fresh buffer.
void BM_RangePreadBaseline(benchmark::State& state) {
  char tmpl[] = "/tmp/ostrel-media-bench-XXXXXX";
  const fs::path root(::mkdtemp(tmpl));
  const fs::path path = sparse_media(root);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t at = 0;
  for (auto _ : state) {
    const std::uint64_t start = next_offset(at);
    // Allocated inside the loop, so the allocation and the zero fill count towards the floor,
    // while opening the file does not.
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
