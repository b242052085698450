/*
 * Registers the commands of one vault's trash on the webview's command table. Each command runs a
 * small lambda on the vault's document store, and its arguments are bound by position from the
 * argument specs that follow. The two reading commands supply their own reply encoder, while the
 * three that change or reconcile the store use the plain form of the helper.
 */
#include "apps/desktop/knowledge/trash_commands.hpp"

#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;

core::Status<> register_trash_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_list_trash", [](kb::DocumentStore& s) { return s.list_trash(); },
      [](const std::vector<kb::TrashEntry>& rows) { return wv::reply_json(kb::to_json(rows)); })));
  // Streamed number array; never a JSON tree of one node per byte.
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_read_trash",
      [](kb::DocumentStore& s, const std::string& trash_id) { return s.read_trash(trash_id); },
      [](const kb::TrashPreviewContent& preview) {
        // The preview writes its own JSON text, so the reply passes that text through.
        return wv::reply_json_text(preview.to_json_text());
      },
      wv::text("trashId"))));
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_vault_restore",
      [](kb::DocumentStore& s, const std::string& trash_id) { return s.restore(trash_id); },
      wv::text("trashId"))));
  // The argument specs must keep the lambda's parameter order: trashId first, then force.
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_vault_purge",
      [](kb::DocumentStore& s, const std::string& trash_id, bool force) {
        return s.purge(trash_id, force);
      },
      wv::text("trashId"), wv::boolean("force"))));
  OSTREL_TRY_VOID(table.add(store_command("knowledge_vault_reconcile",
                                          [](kb::DocumentStore& s) { return s.reconcile(); })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
