#pragma once
// The agent directory commands: "select_agent_directory" (a folder dialog,
// then a grant asked of the agent host), "approve_agent_directory" (a folder
// of the recent list granted again, never wider than before),
// "approve_agent_vault_directory", "reveal_agent_message_directory",
// "list_recent_agent_directories" and "forget_recent_agent_directory". The
// grants live in the agent host; the desktop keeps only the recent list.
#include <string>
#include <string_view>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/agent/services/recent_directories.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::string_view kPickDirectoryTitle = "选择 Agent 可访问的目录";

// The argument rules; each refusal is "unauthorized".
bool conversation_id_ok(std::string_view id);
bool grant_mode_ok(std::string_view mode);
bool directory_path_ok(std::string_view path);
bool reveal_id_ok(std::string_view id);

// Sends "requestDirectoryGrant" and records the folder when the host's
// canonical root is the desktop's own canonical path of it.
Result<Json> grant_directory(Bridge& bridge, RecentDirectories& recent,
                             const std::string& conversation_id, const std::string& canonical,
                             const std::string& mode, const std::string& recorded_mode);
// The remembered folder granted again at `mode`: "scope_denied" for a folder
// that is not listed or a mode wider than it was granted with.
Result<Json> approve_recent_directory(Bridge& bridge, RecentDirectories& recent,
                                      const std::string& conversation_id, const std::string& path,
                                      const std::string& mode);

core::Status<> register_agent_directory_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::agent
