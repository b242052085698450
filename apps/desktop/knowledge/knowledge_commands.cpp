#include "apps/desktop/knowledge/knowledge_commands.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "platform/webview/services.hpp"

#if OSTREL_HAVE_DOCUMENT_STORE
#include "apps/desktop/knowledge/store_failure.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#endif

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
using Bridge = std::shared_ptr<KnowledgeVaultBridge>;
using wv::CommandMode;
using wv::CommandResult;

auto bridge_param() { return wv::state<KnowledgeVaultBridge>("KnowledgeVaultBridge"); }

// The frame every vault command shares: only the "main" webview may call;
// the body already runs on the blocking pool (async rows); a fault inside
// the work (a poisoned lock, an exception) is a failed task.
template <class Work>
CommandResult framed(const wv::WebviewInfo& caller, Work&& work) {
  if (caller.label != "main") return wv::reply_failure(std::string(kUnauthorized));
  try {
    return work();
  } catch (...) {
    return wv::reply_failure(std::string(kHostUnavailable));
  }
}

CommandResult answer(VaultResult<core::OrderedJson> result) {
  if (!result) return wv::reply_failure(envelope(result.error()));
  return wv::reply_json(std::move(*result));
}

CommandResult answer(VaultResult<std::optional<core::OrderedJson>> result) {
  if (!result) return wv::reply_failure(envelope(result.error()));
  if (!*result) return wv::reply_null();
  return wv::reply_json(std::move(**result));
}

// The folder dialog: a chosen folder, none when cancelled, or the frame's
// plain error text.
core::Result<std::optional<std::filesystem::path>, std::string> pick_folder(const wv::AppHandle& app) {
  if (!app) return core::fail(std::string(kHostUnavailable));
  wv::FileDialogOptions options;
  options.title = std::string(kPickVaultTitle);
  auto choice = app->dialogs().open_folder(options);
  if (!choice) return core::fail(std::string(kHostUnavailable));
  if (!*choice || (*choice)->empty()) return std::optional<std::filesystem::path>{};
  const std::string& path = (*choice)->front();
  if (path.empty() || path.front() != '/') return core::fail(std::string(kScopeDenied));
  return std::optional<std::filesystem::path>(path);
}

