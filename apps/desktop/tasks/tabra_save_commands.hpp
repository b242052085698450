#pragma once
// The IPC commands of the task result save: "tabra_save",
// "tabra_save_status" and "tabra_query_save" (bodies in tabra_save.hpp),
// wired to the program's agent host, extension runtime and reader.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::tasks {

core::Status<> register_save_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::tasks
