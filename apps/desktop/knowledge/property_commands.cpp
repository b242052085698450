/*
 * Adds four property commands to the webview's command table. Three of them act on a vault's
 * document store: store_command_with pairs a store call with a function that turns its result into
 * JSON text. The fourth touches no vault store; it opens the local property store under the app
 * data folder, with its own caller check and lock. Registration stops at the first add that fails,
 * and that failure is returned.
 */
#include "apps/desktop/knowledge/property_commands.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/properties/local_property_store.hpp"
#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
namespace props = kb::properties;
using wv::CommandMode;
using wv::CommandResult;

CommandResult snapshot_reply(const props::PropertySnapshot& snapshot) {
  return wv::reply_json_text(snapshot.to_json_text());
}

// The local-files manifest is read under one lock per process, as its
// other users (the reader's local-file commands) change it.
std::mutex& local_store_mutex() {
  // Built on the first call, which C++ makes safe between threads, and shared by everyone who
  // calls this function afterwards.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

core::Status<> register_property_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_properties_read",
      [](kb::DocumentStore& s, const std::string& stable_id) {
        return s.read_properties(stable_id);
      },
      snapshot_reply, wv::text("stableId"))));
  // The parameter list after the reply function must keep the order of the lambda's arguments.
  // stableId and expectedSource are both text, so swapping them would still compile and send each
  // to the wrong place.
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_properties_patch",
      [](kb::DocumentStore& s, const std::string& stable_id, std::uint64_t expected_revision,
         const std::string& expected_source, const props::PropertyAction& action) {
        // Neither expected value is compared here; both go to the store together with the action.
        return s.patch_properties(stable_id, expected_revision, expected_source, action);
      },
      snapshot_reply, wv::text("stableId"), wv::u64("expectedRevision"), wv::text("expectedSource"),
      wv::record<props::PropertyAction>("action", props::decode_action))));
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_properties_list", [](kb::DocumentStore& s) { return s.list_properties(); },
      [](const std::vector<props::PropertySnapshot>& snapshots) {
        return wv::reply_json_text(props::snapshots_json_text(snapshots));
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("knowledge_local_properties_retained", CommandMode::sync,
                  wv::params(wv::plain_window(), vaults_param()),
                  [](const wv::WebviewInfo& caller, Vaults vaults) -> CommandResult {
                    // The caller is checked before the lock, so a refused webview neither waits
                    // for the mutex nor opens the store.
                    if (caller.label != "main")
                      return wv::reply_failure(std::string(kUnauthorized));
                    // Held until the return, so opening, reading and building the reply all happen
                    // in one turn.
                    std::lock_guard lock(local_store_mutex());
                    auto store = props::LocalPropertyStore::open(vaults->app_data_dir().string());
                    if (!store) return wv::reply_failure(store.error().message());
                    auto manifest = store->retained();
                    if (!manifest) return wv::reply_failure(manifest.error().message());
                    return wv::reply_json_text(props::manifest_json_text(*manifest));
                  })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
