// `reader_pdf_bytes` of a 64 MiB PDF through the assembled headless
// application (dispatcher, session checks, bounded read, SHA-256, raw reply)
// beside the floor: reading the file whole and hashing it, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "platform/core/digest.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = 64u * 1024 * 1024;

// The folder also holds the application data of the command benchmark, so one removal clears both.
struct BenchFile {
  fs::path dir;
  fs::path file;
  BenchFile() {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "ostrel-reader-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = dir / "large.pdf";
    std::string bytes = "%PDF-1.4\n";
    bytes.resize(kSize, 'x');
    // Starts at 9 to leave the nine bytes of the PDF header as they are.
    for (std::size_t i = 9; i < kSize; i += 4096) bytes[i] = static_cast<char>(i * 131);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kSize));
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The library may call a benchmark function several times while it settles the iteration count.
// The static builds the 64 MiB file once, on first use, and removes it when the program exits.
const BenchFile& bench_file() {
  static const BenchFile file;
  return file;
}

void BM_ReadAndHashFloor(benchmark::State& state) {
  const auto& file = bench_file();
  for (auto _ : state) {
    const int fd = ::open(file.file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> bytes(kSize);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the file is whole or a
    // read gives nothing.
    while (got < kSize) {
      const ssize_t n = ::read(fd, bytes.data() + got, kSize - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(ostrel::core::content_hash(std::span<const std::uint8_t>(bytes)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The application is built and the PDF opened before the loop, so only the byte command itself is
// timed. The session from that one opening serves every iteration.
void BM_ReaderPdfBytesCommand(benchmark::State& state) {
  const auto& file = bench_file();
  ostrel::desktop::AssemblyOptions options;
  options.app_data_dir = file.dir / "data";
  options.home_dir = "/nonexistent-home";
  auto assembly = ostrel::desktop::assemble_application(options);
  if (!assembly) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto app = ostrel::webview::HeadlessApp::build(std::move(assembly->spec));
  if (!app) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The extension runtime's start settles the activation first; the run
  // sets its own after it.
  if (auto runtime = (*app)->state().try_get<ostrel::desktop::extension::VeskoBridge>()) {
    // Waits at most 1500 times 20 ms, about 30 seconds. A successful answer ends the wait, and so
    // does an error other than "host_starting"; when the time runs out, the run goes on
    // regardless.
    for (int i = 0; i < 1500; ++i) {
      auto probe = runtime->call("snapshot", ostrel::core::Json::object(), "bench");
      if (probe || probe.error() != "host_starting") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto bridge = (*app)->state().try_get<ostrel::desktop::ReaderBridge>();
  bridge->set_activation("bench");
  (*app)->queue_dialog_answer(std::vector<std::string>{file.file.string()});
  auto opened = (*app)->invoke_wait("main", "select_reader_pdf");
  // Points into the opened reply, which therefore has to stay alive until the session id has been
  // read.
  const auto* selection = opened ? std::get_if<ostrel::core::OrderedJson>(&*opened) : nullptr;
  if (!selection) {
    state.SkipWithError("open failed");
    return;
  }
  // Built once outside the loop, so putting the string together is not timed. The id goes in
  // unescaped and must hold no character that JSON would need escaped.
  const std::string args =
      R"({"sessionId":")" + (*selection)["sessionId"].get<std::string>() + R"("})";
  for (auto _ : state) {
    auto reply = (*app)->invoke_wait("main", "reader_pdf_bytes", args);
    const auto* raw = reply ? std::get_if<ostrel::webview::RawBytes>(&*reply) : nullptr;
    // Only the form and the length are checked; comparing 64 MiB of content here would add to the
    // measured time.
    if (!raw || raw->bytes.size() != kSize) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  // Only the spec was moved out of the assembly, so its pool can still be reached here.
  assembly->pool->shutdown();
}

}  // namespace

BENCHMARK(BM_ReadAndHashFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReaderPdfBytesCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);
