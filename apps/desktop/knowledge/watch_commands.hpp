#pragma once
// The vault watch commands: "knowledge_vault_watch_start" and
// "knowledge_vault_watch_stop", and the "vault:changed" event they cause.
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kVaultChangedEvent = "vault:changed";

core::Status<> register_watch_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
