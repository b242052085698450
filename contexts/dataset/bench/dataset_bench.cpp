// Loading and snapshotting datasets of 5,000 to 50,000 records: time per
// call, and the heap the loaded state and the snapshot hold at their peak.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <benchmark/benchmark.h>

#include "contexts/dataset/command.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/snapshot.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "contexts/dataset/state_loading.hpp"

namespace ostrel::dataset {
namespace {

namespace fs = std::filesystem;

// Ten fields of common kinds, every record holding a value in each, and a
// relation linking every record to one of 100 projects.
Result<State> build(const std::string& id, std::size_t records) {
  State s = OSTREL_TRY(State::fresh(id));
  s.objects.push_back({"tasks", s.groups[0].id, "Tasks", false, {}, {}, false});
  s.objects.push_back({"people", s.groups[0].id, "People", false, {}, "members", false});
  // The returned reference is good only until the next push_back into fields, which may move them;
  // each use below finishes within its own statement.
  auto field = [&](const char* fid, const char* kind, const char* object = "tasks") -> Field& {
    Field f;
    f.id = fid;
    f.object_id = object;
    f.label = fid;
    f.kind = kind;
    s.fields.push_back(std::move(f));
    return s.fields.back();
  };
  field("title", "text").title = true;
  field("notes", "long-text");
  field("hours", "number").properties = Json{{"precision", 1}};
  field("budget", "currency");
  field("done", "boolean");
  field("state", "select").options = {Json{{"label", "待开始"}, {"value", "todo"}},
                                      Json{{"label", "进行中"}, {"value", "doing"}},
                                      Json{{"label", "已完成"}, {"value", "done"}}};
  field("tags", "multi-select").options = {Json{{"label", "甲"}, {"value", "a"}},
                                           Json{{"label", "乙"}, {"value", "b"}}};
  field("due", "date");
  field("owner", "member");
  field("span", "date-range");
  field("name", "text", "people").title = true;
  s.objects.push_back({"projects", s.groups[0].id, "Projects", false, {}, {}, false});
  // The relation joins a field on each side, project on tasks and tasks on projects, and its entry
  // names both with their objects.
  field("project", "relation");
  field("tasks", "relation", "projects");
  field("label", "text", "projects").title = true;
  s.relations.push_back({"rel", "tasks", "project", false, "projects", "tasks", true});
  // The record counts here must match the moduli below: 100 projects for i % 100 and 20 people for
  // i % 20, or links would name records that do not exist.
  for (int p = 0; p < 100; ++p) {
    s.records.push_back(
        {"j" + std::to_string(p), "projects", Json{{"label", "项目" + std::to_string(p)}}});
  }
  for (int p = 0; p < 20; ++p) {
    s.records.push_back(
        {"p" + std::to_string(p), "people", Json{{"name", "成员" + std::to_string(p)}}});
  }
  // The values must be among the options of the state field above.
  const char* states[] = {"todo", "doing", "done"};
  // Each value is derived from i alone, so a given size builds the same records every time. Task
  // 25 gets 12.5 hours, budget 325, done false, state doing, tag a, due 2026-10-17, owner p5 and
  // project j25.
  for (std::size_t i = 0; i < records; ++i) {
    Json v = Json::object();
    v["title"] = "任务 " + std::to_string(i);
    v["notes"] = "一段说明文字，记录第 " + std::to_string(i) + " 条任务的背景和验收点。";
    v["hours"] = static_cast<double>(i % 40) / 2;
    v["budget"] = static_cast<double>(i * 13 % 100000);
    v["done"] = i % 2 == 0;
    v["state"] = states[i % 3];
    v["tags"] = i % 2 ? Json::array({"a"}) : Json::array({"a", "b"});
    v["due"] = "2026-10-" + std::to_string(10 + i % 18);
    v["owner"] = Json{{"objectId", "people"}, {"recordId", "p" + std::to_string(i % 20)}};
    v["span"] = Json{{"start", "2026-01-01"}, {"end", "2026-02-01"}};
    s.records.push_back({"r" + std::to_string(i), "tasks", std::move(v)});
    // The link is stored as an edge, not in the record's values: v has no project key.
    s.relation_edges.push_back({"rel", "r" + std::to_string(i), "j" + std::to_string(i % 100)});
  }
  return s;
}

// A dataset on disk and the store that serves it; text_bytes is the file's size as built and is
// not refreshed after updates.
struct Fixture {
  fs::path dir;
  DatasetStore store;
  std::string id;
  std::size_t text_bytes = 0;
};

// Built once for each record count and kept for the whole run, so the cost stays out of the timed
// loops. The pointer in the map keeps the returned reference valid when other sizes are added. The
// benchmarks share the file, so updates made by one are seen by the next.
Fixture& fixture(std::size_t records) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> made;
  auto& slot = made[records];
  if (!slot) {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "ostrel-dataset-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    slot = std::make_unique<Fixture>(Fixture{dir, DatasetStore(dir), {}, 0});
    // The store hands the builder the dataset's id; without a dataset there is nothing to measure,
    // hence the abort.
    auto entry = slot->store.create_with_builder(
        "Bench", [records](const std::string& id) { return build(id, records); });
    if (!entry) std::abort();
    slot->id = entry->id;
    slot->text_bytes = fs::file_size(slot->store.file_path(slot->id).value());
  }
  return *slot;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_ReadState(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  std::size_t held = 0;
  for (auto _ : bench) {
    auto db = f.store.open(f.id);
    // Read after open, so the memory taken by opening is not counted, though the opening is timed.
    // The second reading comes while state is still alive.
    std::size_t before = heap_in_use();
    auto state = read_state(*db);
    held = heap_in_use() - before;
    if (!state) bench.SkipWithError("read_state failed");
    benchmark::DoNotOptimize(state);
  }
  bench.counters["file_MB"] = static_cast<double>(f.text_bytes) / 1e6;
  bench.counters["state_heap_MB"] = static_cast<double>(held) / 1e6;
}

void BM_Snapshot(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  std::size_t held = 0;
  for (auto _ : bench) {
    std::size_t before = heap_in_use();
    auto snap = f.store.snapshot(f.id);
    held = heap_in_use() - before;
    if (!snap) bench.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(snap);
  }
  bench.counters["snapshot_heap_MB"] = static_cast<double>(held) / 1e6;
}

// What the UI receives: the snapshot as JSON text.
void BM_SnapshotText(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  std::size_t text = 0;
  for (auto _ : bench) {
    auto snap = f.store.snapshot(f.id);
    if (!snap) bench.SkipWithError("snapshot failed");
    std::string out = snapshot_text(*snap).value();
    text = out.size();
    benchmark::DoNotOptimize(out);
  }
  bench.counters["text_MB"] = static_cast<double>(text) / 1e6;
}

// The text writer alone, on a snapshot loaded once.
void BM_WriteSnapshotText(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  auto snap = f.store.snapshot(f.id);
  if (!snap) return bench.SkipWithError("snapshot failed");
  for (auto _ : bench) {
    auto text = snapshot_text(*snap);
    benchmark::DoNotOptimize(text);
  }
}

// n picks the record, wrapping at 100, and goes into the text: 205 writes its number into the
// notes of r5. The wrapped ids exist in every size registered below.
Json update_op(int n) {
  return Json{{"type", "record.update"},
              {"objectId", "tasks"},
              {"id", "r" + std::to_string(n % 100)},
              {"values", {{"notes", "改动 " + std::to_string(n)}}}};
}

// One record update through the whole command cycle: apply, check, write
// back, commit, and the committed snapshot, on a store whose previous
// command left its state in memory (the steady case of an editing session).
void BM_RecordUpdate(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  // Static, so the count runs on through repetitions and sizes. A repetition sends two commands,
  // one warm-up and one timed, so 30 of them use 60 numbers, and the next size goes on from there.
  static int n = 0;
  if (!f.store.command(f.id, update_op(n++))) return bench.SkipWithError("warm-up failed");
  for (auto _ : bench) {
    auto r = f.store.command(f.id, update_op(n++));
    if (!r || !r->snapshot) bench.SkipWithError("command failed");
    benchmark::DoNotOptimize(r);
  }
  bench.counters["file_MB"] = static_cast<double>(f.text_bytes) / 1e6;
}

// The first command of a store, or one after another process changed the
// file: the state is read and parsed from the file first.
void BM_RecordUpdateFromFile(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  static int n = 0;
  for (auto _ : bench) {
    // Made inside the loop so that every pass starts cold; its construction is timed too.
    DatasetStore fresh(f.dir);
    auto r = fresh.command(f.id, update_op(n++));
    if (!r || !r->snapshot) bench.SkipWithError("command failed");
    benchmark::DoNotOptimize(r);
  }
}

// The file write alone: the unchanged state written back and committed.
void BM_StateWrite(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  State state;
  {
    // The block ends this connection's life before the timing starts; state outlives it.
    auto db = f.store.open(f.id).value();
    state = read_state(db).value();
  }
  for (auto _ : bench) {
    auto db = f.store.open(f.id);
    // The chain stops at the first failure. BEGIN IMMEDIATE takes the write lock at once rather
    // than at the first write.
    if (!db || !db->exec("BEGIN IMMEDIATE") || !store_state(*db, state, 6) || !db->exec("COMMIT")) {
      bench.SkipWithError("write failed");
    }
  }
}

// The state writer alone: the part of the file write spent making the text.
void BM_StateText(benchmark::State& bench) {
  Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  State state;
  {
    auto db = f.store.open(f.id).value();
    state = read_state(db).value();
  }
  for (auto _ : bench) {
    auto text = write_state_text(state);
    if (!text) bench.SkipWithError("write failed");
    benchmark::DoNotOptimize(text);
  }
}

// Gets one value per repetition, never none, and takes the element at the rounded-down rank: with
// 30 values 0.95 * 29 = 27.55 picks index 27, the third largest; with 10, index 8, the second
// largest.
double p95(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size() - 1))];
}

