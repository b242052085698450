#pragma once
// The document-tree commands: create, create folder, rename, move, duplicate
// and remove to the trash. Rename, move, duplicate and remove address a
// document by `stableId` or, failing that shape, a folder by `recentId` and
// `relPath`.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_document_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
