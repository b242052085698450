#pragma once
// The vault commands of the UI: registry and Home vault, reads, saves,
// listings and byte reads, all through one command frame.
#include <string_view>

#include "apps/desktop/knowledge/vault_failure.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kPickVaultTitle = "选择知识库文件夹";

core::Status<> register_knowledge_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
