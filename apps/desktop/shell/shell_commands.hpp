#pragma once
// IPC commands of the application shell: start-up frame report, external
// links and the quick-command configuration and icons.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop {

core::Status<> register_shell_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop
