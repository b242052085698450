// `reader_history_list` and `annotation_list` over 10,000 entries each,
// through the assembled headless application (dispatcher, store query,
// JSON reply): the reading queue of 10,000 files, and 10,000 threads of one
// document. Each is timed repeated (the rows kept since the last listing,
// the files' availability remembered), right after a write through the
// program's own store and right after a write by another connection,
// beside the floor of the bare SQL.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/sqlite.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace reader = ostrel::reader;
// Used for the history rows and for the threads alike, and each benchmark fails when a listing
// returns another number of rows.
constexpr int kEntries = 10'000;

// Stands in for the property store while the records are filled in, so that the fill writes no
// property documents.
class NoProperties final : public reader::LocalPropertyStore {
 public:
  reader::ReaderStatus initialize(std::string_view) override { return {}; }
};

// One of the document's threads, as the fill writes it and the own writes
// save it again: only the revision, the author and the operation differ.
reader::AnnotationSaveCommand bench_thread(std::size_t at, const std::string& document,
                                           std::int64_t expected_revision, std::string author,
                                           std::string operation_id) {
  reader::AnnotationSaveCommand thread;
  // The id depends on the position alone, so a later call with the same position addresses the
  // same thread again.
  thread.annotation_id = "thread-" + std::to_string(at);
  thread.stable_id = document;
  thread.expected_revision = expected_revision;
  thread.status = "open";
  thread.author = std::move(author);
  thread.created_at = "2026-01-01T00:00:00Z";
  thread.body = "A comment of ordinary length on a highlighted passage.";
  thread.selected_text = "the highlighted passage";
  thread.anchor_json = R"({"page":3,"rects":[[10,20,200,14]]})";
  thread.replies_json = "[]";
  thread.mark = "highlight";
  thread.style_json = R"({"color":"#ffd400"})";
  thread.operation_id = std::move(operation_id);
  return thread;
}

// Fills the database first, then starts the program on the same data folder. Each early return
// leaves ready false and the reason in failure, which the benchmarks report when they skip.
struct RecordsApp {
  fs::path dir;
  // Kept as a member for its pool, which the destructor shuts down; the spec inside it is moved
  // into the app.
  ostrel::desktop::Assembly assembly;
  std::shared_ptr<ostrel::webview::HeadlessApp> app;
  // The stable id of the first file, on which all the threads hang.
  std::string document;
  std::string failure = "set-up failed";
  bool ready = false;

