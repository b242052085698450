#pragma once
// The user MCP runner: the extension runtime's "user-mcp.execute" and
// "user-mcp.cancel" owner requests. An execution runs once in a fresh
// native host child in its user MCP mode (which runs the user's bundle in
// its sandbox); the child's process group is killed on every path and must
// be confirmed gone before an answer is given. At most four executions run
// at once, an operation id runs once at a time, and a cancellation that
// arrives first (remembered for 300 s) refuses the later start.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/agent/user_mcp_operations.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::agent::user_mcp_bridge {

using core::Json;
template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::size_t kOperationIdBytes = 36;
inline constexpr std::size_t kExchangeLimit = 524'288;  // request and answer
inline constexpr std::chrono::seconds kDeadline{65};
inline constexpr std::chrono::seconds kInteractiveDeadline{160};
inline constexpr std::chrono::milliseconds kCancelCheck{100};
inline constexpr int kCancelPolls = 100;
inline constexpr std::chrono::milliseconds kCancelPoll{25};

struct RunnerContext {
  std::filesystem::path native_host;
  std::filesystem::path data_root;
  // Variables the child keeps besides PATH (the Secret Service's bus).
  std::vector<core::EnvironmentVariable> kept_environment;
  UserMcpOperations* operations = nullptr;  // the process-wide tables when unset
  std::chrono::milliseconds deadline = kDeadline;
  std::chrono::milliseconds interactive_deadline = kInteractiveDeadline;
};

// The outcome of one owner request: the child's answer or {"observed",
// "remainingCount"}, or a "USER_MCP_..." code.
Result<Json> request(const RunnerContext& context, const std::string& operation, const Json& input);

}  // namespace ostrel::desktop::agent::user_mcp_bridge
