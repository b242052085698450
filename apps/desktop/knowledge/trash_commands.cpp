#include "apps/desktop/knowledge/trash_commands.hpp"

#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
using wv::CommandMode;

core::Status<> register_trash_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(
      wv::command("knowledge_vault_list_trash", CommandMode::async,
                  wv::params(wv::plain_window(), vaults_param(), wv::text("recentId")),
                  [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id) {
                    return framed_with(
                        caller,
                        [&] {
                          return vaults->with_store(
                              recent_id, [](kb::DocumentStore& s) { return s.list_trash(); });
                        },
                        [](const std::vector<kb::TrashEntry>& rows) {
                          return wv::reply_json(kb::to_json(rows));
                        });
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_read_trash", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"), wv::text("trashId")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id,
         std::string trash_id) {
        // Streamed number array; never a JSON tree of one node per byte.
        return framed_with(
            caller,
            [&] {
              return vaults->with_store(
                  recent_id, [&](kb::DocumentStore& s) { return s.read_trash(trash_id); });
            },
            [](const kb::TrashPreviewContent& preview) {
              return wv::reply_json_text(preview.to_json_text());
            });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_restore", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"), wv::text("trashId")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id,
         std::string trash_id) {
        return framed_json(caller, [&] {
          return vaults->with_store(recent_id,
                                    [&](kb::DocumentStore& s) { return s.restore(trash_id); });
        });
      })));
  OSTREL_TRY_VOID(
      table.add(wv::command("knowledge_vault_purge", CommandMode::async,
                            wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"),
                                       wv::text("trashId"), wv::boolean("force")),
                            [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id,
                               std::string trash_id, bool force) {
                              return framed_json(caller, [&] {
                                return vaults->with_store(recent_id, [&](kb::DocumentStore& s) {
                                  return s.purge(trash_id, force);
                                });
                              });
                            })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_reconcile", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id) {
        return framed_json(caller, [&] {
          return vaults->with_store(recent_id, [](kb::DocumentStore& s) { return s.reconcile(); });
        });
      })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
