#pragma once
// The navigation-order commands: read a vault's custom sibling order, save
// one folder's order against the revision last read.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_navigation_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
