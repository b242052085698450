/*
 * Registers six commands that let the main window obtain folder access from the agent host, reveal
 * a message's folder and manage the recent list. Every handler checks the caller's label, and its
 * arguments if it has any, before touching the bridge, a dialog or the list. Picked and remembered
 * folders meet in grant_directory, which asks the host first and updates the list only once the
 * host names the same path. Vault grants go straight to the bridge and leave the list alone.
 * Failures travel as short string codes and become replies in answer.
 */
#include "apps/desktop/agent/services/directory_commands.hpp"

#include "apps/desktop/ports/vault_documents.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;

std::unexpected<std::string> failure(const char* code) { return core::fail(std::string(code)); }

// An error keeps its code in the reply. A value that cannot be written as text becomes
// "protocol_error", so the window gets a reply in that case too.
wv::CommandResult answer(const Result<Json>& result) {
  if (!result) return wv::reply_failure(result.error());
  auto text = core::dump_compact(*result);
  if (!text) return wv::reply_failure(std::string("protocol_error"));
  return wv::reply_json_text(std::move(*text));
}

wv::CommandResult unauthorized() { return wv::reply_failure(std::string("unauthorized")); }

auto bridge_param() { return wv::state<Bridge>("Bridge"); }
auto recent_param() { return wv::state<RecentDirectories>("RecentDirectories"); }

}  // namespace

// The limit counts bytes, not characters: 85 three-byte characters (255 bytes) pass, 86 (258
// bytes) do not.
bool conversation_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 256 && core::is_valid_utf8(id);
}

bool grant_mode_ok(std::string_view mode) { return mode == "read" || mode == "readWrite"; }