// One call per repetition, in milliseconds of wall time with the process's
// CPU time beside it; only the mean, median, spread and p95 are reported.
void timed_once_per_repetition(benchmark::internal::Benchmark* b) {
  // A single iteration makes each repetition one sample; with more, the library would average them
  // and p95 would hide slow calls.
  b->Iterations(1)
      ->ComputeStatistics("p95", p95)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
}

// Benchmarks run in the order they are registered by default, so the updates come first and the
// later ones work on files already changed.
BENCHMARK(BM_RecordUpdate)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Repetitions(30)
    ->Apply(timed_once_per_repetition);
BENCHMARK(BM_RecordUpdateFromFile)
    ->Arg(5000)
    ->Arg(50000)
    ->Repetitions(10)
    ->Apply(timed_once_per_repetition);
BENCHMARK(BM_StateWrite)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Repetitions(30)
    ->Apply(timed_once_per_repetition);
BENCHMARK(BM_StateText)->Arg(5000)->Arg(50000)->Repetitions(10)->Apply(timed_once_per_repetition);
// No fixed count from here on: the library chooses how many iterations to run and reports the mean
// time of one.
BENCHMARK(BM_WriteSnapshotText)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadState)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Snapshot)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SnapshotText)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace ostrel::dataset

BENCHMARK_MAIN();
