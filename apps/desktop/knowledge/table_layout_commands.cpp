#include "apps/desktop/knowledge/table_layout_commands.hpp"

#include <optional>
#include <string>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/editors/table_layout.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
namespace tl = ostrel::kb::table_layout;
using wv::CommandMode;

core::Status<> register_table_layout_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_read_table_layout", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"), wv::text("stableId")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id,
         std::string stable_id) {
        return framed_with(
            caller,
            [&] {
              return vaults->with_store(recent_id, [&](kb::DocumentStore& s) {
                return tl::read_table_layout(s, stable_id);
              });
            },
            [](const std::optional<tl::TableLayoutSnapshot>& snapshot) {
              return snapshot ? wv::reply_json(snapshot->to_json()) : wv::reply_null();
            });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_write_table_layout", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"), wv::text("stableId"),
                 wv::record<tl::TableLayoutSnapshot>("snapshot", tl::decode)),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id, std::string stable_id,
         tl::TableLayoutSnapshot snapshot) {
        return framed_json(caller, [&] {
          return vaults->with_store(recent_id, [&](kb::DocumentStore& s) {
            return tl::write_table_layout(s, stable_id, snapshot);
          });
        });
      })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
