#pragma once
// The model engine's output: one writer thread takes queued event lines in
// order and hands each to the standard-output sink. At most 64 lines wait,
// at most 32 of them ordinary events, so terminal events always find room;
// a terminal event not written within 5 seconds ends the process (exit 3),
// so a stalled reader sees a dead host rather than a call that never ends.
// Ordinary "data" and "usage" lines of a call whose live flag went false
// are dropped by the writer. Copies share one queue and writer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "providers/model-engine/model_code.hpp"

namespace ostrel::models {

inline constexpr std::size_t kOutputSlots = 64;
inline constexpr std::size_t kOrdinarySlots = 32;
inline constexpr std::chrono::milliseconds kTerminalTimeout{5'000};
inline constexpr int kFatalExitStatus = 3;

using LineSink = std::function<void(std::string_view line)>;
using LiveFlag = std::shared_ptr<std::atomic<bool>>;

class OutputQueue {
 public:
  // Starts the writer thread. `fatal` ends the process; by default with
  // kFatalExitStatus. "resource_limit" when the thread cannot start.
  static core::Result<OutputQueue, Code> create(
      LineSink sink, std::function<void()> fatal = {},
      std::chrono::milliseconds terminal_timeout = kTerminalTimeout);

  // An ordinary event line; `droppable` for "data" and "usage" events.
  // "resource_limit" when 32 ordinary lines wait or the queue is full.
  core::Status<Code> emit(std::string line, bool droppable, const LiveFlag& live) const;
  // The last line of a call, with an action run after it is written.
  // "resource_limit" after the fatal handler ran.
  core::Status<Code> terminal(std::string line, const LiveFlag& live,
                              std::function<void()> on_written) const;

  std::chrono::milliseconds terminal_timeout() const;
  std::size_t pending() const;

  struct Core;

 private:
  explicit OutputQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace ostrel::models
