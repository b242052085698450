#pragma once
// The editor catalog commands: the vault's front matter and inline tags,
// one note read by path, relation targets observed by identity and hash,
// and the notes relations may point to.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_editor_catalog_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