core::Status<> add_registry_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_list_recent_vaults", CommandMode::async, wv::params(wv::plain_window(), bridge_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge) {
        return framed(caller, [&] { return answer(bridge->list_recent()); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_pick_vault", CommandMode::async, wv::params(wv::plain_window(), wv::app(), bridge_param()),
      [](const wv::WebviewInfo& caller, wv::AppHandle app, Bridge bridge) {
        return framed(caller, [&]() -> CommandResult {
          auto picked = pick_folder(app);
          if (!picked) return wv::reply_failure(picked.error());
          if (!*picked) return wv::reply_null();
          return answer(bridge->register_vault(**picked));
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_rename_recent_vault", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("recentId"), wv::text("displayName")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string recent_id, std::string name) {
        return framed(caller, [&] { return answer(bridge->rename_vault(recent_id, name)); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_forget_vault", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("recentId")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string recent_id) {
        return framed(caller, [&]() -> CommandResult {
          auto done = bridge->forget(recent_id);
          if (!done) return wv::reply_failure(envelope(done.error()));
          return wv::reply_null();
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_resolve_home_vault", CommandMode::async, wv::params(wv::plain_window(), bridge_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge) {
        return framed(caller, [&] { return answer(bridge->home_state()); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_confirm_home_vault", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), bridge_param(), wv::text("disposition")),
      [](const wv::WebviewInfo& caller, wv::AppHandle app, Bridge bridge, std::string disposition) {
        return framed(caller, [&]() -> CommandResult {
          if (disposition == "accept-proposal") return answer(bridge->confirm_home(std::nullopt));
          if (disposition == "create-fresh") return answer(bridge->create_fresh_home());
          if (disposition != "pick") return wv::reply_failure(std::string(kUnauthorized));
          auto picked = pick_folder(app);
          if (!picked) return wv::reply_failure(picked.error());
          if (!*picked) return wv::reply_null();
          return answer(bridge->confirm_home(*picked));
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_initial_vault", CommandMode::async, wv::params(wv::plain_window(), bridge_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge) {
        return framed(caller, [&] { return answer(bridge->initial_vault()); });
      })));
  return {};
}

#if OSTREL_HAVE_DOCUMENT_STORE

// Runs fn on the locked store; a poisoned store mutex is a failed task.
template <class Fn>
auto with_store(const SharedStore& store, Fn&& fn) {
  auto lock = store->lock();
  if (!lock) throw std::runtime_error("vault store poisoned");
  return fn(***lock);
}

CommandResult store_failure(const kb::StoreError& error) { return wv::reply_failure(envelope(from_store(error))); }

core::Status<> add_store_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_read", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("stableId"), wv::optional(wv::text("recentId"))),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string stable_id, std::optional<std::string> recent_id) {
        return framed(caller, [&]() -> CommandResult {
          VaultResult<SharedStore> store = core::fail(VaultFailure{});
          if (recent_id) {
            store = bridge->store_for(*recent_id);
          } else if (auto held = bridge->store_entry_holding(stable_id)) {
            store = std::move(held->second);
          } else {
            store = core::fail(std::move(held).error());
          }
          if (!store) return wv::reply_failure(envelope(store.error()));
          return with_store(*store, [&](kb::DocumentStore& s) -> CommandResult {
            auto content = s.read(stable_id);
            if (!content) return store_failure(content.error());
            return wv::reply_json(content->to_json());
          });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_write", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("stableId"), wv::optional(wv::text("recentId")),
                 wv::text("text"), wv::text("beforeHash")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string stable_id, std::optional<std::string> recent_id,
         std::string text, std::string before_hash) {
        return framed(caller, [&]() -> CommandResult {
          auto scoped = bridge->store_entry_in_scope(stable_id, recent_id);
          if (!scoped) return wv::reply_failure(envelope(scoped.error()));
          return with_store(scoped->second, [&](kb::DocumentStore& s) -> CommandResult {
            auto outcome = s.write(stable_id, text, before_hash);
            if (!outcome) return store_failure(outcome.error());
            // The search index follows once it exists; a conflict leaves it alone.
            return wv::reply_json(outcome->to_json());
          });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_list", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("recentId"), wv::optional(wv::text("subPath"))),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string recent_id, std::optional<std::string> sub_path) {
        return framed(caller, [&]() -> CommandResult {
          auto store = bridge->store_for(recent_id);
          if (!store) return wv::reply_failure(envelope(store.error()));
          return with_store(*store, [&](kb::DocumentStore& s) -> CommandResult {
            auto nodes = s.list(sub_path ? std::optional<std::string_view>(*sub_path) : std::nullopt);
            if (!nodes) return store_failure(nodes.error());
            return wv::reply_json(kb::to_json(*nodes));
          });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_list_move_folders", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("recentId"), wv::optional(wv::text("subPath")),
                 wv::optional(wv::text("excludeSubtree"))),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string recent_id, std::optional<std::string> sub_path,
         std::optional<std::string> exclude) {
        return framed(caller, [&]() -> CommandResult {
          auto store = bridge->store_for(recent_id);
          if (!store) return wv::reply_failure(envelope(store.error()));
          return with_store(*store, [&](kb::DocumentStore& s) -> CommandResult {
            auto folders =
                s.list_move_folders(sub_path ? std::optional<std::string_view>(*sub_path) : std::nullopt,
                                    exclude ? std::optional<std::string_view>(*exclude) : std::nullopt);
            if (!folders) return store_failure(folders.error());
            return wv::reply_json(kb::to_json(*folders));
          });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_read_bytes", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("recentId"), wv::text("stableId")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string recent_id, std::string stable_id) {
        return framed(caller, [&]() -> CommandResult {
          auto store = bridge->store_for(recent_id);
          if (!store) return wv::reply_failure(envelope(store.error()));
          return with_store(*store, [&](kb::DocumentStore& s) -> CommandResult {
            auto content = s.read_bytes(stable_id);
            if (!content) return store_failure(content.error());
            // Streamed number array; never a JSON tree of one node per byte.
            return wv::reply_json_text(content->to_json_text());
          });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_set_show_hidden", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("recentId"), wv::boolean("showHidden")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string recent_id, bool show_hidden) {
        return framed(caller, [&]() -> CommandResult {
          auto store = bridge->store_for(recent_id);
          if (!store) return wv::reply_failure(envelope(store.error()));
          const bool now_set = with_store(*store, [&](kb::DocumentStore& s) { return s.set_show_hidden(show_hidden); });
          core::OrderedJson receipt;
          receipt["recentId"] = recent_id;
          receipt["showHidden"] = now_set;
          return wv::reply_json(std::move(receipt));
        });
      })));
  return {};
}

#endif

}  // namespace

core::Status<> register_knowledge_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(add_registry_commands(table));
#if OSTREL_HAVE_DOCUMENT_STORE
  OSTREL_TRY_VOID(add_store_commands(table));
#endif
  return {};
}

}  // namespace ostrel::desktop::knowledge
