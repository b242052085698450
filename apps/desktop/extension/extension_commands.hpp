#pragma once
// The four runtime commands of the UI. Each accepts calls from the "main"
// webview only, a fixed list of operations, and input free of the keys only
// the desktop may set; the bridge call runs on the blocking pool and the
// runtime's answer comes back unchanged.
//   vesko_rpc_v1               method, input
//   vesko_user_mcp_command     operation, input
//   vesko_user_package_command operation, input
//   vesko_user_package_pick    kind ("file" | "folder")
#include <functional>
#include <optional>
#include <string>

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::extension {

inline constexpr std::size_t kUserMcpInputLimit = 32768;
inline constexpr std::size_t kRendererKeyLimit = 256;

// The gate and body of each command without the framework around them.
struct RuntimeCommands {
  std::shared_ptr<VeskoBridge> bridge;
  std::function<void(std::string_view stage)> mark;
  // The agent host's user MCP operation; empty when no agent host runs.
  std::function<Result<Json>(const std::string& operation, const Json& input)> user_mcp;

  Result<Json> rpc(const std::string& caller, const std::string& method, Json input) const;
  Result<Json> user_mcp_command(const std::string& caller, const std::string& operation,
                                Json input) const;
  Result<Json> user_package_command(const std::string& caller, const std::string& operation,
                                    Json input) const;
  // `selected`: none when the dialog was cancelled; its error when it failed.
  Result<Json> user_package_pick(
      const std::string& caller, const std::string& kind,
      const std::function<Result<std::optional<std::string>>(bool folder)>& choose) const;
};

core::Status<> register_extension_commands(webview::CommandTable& table,
                                           std::function<void(std::string_view)> mark);

}  // namespace ostrel::desktop::extension
