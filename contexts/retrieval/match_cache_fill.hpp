#pragma once
// Bringing an opened index's stored documents into its match cache: at once,
// on the caller's call (several threads, each range of ids on a read-only
// connection of its own), or, for a large index, on a thread of its own in
// the background while the search that started it takes its candidates
// from the engine.
//
// Invariant: a cache filled in the background is handed out only when the
// index is in the state it was read in: no other connection committed (the
// data version of the index's own connection is unchanged) and the owner
// wrote nothing through it (the owner calls invalidate with every write).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "contexts/retrieval/match_cache.hpp"
#include "contexts/retrieval/search_engine.hpp"
#include "contexts/retrieval/search_index.hpp"

namespace ostrel::retrieval {

// Brings every stored document into `cache`, as far as its budget goes: in
// one pass when the cache is empty, else only the ids it lacks. A document
// that does not fit or does not decode leaves the cache partial.
void fill_match_cache(ReadyIndex& ready, MatchCache& cache, std::uint64_t count);

class BackgroundFill {
 public:
  // Reads the `count` documents of `ready` into a new cache of `budget`
  // bytes, through `reader`, a handle of its own on the same stored index,
  // which the fill alone uses from now on. A whole cache read while the
  // stored index stayed in one state is also saved as the match-text file
  // of `index_dir` (none: not saved). None when the state to compare
  // against cannot be taken.
  static std::unique_ptr<BackgroundFill> start(ReadyIndex& ready,
                                               std::unique_ptr<EngineIndex> reader,
                                               std::uint64_t count, std::uint64_t budget,
                                               std::filesystem::path index_dir = {});
  BackgroundFill(const BackgroundFill&) = delete;
  BackgroundFill& operator=(const BackgroundFill&) = delete;
  // Stops the reading early and waits for its thread.
  ~BackgroundFill();

  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits until the reading has ended.
  void wait();
  // Before the owner goes: a fill that still holds runs to its end, so the
  // next start finds its match texts saved; a stale one is stopped early.
  void settle();
  // What a write through the owner's index makes of the fill: nothing to use.
  void invalidate() { stale_ = true; }
  // Once finished: the filled cache when `ready` still is in the state it
  // was read in, else null.
  std::unique_ptr<MatchCache> take(ReadyIndex& ready);

 private:
  BackgroundFill() = default;
  void run(IndexFields fields, std::uint64_t count, std::uint64_t budget);
  void save(const MatchCache& cache, std::uint64_t count, std::string_view stored_state,
            std::int64_t version);

  std::unique_ptr<EngineIndex> reader_;
  std::filesystem::path index_dir_;
  std::string vault_instance_id_;
  std::int64_t data_version_ = 0;
  bool stale_ = false;
  std::unique_ptr<MatchCache> filled_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace ostrel::retrieval
