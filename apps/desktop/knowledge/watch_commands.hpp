#pragma once
// The vault watch commands: "knowledge_vault_watch_start" and
// "knowledge_vault_watch_stop", and the "vault:changed" event they cause.
#include <string_view>

#include "contexts/knowledge-base/watch/vault_change.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kVaultChangedEvent = "vault:changed";

core::Status<> register_watch_commands(webview::CommandTable& table);

// Tells the "main" window of one changed vault path:
// {"changeKind", "observedHash", "recentId", "relPath"}. Only "main", the one
// webview the vault commands serve, hears of it; a failing emit is dropped.
// Every change the UI hears of, the watcher's and the store's own, goes
// through here.
void emit_vault_change(const webview::AppHandle& app, std::string_view recent_id,
                       const kb::VaultChangeEvent& change);

}  // namespace ostrel::desktop::knowledge
