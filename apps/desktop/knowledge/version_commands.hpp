#pragma once
// The saved-version commands of the UI: list, read as text or bytes, pin,
// checkpoint and restore. A written restore tells the UI through the vault
// change emitter, as a save seen by the watcher would.
#include <functional>
#include <string>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::knowledge {

// One changed document of one vault.
struct VaultChange {
  std::string recent_id;
  std::string rel_path;
  std::string observed_hash;
};

using VaultChangeEmitter = std::function<void(const webview::AppHandle&, const VaultChange&)>;

// "vault:changed" to every window with the change as a "modified" one:
// {"changeKind", "observedHash", "recentId", "relPath"}; a failing emit is
// dropped.
void emit_vault_changed(const webview::AppHandle& app, const VaultChange& change);

core::Status<> register_version_commands(webview::CommandTable& table,
                                         VaultChangeEmitter emit = emit_vault_changed);

}  // namespace ostrel::desktop::knowledge
