#include "contexts/retrieval/fts5_maintenance.hpp"

#include "contexts/retrieval/fts5_structure.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

namespace ostrel::retrieval {

namespace {

// Steps between checkpoints during a long merge, so the log stays short.
constexpr int kStepsPerCheckpoint = 16;

}  // namespace

EngineStatus leave_merges_to_upkeep(core::Database& db) {
  for (auto table : kFts5Tables) {
    // No merge in a command's commit: neither the incremental one nor the
    // whole-level one, until 512 segments pile up on a level (FTS5 stops
    // writing at 2000 in all). The upkeep merges a level once it holds 16
    // segments: a rename or a move adds a segment of a page or two, and a
    // level of four would merge them into the rebuild's whole segment of
    // that table (megabytes at a large vault) after the third such commit,
    // again after the fifteenth, the sixty-third and so on.
    for (auto setting : {"automerge', 0", "crisismerge', 512", "usermerge', 16"}) {
      auto sql = fmt::format("INSERT INTO {0}({0}, rank) VALUES('{1})", table, setting);
      if (auto s = db.exec(sql.c_str()); !s) {
        return core::fail(EngineError{EngineError::Kind::Internal, core::describe(s.error())});
      }
    }
  }
  return {};
}

Fts5Maintenance::Fts5Maintenance(Opener open, std::function<EngineStatus(std::string_view)> probe)
    : open_(std::move(open)), probe_(std::move(probe)) {}

Fts5Maintenance::~Fts5Maintenance() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Fts5Maintenance::request() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    requested_ = true;
    ++commits_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&Fts5Maintenance::run, this);
      } catch (const std::system_error&) {
        // No upkeep now: segments wait for the next commit's request.
        requested_ = false;
        return;
      }
    }
    // While the upkeep waits for a pause or runs it finds the request when
    // its wait ends or between steps: waking it on every commit would cost
    // each command a switch to a thread that only goes back to waiting.
    wake = (!quieting_ && !running_) || commits_ >= kCommitsBeforeUpkeep;
  }
  // Woken once the lock is free, so the upkeep does not wake only to wait
  // for this command's lock and then need waking again.
  if (wake) wake_.notify_one();
}

void Fts5Maintenance::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return stop_ || (!requested_ && !running_); });
}

Fts5Maintenance::Turn::Turn(Fts5Maintenance& m) : m_(m) {
  m_.writers_waiting_.fetch_add(1, std::memory_order_acq_rel);
  m_.turn_.lock();
  m_.writers_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  m_.writers_waiting_.notify_all();
}

Fts5Maintenance::Turn::~Turn() { m_.turn_.unlock(); }

void Fts5Maintenance::run() {
  // At the normal priority: a step holds the write turn, and a step
  // preempted for the machine's other work would hold a command waiting.
  std::optional<core::Database> db;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return requested_ || stop_; });
    // While commits keep coming (a person renaming note after note), the
    // merges wait for a pause, up to kCommitsBeforeUpkeep of them.
    quieting_ = true;
    while (!stop_ && commits_ < kCommitsBeforeUpkeep) {
      requested_ = false;
      // Woken only by the commit that reaches the bound (or the end): a
      // wait that ends with a request seen waits once more.
      if (!wake_.wait_for(lock, kQuietBeforeUpkeep,
                          [&] { return stop_ || commits_ >= kCommitsBeforeUpkeep; }) &&
          !requested_)
        break;
    }
    quieting_ = false;
    if (stop_) break;
    // A run that commits piling up started does its share before more send
    // it back.
    const bool forced = commits_ >= kCommitsBeforeUpkeep;
    requested_ = false;
    commits_ = 0;
    running_ = true;
    lock.unlock();
    if (!db) {
      auto opened = open_();
      if (opened) db.emplace(std::move(*opened));
    }
    if (db) upkeep(*db, forced);
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
  running_ = false;
  idle_.notify_all();
}

