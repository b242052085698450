#pragma once
// The trash commands: list, preview, restore, purge and reconcile of one
// vault's trash, by `recentId`.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_trash_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