// Refuses control characters as well as overlong or malformed text. A NUL must not get through,
// because canonical_directory hands the path on as a C string, which would end there.
bool directory_path_ok(std::string_view path) {
  if (path.empty() || path.size() > 4096 || !core::is_valid_utf8(path)) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The cast matters where char is signed: the bytes of multi-byte characters would be negative
    // and count as below 0x20.
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < path.size()) {
      // Valid UTF-8 puts a continuation byte after C2, so one more byte decides. U+0085 (C2 85) is
      // refused, while the no-break space (C2 A0) passes.
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool reveal_id_ok(std::string_view id) {
  // The explicit length 3 is needed because the literal starts with NUL; without it the set would
  // be empty and nothing would be found.
  return !id.empty() && id.size() <= 512 &&
         id.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// Two modes are passed because the access asked for now may be narrower than the one remembered.
// Re-granting a "readWrite" folder at "read" sends "read" to the host but records "readWrite", so
// a later request can use the full mode again.
Result<Json> grant_directory(Bridge& bridge, RecentDirectories& recent,
                             const std::string& conversation_id, const std::string& canonical,
                             const std::string& mode, const std::string& recorded_mode) {
  auto reply = bridge.exchange(
      "requestDirectoryGrant",
      Json{{"conversationId", conversation_id}, {"mode", mode}, {"path", canonical}}, true);
  if (!reply) return reply;
  // A reply without a matching root is still returned to the caller as it came; the folder is just
  // not remembered.
  if (reply->is_object()) {
    auto root = reply->find("canonicalRoot");
    if (root != reply->end() && root->is_string() &&
        root->get_ref<const std::string&>() == canonical)
      recent.record(canonical, recorded_mode);
  }
  return reply;
}

Result<Json> approve_recent_directory(Bridge& bridge, RecentDirectories& recent,
                                      const std::string& conversation_id, const std::string& path,
                                      const std::string& mode) {
  // The entry is a copy, so the list may change during the exchange without affecting this grant.
  auto entry = recent.approved(path);
  if (!entry || !mode_within(mode, entry->mode)) return failure("scope_denied");
  // The stored canonical path goes to the host, not the spelling the window sent, which may run
  // through a symbolic link.
  return grant_directory(bridge, recent, conversation_id, entry->path, mode, entry->mode);
}

// The async commands wait for a dialog or the agent host; the two sync ones work only on the
// recent list.
core::Status<> register_agent_directory_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "select_agent_directory", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), bridge_param(), recent_param(),
                 wv::text("conversationId"), wv::text("mode")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::shared_ptr<Bridge> bridge,
         std::shared_ptr<RecentDirectories> recent, std::string conversation_id,
         std::string mode) -> wv::CommandResult {
        // Checked before the dialog opens, so a refused call shows nothing to the user.
        if (caller.label != "main" || !conversation_id_ok(conversation_id) || !grant_mode_ok(mode))
          return unauthorized();
        wv::FileDialogOptions options;
        options.title = std::string(kPickDirectoryTitle);
        auto choice = app->dialogs().open_folder(options);
        if (!choice) return wv::reply_failure(std::string("host_unavailable"));
        // The outer result tells whether the dialog worked, the inner one whether a folder was
        // chosen. No choice is answered with null rather than an error, so the window can tell it
        // from a failure.
        if (!*choice || (*choice)->empty()) return wv::reply_null();
        const std::string& picked = (*choice)->front();
        if (picked.empty() || picked.front() != '/' || !core::is_valid_utf8(picked))
          return wv::reply_failure(std::string("scope_denied"));
        // The folder as this desktop resolves it is what is granted and
        // remembered, not what the host reports back.
        auto canonical = canonical_directory(picked);
        // Resolving fails when, for example, the folder was removed after it was picked.
        if (!canonical) return wv::reply_failure(std::string("scope_denied"));
        // A fresh pick records just the mode asked for. Picking a listed "readWrite" folder with
        // "read" therefore narrows its entry.
        return answer(grant_directory(*bridge, *recent, conversation_id, *canonical, mode, mode));
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "approve_agent_directory", wv::CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), recent_param(), wv::text("conversationId"),
                 wv::text("path"), wv::text("mode")),
      [](const wv::WebviewInfo& caller, std::shared_ptr<Bridge> bridge,
         std::shared_ptr<RecentDirectories> recent, std::string conversation_id, std::string path,
         std::string mode) -> wv::CommandResult {
        if (caller.label != "main" || !conversation_id_ok(conversation_id) ||
            !grant_mode_ok(mode) || !directory_path_ok(path))
          return unauthorized();
        return answer(approve_recent_directory(*bridge, *recent, conversation_id, path, mode));
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("approve_agent_vault_directory", wv::CommandMode::async,
                  wv::params(wv::plain_window(), bridge_param(),
                             wv::state<VaultDocuments>("KnowledgeVaultBridge"),
                             wv::text("conversationId"), wv::text("rootRef")),
                  [](const wv::WebviewInfo& caller, std::shared_ptr<Bridge> bridge,
                     std::shared_ptr<VaultDocuments> vaults, std::string conversation_id,
                     std::string root_ref) -> wv::CommandResult {
                    if (caller.label != "main" || !conversation_id_ok(conversation_id) ||
                        root_ref.empty() || root_ref.size() > 256)
                      return unauthorized();
                    // The window names a vault by reference and never sends a path; the folder
                    // comes from the vault store.
                    auto root = vaults->vault_root(root_ref);
                    if (!root || !core::is_valid_utf8(root->string()))
                      return wv::reply_failure(std::string("source_unavailable"));
                    // The mode is fixed at "readWrite". Calling the bridge directly instead of
                    // grant_directory keeps vault roots out of the recent list.
                    return answer(bridge->exchange("requestDirectoryGrant",
                                                   Json{{"conversationId", conversation_id},
                                                        {"mode", "readWrite"},
                                                        {"path", root->string()}},
                                                   true));
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "reveal_agent_message_directory", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), bridge_param(), wv::text("conversationId"),
                 wv::text("messageId"), wv::text("locatorRef")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::shared_ptr<Bridge> bridge,
         std::string conversation_id, std::string message_id,
         std::string locator_ref) -> wv::CommandResult {
        if (caller.label != "main" || !reveal_id_ok(conversation_id) || !reveal_id_ok(message_id) ||
            !reveal_id_ok(locator_ref))
          return unauthorized();
        // The host turns the three ids into a path, so the window does not supply the folder to
        // reveal.
        auto reply = bridge->exchange("messageDirectory.resolve",
                                      Json{{"conversationId", conversation_id},
                                           {"locatorRef", locator_ref},
                                           {"messageId", message_id}},
                                      true);
        if (!reply) return wv::reply_failure(reply.error());
        // Points into the reply, which must stay alive and unchanged until the path is copied out
        // below.
        const Json* path = nullptr;
        if (reply->is_object())
          if (auto it = reply->find("path"); it != reply->end() && it->is_string()) path = &*it;
        if (!path) return wv::reply_failure(std::string("source_unavailable"));
        auto canonical = canonical_directory(path->get<std::string>());
        // A path that no longer resolves and a reveal that fails give the same code. The order
        // matters: the resolved path is dereferenced only after the check.
        if (!canonical || !app->opener().reveal_path(*canonical))
          return wv::reply_failure(std::string("source_unavailable"));
        return answer(Json{{"revealed", true}});
      })));
  OSTREL_TRY_VOID(
      table.add(wv::command("list_recent_agent_directories", wv::CommandMode::sync,
                            wv::params(wv::window(), recent_param()),
                            [](const wv::WebviewInfo& caller,
                               std::shared_ptr<RecentDirectories> recent) -> wv::CommandResult {
                              if (caller.label != "main") return unauthorized();
                              return answer(recent->list());
                            })));
  return table.add(
      wv::command("forget_recent_agent_directory", wv::CommandMode::sync,
                  wv::params(wv::window(), recent_param(), wv::text("path")),
                  [](const wv::WebviewInfo& caller, std::shared_ptr<RecentDirectories> recent,
                     std::string path) -> wv::CommandResult {
                    if (caller.label != "main" || !directory_path_ok(path)) return unauthorized();
                    // Forgetting a path that is not listed is no error. The path is compared as
                    // text and not resolved, so a folder that no longer exists can still be
                    // removed.
                    recent->forget(path);
                    // Replying with the remaining list spares the window a second call.
                    return answer(recent->list());
                  }));
}

}  // namespace ostrel::desktop::agent
