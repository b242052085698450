#pragma once
// The gestures that hand a vault item to the system: "knowledge_reveal_vault"
// (shown in the file manager), "knowledge_vault_copy_path" (its path on the
// clipboard) and "knowledge_vault_system_open" (opened with its default
// application). The item is worked out from the registry and the path
// policy; no document is read or written.
//
// Opening refuses desktop launchers (".desktop") and executable files:
// vaults hold captured and agent-written files, and nothing here stands
// between such a file and its being run.
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kLauncherRefused =
    "launchers and executable files are not opened from a vault";

// Whether opening `path` (links followed) could run code rather than show
// it: a ".desktop" launcher or a regular file with an execute bit.
bool runs_code(const char* path);

core::Status<> register_system_actions(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