  RecordsApp() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-records-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    // The records are written before the program starts, by a store whose
    // local property documents are left out: only the listings are timed.
    {
      // The store lives only in this block, so it is closed before the program opens the same
      // database.
      auto neighbours = ostrel::desktop::reader_store_neighbours();
      neighbours.open_property_store =
          [](const fs::path&) -> reader::ReaderResult<std::unique_ptr<reader::LocalPropertyStore>> {
        return std::unique_ptr<reader::LocalPropertyStore>(std::make_unique<NoProperties>());
      };
      auto store = reader::KnowledgeReaderStore::open(dir / "data", neighbours);
      if (!store) {
        failure = "store: " + store.error().code;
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
      // The same wait as in a slow start of the extension host: up to 1500 probes 20 ms apart,
      // ended early by success or by an error other than "host_starting".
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
    // Set last, so a true value means that the app, the bridge and the activation are all in
    // place.
    ready = true;
  }
  // The pool stops before the app is released, and the folder is removed after both. The guard is
  // for a set-up that ended before there was a pool.
  ~RecordsApp() {
    if (assembly.pool) assembly.pool->shutdown();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Returns false so that a step of the fill can record its reason and give up in one statement.
  bool failed(std::string text) {
    failure = std::move(text);
    return false;
  }

  bool fill(reader::KnowledgeReaderStore& store) {
    fs::create_directories(dir / "files");
    // Real files are written because resolve_pdf is given a path on disk; the number in the text
    // makes each file's content differ.
    for (int i = 0; i < kEntries; ++i) {
      const fs::path file = dir / "files" / ("paper-" + std::to_string(i) + ".pdf");
      std::ofstream(file, std::ios::binary) << "%PDF-1.4\n" << i << "\n%%EOF\n";
      auto record = store.resolve_pdf(file);
      if (!record) return failed("resolve_pdf: " + record.error().code);
      reader::ReadingHistoryCommand command;
      command.stable_id = record->stable_id;
      command.title = record->title;
      command.display_path = record->display_path;
      command.byte_size = record->byte_size;
      command.modified_ms = record->modified_ms;
      command.revision_hint = record->revision_hint;
      command.page_count = 12;
      // Pins every fiftieth file, 200 in all, so the pinned-first ordering has something to sort.
      command.pinned = i % 50 == 0;
      command.in_recent = true;
      // Stays within the twelve pages: entry 0 is at page 1, entry 11 at page 12 and entry 12 at
      // page 1 again.
      command.last_page = 1 + i % 12;
      command.scroll_offset = 0.5;
      command.zoom = 100;
      // One millisecond apart, so no two entries tie when they are sorted by the time of opening.
      command.opened_at = 1'700'000'000'000LL + i;
      if (auto saved = store.save_history(command); !saved)
        return failed("save_history: " + saved.error().code);
      if (i == 0) document = record->stable_id;
    }
    for (int i = 0; i < kEntries; ++i) {
      // The expected revision is 0 because none of these threads exists yet.
      const auto thread = bench_thread(static_cast<std::size_t>(i), document, 0, "bench",
                                       "op-" + std::to_string(i));
      if (auto saved = store.save_annotation_scoped(thread, "local"); !saved)
        return failed("save_annotation_scoped: " + saved.error().code);
    }
    return true;
  }
};

// Built on first use and shared by all the benchmarks here, so a write made by one is still in the
// database for the next.
RecordsApp& records_app() {
  static RecordsApp app;
  return app;
}

// Counts the processor time of all the process's threads, so work done away from the benchmark
// thread is included.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  // Seconds and nanoseconds are joined into one number: 2 s and 500000000 ns give 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A write before each timed listing, one value swapped for another of the
// same length so the reply keeps its size: by another connection (the
// program learns of it from the database) or through the program's own
// store (as the commands write).
enum class WriteBefore { none, own, other };
using Write = std::function<bool()>;

// Returns an empty function when the connection cannot be opened, which run_listing reports as "no
// writer".
Write other_write_for(const std::string& command) {
  auto db = ostrel::core::Database::open(
      (records_app().dir / "data" / reader::kDatabaseFile).string(),
      {.create = false, .read_only = false, .wal = true, .busy_timeout_ms = 5000});
  if (!db) return nullptr;
  // std::function needs a callable that can be copied. The shared pointer lets the copies use one
  // connection, which stays open as long as the writer does.
  auto shared = std::make_shared<ostrel::core::Database>(std::move(*db));
  // Each run of the statement toggles the row with rowid 1, between zoom 100 and 101 or between
  // 'bench' and 'bencH'. It works from the stored value, so it needs no memory of earlier writes
  // and changes the row each time.
  std::string sql = command == "reader_history_list"
                        ? "UPDATE reader_history SET zoom=CASE zoom WHEN 100 THEN 101 ELSE 100 "
                          "END WHERE rowid=1"
                        : "UPDATE annotation_thread SET author=CASE author WHEN 'bench' THEN "
                          "'bencH' ELSE 'bench' END WHERE rowid=1";
  return [shared, sql] { return static_cast<bool>(shared->exec(sql.c_str())); };
}

Write own_write_for(const std::string& command) {
  auto& fixture = records_app();
  auto bridge = fixture.app->state().try_get<ostrel::desktop::ReaderBridge>();
  if (!bridge) return nullptr;
  if (command == "reader_history_list") {
    // Shared, so that copies of the function flip the same value. The first write sets zoom 101,
    // the second 100, and so on.
    auto flip = std::make_shared<bool>(false);
    return [bridge, flip, id = fixture.document] {
      *flip = !*flip;
      // Repeats what the fill stored for entry 0 (pinned, recent, page 1, offset 0.5), so that
      // zoom is the only field that varies.
      reader::ReadingHistoryStateCommand state;
      state.stable_id = id;
      state.pinned = true;
      state.in_recent = true;
      state.last_page = 1;
      state.scroll_offset = 0.5;
      state.zoom = *flip ? 101 : 100;
      return static_cast<bool>(bridge->store().update_history_state(state));
    };
  }
  // Each write saves the next thread, so revisions keep their length; the
  // revisions outlive the repetitions of the benchmark.
  static std::vector<std::int64_t> revisions(kEntries, 1);
  // Static like the revisions, so a later call carries on with the next thread instead of starting
  // again at 0.
  static std::size_t next = 0;
  return [bridge, id = fixture.document] {
    // Goes round the 10,000 threads in order and comes back to thread 0 after the last.
    const std::size_t at = next++ % revisions.size();
    // The revision passed is the one last returned for this thread. It also picks the author: at
    // revision 1 the name becomes "bencH", where the fill had written "bench". Position and
    // revision together give each save its own operation id, such as "own-op-0-1".
    const auto thread =
        bench_thread(at, id, revisions[at], revisions[at] % 2 == 0 ? "bench" : "bencH",
                     "own-op-" + std::to_string(at) + "-" + std::to_string(revisions[at]));
    auto saved = bridge->store().save_annotation_scoped(thread, "local");
    if (!saved) return false;
    // Taken over only after a successful save, so the next save of this thread expects the
    // revision the store really holds.
    revisions[at] = *saved;
    return true;
  };
}

// Times one command in three settings: repeated as it is, after a write of the program's own, or
// after a write by another connection. The untimed first call checks the rows and sets the reply
// size that the timed ones must match.
void run_listing(benchmark::State& state, const std::string& command, const std::string& args,
                 WriteBefore before = WriteBefore::none) {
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
  // A failed call, a reply in another form or text that does not parse leaves rows at 0 and ends
  // here too. Past this point text is known to be set.
  if (rows != kEntries) {
    state.SkipWithError("listing failed");
    return;
  }
  // Comparing lengths is cheap enough for the timed loop, and it holds after a write because the
  // swapped values have the same length.
  const std::size_t bytes = text->text.size();
  // The program's own processor time per listing, all its threads: on a
  // shared machine the wall time mostly measures the other programs.
  Write write;
  if (before == WriteBefore::other) write = other_write_for(command);
  if (before == WriteBefore::own) write = own_write_for(command);
  // An empty function means that the database or the reader bridge could not be reached.
  if (before != WriteBefore::none && !write) {
    state.SkipWithError("no writer");
    return;
  }
  double cpu_spent = 0;
  double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    if (write) {
      state.PauseTiming();
      // Closes the processor-time interval before the write, and a new one opens after it, so the
      // write counts in neither clock. If the interval began at 10.0 s and the write starts at
      // 10.4 s, 0.4 s is added.
      cpu_spent += process_cpu_seconds() - cpu_start;
      if (!write()) state.SkipWithError("write failed");
      cpu_start = process_cpu_seconds();
      state.ResumeTiming();
    }
    auto reply = fixture.app->invoke_wait("main", command, args);
    const auto* listed = reply ? std::get_if<ostrel::webview::JsonText>(&*reply) : nullptr;
    if (!listed || listed->text.size() != bytes) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  // Adds the interval still open after the last listing; without writes this is the only one,
  // covering the whole loop.
  cpu_spent += process_cpu_seconds() - cpu_start;
  // An average per listing in milliseconds: 1.2 s over 100 iterations gives 12.
  state.counters["process_cpu_ms"] = cpu_spent * 1e3 / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReaderHistoryList10k(benchmark::State& state) {
  run_listing(state, "reader_history_list", "{}");
}

void BM_AnnotationList10k(benchmark::State& state) {
  // Calling records_app() here builds the fixture if need be. If that failed, run_listing skips
  // before the arguments are used.
  run_listing(state, "annotation_list", R"({"stableId":")" + records_app().document + R"("})");
}

void BM_ReaderHistoryList10kAfterOwnWrite(benchmark::State& state) {
  run_listing(state, "reader_history_list", "{}", WriteBefore::own);
}

void BM_AnnotationList10kAfterOwnWrite(benchmark::State& state) {
  run_listing(state, "annotation_list", R"({"stableId":")" + records_app().document + R"("})",
              WriteBefore::own);
}

void BM_ReaderHistoryList10kAfterWrite(benchmark::State& state) {
  run_listing(state, "reader_history_list", "{}", WriteBefore::other);
}

void BM_AnnotationList10kAfterWrite(benchmark::State& state) {
  run_listing(state, "annotation_list", R"({"stableId":")" + records_app().document + R"("})",
              WriteBefore::other);
}

// The floor under the listings: the same SQL stepped through bare SQLite on
// a connection of its own, every text column looked at once, nothing copied.
void BM_SqliteQueryFloor(benchmark::State& state) {
  auto& fixture = records_app();
  if (!fixture.ready) {
    state.SkipWithError(fixture.failure.c_str());
    return;
  }
  auto db = ostrel::core::Database::open(
      (fixture.dir / "data" / reader::kDatabaseFile).string(),
      {.create = false, .read_only = true, .wal = true, .busy_timeout_ms = 5000});
  // A negative cache_size is counted in KiB, so this allows 16 MiB of pages.
  if (!db || !db->exec("PRAGMA cache_size=-16384;")) {
    state.SkipWithError("no connection");
    return;
  }
  // Argument 0 picks the history query and 1 the annotation query.
  const bool history = state.range(0) == 0;
  // Prepared once outside the loop, so the floor holds no parsing or planning of the SQL.
  auto stmt = db->prepare(
      history
          ? "SELECT "
            "h.rowid,h.stable_id,h.pinned,h.in_recent,h.last_opened_at,h.last_page,"
            "h.scroll_offset,h.zoom,h.page_count,o.title,o.display_path,o.byte_size,"
            "o.modified_ms,o.revision_hint,o.locator FROM reader_history h JOIN "
            "local_file_object o ON o.stable_id=h.stable_id WHERE h.pinned=1 OR h.in_recent=1 "
            "ORDER BY h.pinned DESC,h.last_opened_at DESC"
          : "SELECT "
            "annotation_id,stable_id,revision,status,author,created_at,body,selected_text,"
            "anchor_json,replies_json,resolution_json,updated_at,mark,style_json FROM "
            "annotation_thread WHERE stable_id=?1 AND stable_id IN (SELECT stable_id FROM "
            "annotation_source_object WHERE kind='local') ORDER BY updated_at ASC,annotation_id "
            "ASC");
  if (!stmt) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    // A reset clears the bindings too.
    if (!history && !stmt->bind(1, fixture.document)) {
      state.SkipWithError("bind failed");
      break;
    }
    std::size_t rows = 0;
    std::size_t bytes = 0;
    // An error and the end of the rows both leave this loop; the row count below tells a listing
    // that was cut short from a full one.
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      ++rows;
      // Adding up the sizes makes each column of each row be fetched, and the sum is kept so that
      // the work is not optimized away.
      for (int col = 0; col < stmt->column_count(); ++col) bytes += stmt->column_view(col).size();
    }
    // Returns the statement to its start, so the next iteration runs the query from the first row.
    stmt->reset();
    benchmark::DoNotOptimize(bytes);
    if (rows != kEntries) {
      state.SkipWithError("query failed");
      break;
    }
  }
}

// The store's own queries, without the command layer around them.
void BM_StoreListingsFloor(benchmark::State& state) {
  auto& fixture = records_app();
  // The app is touched only when the fixture is ready, since a failed set-up may have left it
  // null.
  auto bridge =
      fixture.ready ? fixture.app->state().try_get<ostrel::desktop::ReaderBridge>() : nullptr;
  if (!bridge) {
    state.SkipWithError(fixture.failure.c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t rows = 0;
    // Argument 0 lists the history and 1 the threads. A failed query leaves rows at 0, which the
    // count check reports.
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

// The plain listings are registered ahead of the writing ones, so in the library's default order
// they run on the records as they were filled in.
BENCHMARK(BM_ReaderHistoryList10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AnnotationList10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReaderHistoryList10kAfterOwnWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AnnotationList10kAfterOwnWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReaderHistoryList10kAfterWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AnnotationList10kAfterWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Both floors run twice, once for each listing, so each command has a figure of its own to be set
// against.
BENCHMARK(BM_SqliteQueryFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreListingsFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
