// `reader_history_list` and `annotation_list` over 10,000 entries each,
// through the assembled headless application (dispatcher, store query,
// JSON reply): the reading queue of 10,000 files, and 10,000 threads of one
// document.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace reader = ostrel::reader;
constexpr int kEntries = 10'000;

class NoProperties final : public reader::LocalPropertyStore {
 public:
  reader::ReaderStatus initialize(std::string_view) override { return {}; }
};

struct RecordsApp {
  fs::path dir;
  ostrel::desktop::Assembly assembly;
  std::shared_ptr<ostrel::webview::HeadlessApp> app;
  std::string document;
  std::string failure = "set-up failed";
  bool ready = false;

  RecordsApp() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-records-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    // The records are written before the program starts, by a store whose
    // local property documents are left out: only the listings are timed.
    {
      auto neighbours = ostrel::desktop::reader_store_neighbours();
      neighbours.open_property_store =
          [](const fs::path&) -> reader::ReaderResult<std::unique_ptr<reader::LocalPropertyStore>> {
        return std::unique_ptr<reader::LocalPropertyStore>(std::make_unique<NoProperties>());
      };
      auto store = reader::KnowledgeReaderStore::open(dir / "data", neighbours);
      if (!store) {
        failure = "store: " + store.error();
        return;
      }
      if (!fill(**store)) return;
    }
    ostrel::desktop::AssemblyOptions options;
    options.app_data_dir = dir / "data";
    options.home_dir = "/nonexistent-home";
#ifdef OSTREL_RESOURCE_DIR
    options.resource_dir = OSTREL_RESOURCE_DIR;
#endif
    auto assembled = ostrel::desktop::assemble_application(options);
    if (!assembled) {
      failure = "assembly: " + assembled.error();
      return;
    }
    assembly = std::move(*assembled);
    auto built = ostrel::webview::HeadlessApp::build(std::move(assembly.spec));
    if (!built) {
      failure = "build: " + built.error();
      return;
    }
    app = std::move(*built);
    if (auto runtime = app->state().try_get<ostrel::desktop::extension::VeskoBridge>()) {
      for (int i = 0; i < 1500; ++i) {
        auto probe = runtime->call("snapshot", ostrel::core::Json::object(), "bench");
        if (probe || probe.error() != "host_starting") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    auto bridge = app->state().try_get<ostrel::desktop::ReaderBridge>();
    if (!bridge) {
      failure = "no reader";
      return;
    }
    bridge->set_activation("bench");
    ready = true;
  }
  ~RecordsApp() {
    if (assembly.pool) assembly.pool->shutdown();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool failed(std::string text) {
    failure = std::move(text);
    return false;
  }

  bool fill(reader::KnowledgeReaderStore& store) {
    fs::create_directories(dir / "files");
    for (int i = 0; i < kEntries; ++i) {
      const fs::path file = dir / "files" / ("paper-" + std::to_string(i) + ".pdf");
      std::ofstream(file, std::ios::binary) << "%PDF-1.4\n" << i << "\n%%EOF\n";
      auto record = store.resolve_pdf(file);
      if (!record) return failed("resolve_pdf: " + record.error());
      reader::ReadingHistoryCommand command;
      command.stable_id = record->stable_id;
      command.title = record->title;
      command.display_path = record->display_path;
      command.byte_size = record->byte_size;
      command.modified_ms = record->modified_ms;
      command.revision_hint = record->revision_hint;
      command.page_count = 12;
      command.pinned = i % 50 == 0;
      command.in_recent = true;
      command.last_page = 1 + i % 12;
      command.scroll_offset = 0.5;
      command.zoom = 100;
      command.opened_at = 1'700'000'000'000LL + i;
      if (auto saved = store.save_history(command); !saved)
        return failed("save_history: " + saved.error());
      if (i == 0) document = record->stable_id;
    }
    for (int i = 0; i < kEntries; ++i) {
      reader::AnnotationSaveCommand thread;
      thread.annotation_id = "thread-" + std::to_string(i);
      thread.stable_id = document;
      thread.expected_revision = 0;
      thread.status = "open";
      thread.author = "bench";
      thread.created_at = "2026-01-01T00:00:00Z";
      thread.body = "A comment of ordinary length on a highlighted passage.";
      thread.selected_text = "the highlighted passage";
      thread.anchor_json = R"({"page":3,"rects":[[10,20,200,14]]})";
      thread.replies_json = "[]";
      thread.mark = "highlight";
      thread.style_json = R"({"color":"#ffd400"})";
      thread.operation_id = "op-" + std::to_string(i);
      if (auto saved = store.save_annotation_scoped(thread, "local"); !saved)
        return failed("save_annotation_scoped: " + saved.error());
    }
    return true;
  }
};

RecordsApp& records_app() {
  static RecordsApp app;
  return app;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void run_listing(benchmark::State& state, const std::string& command, const std::string& args) {
  auto& fixture = records_app();
  if (!fixture.ready) {
    state.SkipWithError(fixture.failure.c_str());
    return;
  }
  // The reply is checked once, outside the timed loop: parsing it is the
  // page's work, not the command's.
  auto first = fixture.app->invoke_wait("main", command, args);
  const auto* text = first ? std::get_if<ostrel::webview::JsonText>(&*first) : nullptr;
  std::size_t rows = 0;
  if (text) {
    if (auto parsed = ostrel::core::parse_json(text->text); parsed && parsed->is_array())
      rows = parsed->size();
  }
  if (rows != kEntries) {
    state.SkipWithError("listing failed");
    return;
  }
  const std::size_t bytes = text->text.size();
  // The program's own processor time per listing, all its threads: on a
  // shared machine the wall time mostly measures the other programs.
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto reply = fixture.app->invoke_wait("main", command, args);
    const auto* listed = reply ? std::get_if<ostrel::webview::JsonText>(&*reply) : nullptr;
    if (!listed || listed->text.size() != bytes) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  state.counters["process_cpu_ms"] =
      (process_cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReaderHistoryList10k(benchmark::State& state) {
  run_listing(state, "reader_history_list", "{}");
}

void BM_AnnotationList10k(benchmark::State& state) {
  run_listing(state, "annotation_list", R"({"stableId":")" + records_app().document + R"("})");
}

// The store's own queries, without the command layer around them.
void BM_StoreListingsFloor(benchmark::State& state) {
  auto& fixture = records_app();
  auto bridge =
      fixture.ready ? fixture.app->state().try_get<ostrel::desktop::ReaderBridge>() : nullptr;
  if (!bridge) {
    state.SkipWithError(fixture.failure.c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t rows = 0;
    if (state.range(0) == 0) {
      if (auto listed = bridge->store().list_history()) rows = listed->size();
    } else if (auto listed = bridge->store().list_annotations_scoped(fixture.document, "local")) {
      rows = listed->size();
    }
    if (rows != kEntries) {
      state.SkipWithError("listing failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_ReaderHistoryList10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AnnotationList10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreListingsFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
