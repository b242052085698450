#pragma once
// The reader's IPC commands, in three groups: opening files (the dialogs,
// dropped paths, the history and the open-intent drain), the reads of an
// open session, the reading history and intent bookkeeping, the annotation
// threads of local files and vault documents, and the content properties of
// local files. Every command answers only the webview window labelled "main".
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop {

core::Status<> register_reader_open_commands(webview::CommandTable& table);
core::Status<> register_reader_session_commands(webview::CommandTable& table);
core::Status<> register_reader_history_commands(webview::CommandTable& table);
core::Status<> register_annotation_commands(webview::CommandTable& table);
core::Status<> register_local_properties_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop
