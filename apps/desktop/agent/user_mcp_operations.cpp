/*
 * Makes a cancellation reach its operation whether it comes before or after the start. cancel
 * records the id first and then looks for a running flag, while begin checks for the id and
 * registers the flag under both locks, so one of them sees the other. finish frees the place that
 * begin took.
 */
#include "apps/desktop/agent/user_mcp_operations.hpp"

#include <utility>

namespace ostrel::desktop::agent {

UserMcpOperations::UserMcpOperations(Clock clock) : clock_(std::move(clock)) {}

UserMcpOperations& UserMcpOperations::process() {
  static auto* tables = new UserMcpOperations();  // lives until the process ends
  return *tables;
}

void UserMcpOperations::prune_locked() {
  const auto now = clock_();
  // The age is cut to whole seconds, so an entry of 299.9 s counts as 299 and stays, while one of
  // 300 s goes.
  std::erase_if(cancelled_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >=
           kUserMcpCancelMemory;
  });
}

core::Result<bool, std::string> UserMcpOperations::cancel(const std::string& operation_id) {
  {
    std::lock_guard lock(cancelled_mutex_);
    prune_locked();
    if (cancelled_.size() >= kUserMcpCancelledLimit)
      return core::fail(std::string("USER_MCP_BUSY"));
    cancelled_.insert_or_assign(operation_id, clock_());
  }
  Flag flag;
  {
    // Copies the shared flag out, so it can be set after the lock is released even if finish
    // erases the entry meanwhile.
    std::lock_guard lock(running_mutex_);
    if (auto it = running_.find(operation_id); it != running_.end()) flag = it->second;
  }
  if (!flag) return false;
  flag->store(true, std::memory_order_release);
  return true;
}

core::Result<UserMcpOperations::Flag, std::string> UserMcpOperations::begin(
    const std::string& operation_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard cancelled_lock(cancelled_mutex_);
  prune_locked();
  if (cancelled_.contains(operation_id)) return core::fail(std::string("USER_MCP_CANCELLED"));
  // The cancelled table stays locked until the flag is registered. A concurrent cancel therefore
  // either was seen above or waits and then finds the flag.
  std::lock_guard running_lock(running_mutex_);
  if (running_.size() >= kUserMcpRunningLimit || running_.contains(operation_id))
    return core::fail(std::string("USER_MCP_BUSY"));
  running_.emplace(operation_id, flag);
  return flag;
}

void UserMcpOperations::finish(const std::string& operation_id) {
  std::lock_guard lock(running_mutex_);
  running_.erase(operation_id);
}

bool UserMcpOperations::running(const std::string& operation_id) {
  std::lock_guard lock(running_mutex_);
  return running_.contains(operation_id);
}

}  // namespace ostrel::desktop::agent
