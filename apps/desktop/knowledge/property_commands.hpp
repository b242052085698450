#pragma once
// The content-property commands: a vault document's properties read,
// patched and listed, and the retained properties of the reader's local
// files. Only the "main" webview may call them.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_property_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
