#pragma once
// The saved-version commands of the UI: list, read as text or bytes, pin,
// checkpoint and restore. A written restore tells the UI through the
// watcher's "vault:changed" emitter, as a save seen by the watcher would.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_version_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
