// Requests per second through the real binary over a pipe (one small batch,
// one small query), with one request in flight and with sixteen, beside a
// plain C baseline that does the same durable work with SQLite in one thread:
// for every request the journal's reservation (a write transaction) and its
// completion (an autocommit update) in their own file, and between them the
// batch's own transaction (receipt lookup, the statement, the receipt) or the
// query. Both sides use WAL and synchronous FULL on the same file system.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "apps/native-host/tests/host_process.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"

namespace ostrel::native_host {
namespace {

using core::Json;
using testing::HostProcess;

// Rows "title-0" to "title-99" exist before timing starts, on both sides.
constexpr int kSeedRows = 100;

// Only makes up a name; no folder is created here. The random part keeps runs from sharing a
// database.
std::string temp_root() {
  return (std::filesystem::temp_directory_path() / ("ostrel-bench-" + core::random_hex(8).value()))
      .string();
}

// The generation must be the one the process was started with, while the request id is new on
// every call, so no request repeats an earlier one.
Json request(const std::string& gen, const std::string& op, Json payload) {
  return Json{{"schemaVersion", "runvale-native/v2"},
              {"requestId", core::new_uuid_v4().value()},
              {"hostGeneration", gen},
              {"operation", op},
              {"payload", std::move(payload)}};
}

// "add" and "by_title" are the ids that add_batch and title_query refer to. The UNIQUE title makes
// a repeated title fail, and gives SQLite an index through which by_title finds its row.
const char* kBootstrap = R"json({"schemaVersion":1,
  "schema":["CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE, body TEXT)"],
  "statements":[
    {"id":"add","sql":"INSERT INTO notes(title, body) VALUES (?1, ?2)","kind":"execute"},
    {"id":"by_title","sql":"SELECT id, body FROM notes WHERE title=?1","kind":"query"}]})json";

Json add_batch(const std::string& title) {
  return Json{
      {"operationId", core::new_uuid_v4().value()},
      {"statements",
       {{{"statementId", "add"}, {"params", {title, "a small body"}}, {"expectedChanges", 1}}}}};
}

// The remainder keeps each query on a seeded row: n = 250 asks for "title-50".
Json title_query(std::int64_t n) {
  return Json{{"statementId", "by_title"}, {"params", {"title-" + std::to_string(n % kSeedRows)}}};
}

struct Host {
  std::string root = temp_root();
  std::string gen = core::new_uuid_v4().value();
  // Members are initialised in the order declared, so root and gen must stay above the process
  // whose arguments use them.
  HostProcess process{{"--db-root", root, "--generation", gen}, {}};
  // Sending and waiting are separate so that run_host can have several requests outstanding;
  // call() joins them for the set-up, where each step needs the one before it.
  bool send(const Json& r) { return process.send(r.dump()); }
  bool answered() { return process.read_line(std::chrono::seconds(30)).has_value(); }
  bool call(const Json& r) { return send(r) && answered(); }
  Host() {
    call(request(gen, "handshake", Json{{"buildVersion", "0.1.0"}}));
    call(request(gen, "bootstrap", Json::parse(kBootstrap)));
    for (int i = 0; i < kSeedRows; ++i)
      call(request(gen, "batch", add_batch("title-" + std::to_string(i))));
  }
  ~Host() {
    // The process is waited for first, so its database files are not removed while it still runs.
    process.wait();
    std::filesystem::remove_all(root);
  }
};

// Keeps state.range(0) requests in flight: each answer lets one more in.
void run_host(benchmark::State& state, bool batch) {
  Host host;
  const auto in_flight = state.range(0);
  std::int64_t sent = 0, done = 0;
  auto next = [&] {
    // sent also counts the requests made before the loop, so the "bench-" titles never repeat and
    // never meet a seeded "title-" row.
    Json r = batch ? request(host.gen, "batch", add_batch("bench-" + std::to_string(sent)))
                   : request(host.gen, "query", title_query(sent));
    ++sent;
    return host.send(r);
  };
  // Sends all but one of the requests up front. With 16, 15 are waiting when timing starts; each
  // pass sends the sixteenth and reads one answer, back to 15. With 1 this loop does nothing and
  // each pass is a full round trip.
  for (std::int64_t i = 0; i < in_flight - 1; ++i) next();
  for (auto _ : state) {
    if (!next() || !host.answered()) state.SkipWithError("no answer");
    ++done;
  }
  // Takes the answers still owed, outside the timed loop, before the host is shut down.
  for (std::int64_t i = 0; i < in_flight - 1; ++i) host.answered();
  // done counts passes of the timed loop, without the requests sent ahead. kIsRate divides it by
  // the elapsed time: 1000 passes in 2 s give 500 requests/s.
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_HostBatch(benchmark::State& state) { run_host(state, true); }
void BM_HostQuery(benchmark::State& state) { run_host(state, false); }

// ---- The baseline: the same durable work through SQLite's C interface ----

sqlite3* open_wal(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out the connection's own lock, which is allowed because one thread uses it.
  sqlite3_open_v2(path.c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // In WAL mode, synchronous=FULL syncs the log at every commit; that sync is the durable cost
  // being compared.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
               nullptr, nullptr, nullptr);
  return db;
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text. A binding survives sqlite3_reset, so without
    // the copy it would go on pointing at a caller's temporary string.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  bool run() {
    int rc;
    // Steps over all rows and drops them, so a query is read to its end and a lookup without a
    // match finishes at once.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    // A statement must be reset before it can be bound again. The step's code is already in rc, so
    // the reset does not disturb the result.
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }
};

