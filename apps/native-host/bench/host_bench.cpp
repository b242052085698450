// Requests per second through the real binary over a pipe (one small batch,
// one small query, each answered before the next is sent), against the same
// statements through the sqlite3 command-line shell in one process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "apps/native-host/tests/host_process.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"

namespace ostrel::native_host {
namespace {

using core::Json;
using testing::HostProcess;

constexpr int kCliRequests = 2000;

std::string temp_root() {
  return (std::filesystem::temp_directory_path() / ("ostrel-bench-" + core::random_hex(8).value())).string();
}

Json request(const std::string& gen, const std::string& op, Json payload) {
  return Json{{"schemaVersion", "runvale-native/v2"}, {"requestId", core::new_uuid_v4().value()},
              {"hostGeneration", gen}, {"operation", op}, {"payload", std::move(payload)}};
}

const char* kBootstrap = R"json({"schemaVersion":1,
  "schema":["CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE, body TEXT)"],
  "statements":[
    {"id":"add","sql":"INSERT INTO notes(title, body) VALUES (?1, ?2)","kind":"execute"},
    {"id":"by_title","sql":"SELECT id, body FROM notes WHERE title=?1","kind":"query"}]})json";

struct Host {
  std::string root = temp_root();
  std::string gen = core::new_uuid_v4().value();
  HostProcess process{{"--db-root", root, "--generation", gen}, {}};
  bool call(const Json& r) {
    return process.send(r.dump()) && process.read_line(std::chrono::seconds(10)).has_value();
  }
  Host() {
    call(request(gen, "handshake", Json{{"buildVersion", "0.1.0"}}));
    call(request(gen, "bootstrap", Json::parse(kBootstrap)));
  }
  ~Host() {
    process.wait();
    std::filesystem::remove_all(root);
  }
};

Json add_batch(std::int64_t n) {
  return Json{{"operationId", core::new_uuid_v4().value()},
              {"statements",
               {{{"statementId", "add"}, {"params", {"title-" + std::to_string(n), "a small body"}}, {"expectedChanges", 1}}}}};
}

void BM_HostBatch(benchmark::State& state) {
  Host host;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!host.call(request(host.gen, "batch", add_batch(n++)))) state.SkipWithError("no answer");
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_HostQuery(benchmark::State& state) {
  Host host;
  for (int i = 0; i < 100; ++i) host.call(request(host.gen, "batch", add_batch(i)));
  std::int64_t n = 0;
  for (auto _ : state) {
    Json q{{"statementId", "by_title"}, {"params", {"title-" + std::to_string(n++ % 100)}}};
    if (!host.call(request(host.gen, "query", q))) state.SkipWithError("no answer");
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// The shell runs a script of kCliRequests units in one process. A batch unit
// is what the engine does for one batch: a write transaction with the
// receipt lookup, the statement and the receipt insert.
void run_cli(benchmark::State& state, bool batch) {
  std::string root = temp_root();
  std::filesystem::create_directories(root);
  std::string db = root + "/cli.sqlite3";
  std::string script = root + "/script.sql";
  {
    std::ofstream out(script);
    out << ".output /dev/null\n"
           "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;\n"
           "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE, body TEXT);\n"
           "CREATE TABLE IF NOT EXISTS _ostrel_operations (id TEXT PRIMARY KEY,payload TEXT NOT NULL,result TEXT NOT NULL);\n";
    for (int i = 0; i < kCliRequests; ++i) {
      std::string op = core::new_uuid_v4().value();
      if (batch) {
        out << "BEGIN IMMEDIATE; SELECT payload,result FROM _ostrel_operations WHERE id='" << op << "';"
            << " INSERT INTO notes(title, body) VALUES ('" << op << "', 'a small body');"
            << " INSERT INTO _ostrel_operations VALUES ('" << op << "','sha256:0','{}'); COMMIT;\n";
      } else {
        out << "SELECT id, body FROM notes WHERE title='title-" << (i % 100) << "';\n";
      }
    }
  }
  if (!batch) {
    std::ofstream seed(root + "/seed.sql");
    seed << "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE, body TEXT);\n";
    for (int i = 0; i < 100; ++i) seed << "INSERT INTO notes(title, body) VALUES ('title-" << i << "', 'a small body');\n";
    seed.close();
    std::system(("sqlite3 " + db + " < " + root + "/seed.sql").c_str());
  }
  std::int64_t done = 0;
  for (auto _ : state) {
    if (batch) std::filesystem::remove(db);
    if (std::system(("sqlite3 " + db + " < " + script).c_str()) != 0) state.SkipWithError("sqlite3 failed");
    done += kCliRequests;
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(root);
}

void BM_SqliteCliBatch(benchmark::State& state) { run_cli(state, true); }
void BM_SqliteCliQuery(benchmark::State& state) { run_cli(state, false); }

BENCHMARK(BM_HostBatch)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostQuery)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SqliteCliBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteCliQuery)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::native_host

BENCHMARK_MAIN();
