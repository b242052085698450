#pragma once
// IndexLane: the index's own thread for the changes the store has made
// visible but not yet made durable. The store hands each change over as it
// happens (one wake of a thread kept waiting, no queue behind other work);
// the thread runs them in the order given, while the store goes on with its
// syncs; the ordinary after-mutation call for the same change then claims
// it, waiting for its end.
//
// Order: changes run one at a time in the order started. A claim that finds
// its change takes it and drops every unclaimed one begun before it (their
// operations failed after the change was visible: what they did stays, as
// the files do); one that finds none waits for everything begun so far and
// drops it, so the caller's own work never runs beside a begun change.
//
// Shutdown: the destructor runs what is queued, then ends the thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "contexts/knowledge-base/store/store_listener.hpp"

namespace ostrel::retrieval {

// A visible change, its views copied.
struct BegunChange {
  kb::VisibleChange::Kind kind = kb::VisibleChange::Kind::Moved;
  std::string rel_path;
  std::string from;
  bool is_document = true;
  std::string stable_id;
  std::string text;
};

class IndexLane {
 public:
  // `run` does a change's part and answers whether that was all of it.
  explicit IndexLane(std::function<bool(const BegunChange&)> run) : run_(std::move(run)) {}
  ~IndexLane();
  IndexLane(const IndexLane&) = delete;
  IndexLane& operator=(const IndexLane&) = delete;

  // Queues `change`; false when no thread could be started (nothing runs).
  bool start(BegunChange change);
  // The change `is_it` picks out among those begun and not yet claimed, once
  // it ran: whether its run was all of it; none when no begun change is it.
  std::optional<bool> claim(const std::function<bool(const BegunChange&)>& is_it);
  // How many changes were handed over so far (tests).
  std::uint64_t started() const;

 private:
  struct Entry {
    BegunChange change;
    bool done = false;
    bool complete = false;
  };
  void work();

  std::function<bool(const BegunChange&)> run_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  // Waiting for the thread, in order.
  std::deque<std::shared_ptr<Entry>> waiting_;
  // Begun and not yet claimed, in order (those waiting among them).
  std::deque<std::shared_ptr<Entry>> unclaimed_;
  std::uint64_t started_ = 0;
  bool stopping_ = false;
  // Last: started at the first change, ended before the rest goes.
  std::thread thread_;
};

}  // namespace ostrel::retrieval
