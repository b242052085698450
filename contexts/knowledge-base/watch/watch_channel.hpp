#pragma once
// The watcher's channel: the notifier's thread puts the paths of each event
// in, the watcher's thread takes them out a settled burst at a time. Paths
// are reduced on the way in (the first claim about a path wins until its
// burst is taken), so repeated events about one path cost nothing and the
// memory held is bounded by the number of distinct paths.
//
// A burst is taken once no event came for the quiet period, or once the
// first event of the burst is `max_wait` old (steady churn still delivers),
// or once `max_burst_paths` distinct paths are waiting. Past
// `max_pending_paths` (the watcher busy while events pour in) the waiting
// paths are dropped and the burst is marked lost instead of growing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::kb {

// What the notifier claims happened to a path, before the disk is asked.
enum class OsChange : std::uint8_t { Appeared = 0, Changed = 1, Disappeared = 2 };

struct WatchEvent {
  std::string rel_path;
  OsChange change = OsChange::Changed;
  bool operator==(const WatchEvent&) const = default;
};

struct WatchLimits {
  std::chrono::milliseconds quiet{150};
  // Below the suppressor's token lifetime, so the store's own writes are
  // still recognised when churn keeps a burst open.
  std::chrono::milliseconds max_wait{500};
  std::size_t max_burst_paths = 8192;
  std::size_t max_pending_paths = 65536;
};

struct WatchBurst {
  std::vector<WatchEvent> events;  // ascending byte order of the path
  bool lost = false;               // changes were dropped before this burst
};

class WatchChannel {
 public:
  explicit WatchChannel(WatchLimits limits = {}) : limits_(limits) {}

  // One notifier event's paths (possibly none: it still counts as activity).
  void push(const std::vector<WatchEvent>& events);
  // Changes were lost upstream.
  void mark_lost();
  // Ends the channel: a waiting or later next_burst answers none, and a
  // burst still settling is discarded.
  void stop();

  // Waits without limit for a first event, then for the burst to settle.
  // None once stopped.
  std::optional<WatchBurst> next_burst();

  std::size_t pending_paths();

 private:
  using Clock = std::chrono::steady_clock;
  void open_burst(Clock::time_point now);

  const WatchLimits limits_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::string, OsChange, std::less<>> pending_;
  Clock::time_point first_{};
  Clock::time_point last_{};
  bool open_ = false;
  bool lost_ = false;
  bool stopped_ = false;
};

}  // namespace ostrel::kb
