#pragma once
// The document-task IPC commands: "knowledge_vault_open_tabra" (a vault
// document opened as a task source), the eleven task commands and
// "tabra_templates". Each answers only the webview labelled "main", checks
// the form of every id it takes ("unauthorized" otherwise, a wrong caller
// and a malformed id alike), takes the job lock where the command acts on
// a job, and runs its blocking step (task_steps.hpp) on the blocking pool;
// hour-long waits there never hold a fixed worker. The agent host's reply
// reaches the UI unchanged.
#include "apps/desktop/tasks/task_steps.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::tasks {

// The ports over the program's agent host, extension runtime and reader.
TaskPorts program_task_ports(const webview::AppHandle& app);

core::Status<> register_task_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::tasks
