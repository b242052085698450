#pragma once
// The upkeep of an FTS5 index that no command waits behind: merging the
// segments its commits leave, and copying the write-ahead log into the
// database file. Left to SQLite, both run inside the commit that crosses
// their threshold: the sixteenth segment on a level merges the whole level
// at once (with the segment of the bulk load on it, the whole index), and
// the thousandth log page checkpoints the log, each in the command whose
// write happened to cross it. So the tables keep no automatic merging, the
// command connection no automatic checkpoint, and this does both on a
// thread and a connection of its own, a bounded step per transaction.
//
// The upkeep waits for a pause in the commits (bounded by their count), and
// a commit in the middle of a run sends it back to waiting (a run the count
// started, once it has done a bounded share).
//
// Before merging, a run moves segments a bulk load left on a low level up,
// unchanged (fts5_structure.hpp): the commits after a rebuild then merge
// among themselves instead of rewriting the rebuild's segments.
//
// Turns: a command's writer takes the turn for its transaction; between
// steps the upkeep gives the turn to any writer that asks, so a command
// waits for at most one step. Each step is one SQLite transaction: a
// process killed at any point leaves the last committed state, which holds
// the same documents.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "contexts/retrieval/search_engine.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::retrieval {

// Pages (of about 4 KB) one merge step writes at most.
inline constexpr int kMergePagesPerStep = 32;
// The upkeep starts once no commit came for this long, or after this many
// commits: each commit adds a segment to a table.
inline constexpr std::chrono::milliseconds kQuietBeforeUpkeep{150};
inline constexpr int kCommitsBeforeUpkeep = 24;
// The merge steps a run started by that many commits does before further
// commits send it back to waiting: at most about 1.5 pages a commit come to
// a table, so merging still outpaces them.
inline constexpr int kForcedMergeSteps = 16;

// The FTS5 tables of the index.
inline constexpr std::string_view kFts5Tables[] = {"name_search", "path_search", "body_search"};

class Fts5Maintenance {
 public:
  using Opener = std::function<EngineResult<core::Database>()>;
  // `probe` is called inside each merge step's transaction, before it
  // commits, with "merge"; an error rolls the step back and ends the run.
  Fts5Maintenance(Opener open, std::function<EngineStatus(std::string_view)> probe);
  ~Fts5Maintenance();
  Fts5Maintenance(const Fts5Maintenance&) = delete;
  Fts5Maintenance& operator=(const Fts5Maintenance&) = delete;

  // After a commit: merges and checkpoints until nothing is left to do.
  void request();

  // Held by a command's writer from its BEGIN to its COMMIT or ROLLBACK.
  class Turn {
   public:
    explicit Turn(Fts5Maintenance& m);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Fts5Maintenance& m_;
  };

  // Waits until every requested run has ended (tests and benchmarks).
  void wait_idle();
  // Merge steps that did work, and structures lifted, since the start.
  std::uint64_t merge_steps() const { return merge_steps_.load(std::memory_order_relaxed); }
  std::uint64_t lifts() const { return lifts_.load(std::memory_order_relaxed); }

 private:
  void run();
  // One run: merge steps until none does work, then a checkpoint; sent
  // back by a commit unless `forced`.
  void upkeep(core::Database& db, bool forced);
  // One bounded merge of one table in a transaction; true when it merged.
  bool merge_step(core::Database& db, std::string_view table, bool& failed);
  // Lifts the table's bulk segments when its structure calls for it.
  void lift(core::Database& db, std::string_view table);
  // Waits for the write turn while a writer asks for it, then takes it.
  std::unique_lock<std::mutex> take_turn();

  Opener open_;
  std::function<EngineStatus(std::string_view)> probe_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool requested_ = false;
  // Commits requested since the last run began.
  int commits_ = 0;
  bool running_ = false;
  // While the upkeep waits for a pause in the commits.
  bool quieting_ = false;
  bool stop_ = false;
  // The write turn: a writer waiting makes the upkeep hold back.
  std::mutex turn_;
  std::atomic<int> writers_waiting_{0};
  std::atomic<std::uint64_t> merge_steps_{0};
  std::atomic<std::uint64_t> lifts_{0};
  std::thread thread_;
};

// Settings of the tables that leave merging to the upkeep, written in a
// writer's transaction; fixed SQL only.
EngineStatus leave_merges_to_upkeep(core::Database& db);

}  // namespace ostrel::retrieval
