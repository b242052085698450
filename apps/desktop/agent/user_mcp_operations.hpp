#pragma once
// UserMcpOperations: the desktop's two tables for user MCP operations, keyed
// by operation id. Cancelled ids are remembered for 300 s (at most 512 at a
// time), so a cancellation that arrives before its operation starts still
// stops it; at most 4 operations run at once and an id runs once at a time.
// Expired cancellations are dropped on every use. Each table has its own
// mutex, held only while it is pruned, read or written; registering an
// execution takes the cancelled table before the running one.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::size_t kUserMcpRunningLimit = 4;
inline constexpr std::size_t kUserMcpCancelledLimit = 512;
inline constexpr std::chrono::seconds kUserMcpCancelMemory{300};

class UserMcpOperations {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Flag = std::shared_ptr<std::atomic<bool>>;

  explicit UserMcpOperations(Clock clock = [] { return std::chrono::steady_clock::now(); });
  // The process-wide tables, made on first use.
  static UserMcpOperations& process();

  // Records the cancellation and sets the flag of the running operation of
  // that id, if any; true when one was running. "USER_MCP_BUSY" while 512
  // cancellations are remembered.
  core::Result<bool, std::string> cancel(const std::string& operation_id);
  // Registers an execution and returns its cancellation flag:
  // "USER_MCP_CANCELLED" for a remembered cancellation, "USER_MCP_BUSY" when
  // four run or the id already runs.
  core::Result<Flag, std::string> begin(const std::string& operation_id);
  // Ends a registered execution.
  void finish(const std::string& operation_id);
  bool running(const std::string& operation_id);

 private:
  void prune_locked();

  Clock clock_;
  std::mutex cancelled_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> cancelled_;
  std::mutex running_mutex_;
  std::map<std::string, Flag> running_;
};

}  // namespace ostrel::desktop::agent
