#pragma once
// The revision-draft commands of the UI's editor: read a document's draft
// with its token, and write one over the token last seen.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_draft_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
