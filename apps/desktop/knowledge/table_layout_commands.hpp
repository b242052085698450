#pragma once
// The table-layout commands: read a document's table layouts (null when it
// has none) and replace them as a whole.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_table_layout_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
