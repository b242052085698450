#pragma once
// The nine file-editor commands ("knowledge_file_editor_open", "_ack",
// "_read", "_save", "_create", "_close", "_preserve_recovery",
// "_read_recovery", "_dismiss_recovery"): only the "main" webview may call;
// each body runs on the blocking pool (file_editor_bodies.hpp) and answers
// its JSON or its error text; a body that does not complete answers
// "knowledge_file_editor_scope_denied".
#include "apps/desktop/knowledge/file_editor_bodies.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_file_editor_commands(webview::CommandTable& table);

// The argument records, object or positional array form.
core::Result<FileEditorOpen> decode_file_editor_open(const core::Json& value);
core::Result<FileEditorSave> decode_file_editor_save(const core::Json& value);
core::Result<FileEditorCreate> decode_file_editor_create(const core::Json& value);

}  // namespace ostrel::desktop::knowledge
