/*
 * Starts and stops the watch on a vault, named by its recentId, and passes what the watcher
 * reports on. Starting gives the bridge two callbacks: one hands a changed path to the bridge and
 * then to the "main" window as an event, the other marks the index stale when the watcher reports
 * a loss. The commands return their result to the caller, while changes arrive later through
 * emit_vault_change.
 */
#include "apps/desktop/knowledge/watch_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/watch/vault_change.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
using wv::CommandMode;

// The keys in ascending order, as the UI's key-sorted payload has them.
core::OrderedJson change_payload(std::string_view recent_id, const kb::VaultChangeEvent& change) {
  core::OrderedJson payload = core::OrderedJson::object();
  payload["changeKind"] = std::string(kb::change_kind_text(change.change_kind));
  // A change without a hash keeps the key with null, so the payload has the same four keys each
  // time.
  payload["observedHash"] =
      change.observed_hash ? core::OrderedJson(*change.observed_hash) : core::OrderedJson(nullptr);
  payload["recentId"] = std::string(recent_id);
  payload["relPath"] = change.rel_path;
  return payload;
}

// Weak references: the callbacks live in the watcher, which the store and
// so the bridge own; a strong one would keep all of them alive for ever.
kb::WatchCallbacks change_callbacks(const wv::AppHandle& app, const Vaults& vaults,
                                    const std::string& recent_id) {
  std::weak_ptr<wv::Application> weak_app = app;
  std::weak_ptr<KnowledgeVaultBridge> weak_vaults = vaults;
  kb::WatchCallbacks callbacks;
  callbacks.on_change = [weak_app, weak_vaults, recent_id](const kb::VaultChangeEvent& change) {
    // The bridge is told before the window, so a UI that queries it on hearing the event does not
    // get ahead of the change. The two locks are separate: if one owner is gone, the other is
    // still told.
    if (auto bridge = weak_vaults.lock()) bridge->apply_external_search_change(recent_id, change);
    if (auto application = weak_app.lock()) emit_vault_change(application, recent_id, change);
  };
  callbacks.on_lost = [weak_vaults, recent_id] {
    if (auto bridge = weak_vaults.lock()) bridge->mark_index_stale(recent_id);
  };
  return callbacks;
}

}  // namespace

void emit_vault_change(const wv::AppHandle& app, std::string_view recent_id,
                       const kb::VaultChangeEvent& change) {
  if (!app) return;
  // The watcher's callback runs through here, so an exception from building or emitting the
  // payload must not travel back into it.
  try {
    (void)app->emit_to("main", kVaultChangedEvent, change_payload(recent_id, change));
  } catch (...) {
  }
}

core::Status<> register_watch_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_watch_start", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), vaults_param(), wv::text("recentId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Vaults vaults,
         std::string recent_id) {
        return framed_json(caller, [&] {
          return vaults->start_watch(recent_id, change_callbacks(app, vaults, recent_id));
        });
      })));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_vault_watch_stop",
      [](KnowledgeVaultBridge& vaults, const std::string& recent_id) {
        return vaults.stop_watch(recent_id);
      },
      [](bool stopped) { return wv::reply_json(core::OrderedJson(stopped)); },
      wv::text("recentId"))));
  return {};
}

}  // namespace ostrel::desktop::knowledge