void run_baseline(benchmark::State& state, bool batch) {
  std::string root = temp_root();
  std::filesystem::create_directories(root);
  sqlite3* journal = open_wal(root + "/native-requests.sqlite3");
  sqlite3* data = open_wal(root + "/runvale.sqlite3");
  sqlite3_exec(journal,
               "CREATE TABLE IF NOT EXISTS _ostrel_requests (generation TEXT NOT NULL,id TEXT NOT "
               "NULL,digest TEXT "
               "NOT NULL,response TEXT,PRIMARY KEY(generation,id))",
               nullptr, nullptr, nullptr);
  sqlite3_exec(data,
               "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE, body TEXT);"
               "CREATE TABLE _ostrel_operations (id TEXT PRIMARY KEY,payload TEXT NOT NULL,result "
               "TEXT NOT NULL);",
               nullptr, nullptr, nullptr);
  for (int i = 0; i < kSeedRows; ++i) {
    std::string sql =
        "INSERT INTO notes(title, body) VALUES ('title-" + std::to_string(i) + "', 'a small body')";
    sqlite3_exec(data, sql.c_str(), nullptr, nullptr, nullptr);
  }
  const std::string gen = core::new_uuid_v4().value();
  {
    // These statements live in an inner block so that they are finalized before the connections
    // close; sqlite3_close refuses a connection that still has statements.
    Stmt select_request(
        journal, "SELECT digest,response FROM _ostrel_requests WHERE generation=?1 AND id=?2");
    Stmt insert_request(journal,
                        "INSERT INTO _ostrel_requests(generation,id,digest) VALUES (?1,?2,?3)");
    Stmt complete(journal, "UPDATE _ostrel_requests SET response=?3 WHERE generation=?1 AND id=?2");
    Stmt lookup(data, "SELECT payload,result FROM _ostrel_operations WHERE id=?1");
    Stmt add(data, "INSERT INTO notes(title, body) VALUES (?1, ?2)");
    Stmt receipt(data, "INSERT INTO _ostrel_operations VALUES (?1,?2,?3)");
    Stmt query(data, "SELECT id, body FROM notes WHERE title=?1");
    std::int64_t n = 0;
    // Once false, it stays false: each && then skips its SQL, and the failure is reported after
    // the loop.
    bool ok = true;
    for (auto _ : state) {
      const std::string id = core::new_uuid_v4().value();
      const std::string digest = core::digest(id).value();
      // IMMEDIATE takes the write lock before the lookup, so the lookup and the insert see the
      // same state.
      ok = ok && sqlite3_exec(journal, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      ok = ok && select_request.text(1, gen).text(2, id).run();
      ok = ok && insert_request.text(1, gen).text(2, id).text(3, digest).run();
      ok = ok && sqlite3_exec(journal, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (batch) {
        const std::string op = core::new_uuid_v4().value();
        // The new row and its receipt share one transaction: both are committed or neither is.
        ok = ok && sqlite3_exec(data, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        ok = ok && lookup.text(1, op).run();
        ok = ok && add.text(1, "bench-" + std::to_string(n)).text(2, "a small body").run();
        ok = ok && receipt.text(1, op)
                       .text(2, "sha256:" + digest)
                       .text(3, R"({"status":"committed"})")
                       .run();
        ok = ok && sqlite3_exec(data, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      } else {
        ok = ok && query.text(1, "title-" + std::to_string(n % kSeedRows)).run();
      }
      // Outside any transaction, so it commits by itself. A batch thus costs three commits
      // (reservation, batch, completion) and a query two.
      ok = ok && complete.text(1, gen).text(2, id).text(3, R"({"result":{}})").run();
      ++n;
    }
    if (!ok) state.SkipWithError("sqlite failed");
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  }
  sqlite3_close(journal);
  sqlite3_close(data);
  std::filesystem::remove_all(root);
}

void BM_BaselineBatch(benchmark::State& state) { run_baseline(state, true); }
void BM_BaselineQuery(benchmark::State& state) { run_baseline(state, false); }

// A fixed count keeps table sizes alike: 100 seeded rows plus 1000 make 1100 at the end, or 1115
// for the host with sixteen in flight. Real time is used because the host works in another
// process, whose CPU time would not be counted here.
BENCHMARK(BM_BaselineBatch)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostBatch)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_BaselineQuery)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostQuery)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace ostrel::native_host

BENCHMARK_MAIN();