std::unique_lock<std::mutex> Fts5Maintenance::take_turn() {
  // A writer that asks goes first.
  for (int waiting = writers_waiting_.load(std::memory_order_acquire); waiting > 0;
       waiting = writers_waiting_.load(std::memory_order_acquire)) {
    writers_waiting_.wait(waiting, std::memory_order_acquire);
  }
  return std::unique_lock(turn_);
}

namespace {

std::optional<Fts5Structure> read_structure(core::Database& db, std::string_view table) {
  auto st = db.cached(fmt::format("SELECT block FROM {}_data WHERE id = 10", table));
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  std::optional<Fts5Structure> out;
  if (row && *row) out = parse_fts5_structure((*st)->column_blob(0));
  (*st)->reset();
  return out;
}

}  // namespace

void Fts5Maintenance::lift(core::Database& db, std::string_view table) {
  // Read on the upkeep's connection, which writes nothing here: FTS5 keeps a
  // connection's copy of the structure until another connection commits, so
  // a change written through this one would be overwritten by its next merge.
  auto now = read_structure(db, table);
  if (!now || !lift_bulk_segments(*now)) return;
  auto other = open_();
  if (!other) return;
  auto turn = take_turn();
  if (!other->exec("BEGIN IMMEDIATE")) return;
  // Read again under the write lock: a commit may have come in between.
  auto lifted = read_structure(*other, table);
  bool ok = lifted && lift_bulk_segments(*lifted);
  if (ok) {
    auto update = other->prepare(fmt::format("UPDATE {}_data SET block = ?1 WHERE id = 10", table));
    auto record = encode_fts5_structure(*lifted);
    ok = update && update->bind(1, std::span<const std::uint8_t>(record)) && update->run() &&
         sqlite3_changes(other->handle()) == 1;
  }
  if (ok && other->exec("COMMIT")) {
    lifts_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (void)other->exec("ROLLBACK");
}

bool Fts5Maintenance::merge_step(core::Database& db, std::string_view table, bool& failed) {
  auto turn = take_turn();
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) {
    failed = true;
    return false;
  }
  const int before = sqlite3_total_changes(db.handle());
  // A positive count merges a level once it holds the tables' usermerge
  // count of segments (16, set above), so each segment is rewritten about
  // log16 of the segments' count times.
  auto sql =
      fmt::format("INSERT INTO {0}({0}, rank) VALUES('merge', {1})", table, kMergePagesPerStep);
  bool ok = static_cast<bool>(db.exec(sql.c_str()));
  // FTS5 counts two changes or more for a merge that did work.
  const bool worked = ok && sqlite3_total_changes(db.handle()) - before >= 2;
  if (ok && probe_) ok = static_cast<bool>(probe_("merge"));
  if (ok) ok = static_cast<bool>(db.exec("COMMIT"));
  if (!ok) {
    (void)db.exec("ROLLBACK");
    failed = true;
    return false;
  }
  if (worked) merge_steps_.fetch_add(1, std::memory_order_relaxed);
  return worked;
}

void Fts5Maintenance::upkeep(core::Database& db, bool forced) {
  // A commit since the run began hands the next steps back to the pause;
  // a run that began because commits had piled up first does its share.
  // Merging a rebuild's whole segment of a table takes hundreds of steps:
  // done in one run while commands keep coming, it would compete with each
  // of them for as long.
  int steps = 0;
  auto stopping = [&] {
    std::lock_guard lock(mutex_);
    return stop_ || ((!forced || steps >= kForcedMergeSteps) && requested_ &&
                     commits_ < kCommitsBeforeUpkeep);
  };
  for (auto table : kFts5Tables) {
    if (stopping()) return;
    lift(db, table);
  }
  bool worked = true;
  bool failed = false;
  while (worked && !failed && !stopping()) {
    worked = false;
    for (auto table : kFts5Tables) {
      if (failed || stopping()) break;
      if (!merge_step(db, table, failed)) continue;
      worked = true;
      // Outside the turn: a passive checkpoint blocks no writer.
      if (++steps % kStepsPerCheckpoint == 0) (void)db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
  }
  if (!failed && !stopping()) (void)db.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace ostrel::retrieval
