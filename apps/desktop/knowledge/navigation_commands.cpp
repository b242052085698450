#include "apps/desktop/knowledge/navigation_commands.hpp"

#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
using wv::CommandMode;

core::Status<> register_navigation_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_read_navigation_order", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id) {
        return framed_json(caller, [&] {
          return vaults->with_store(recent_id,
                                    [](kb::DocumentStore& s) { return s.read_navigation_order(); });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_write_navigation_order", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"), wv::text("folder"),
                 wv::text_list("children"), wv::text("expectedRevision")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id, std::string folder,
         std::vector<std::string> children, std::string expected) {
        return framed_json(caller, [&] {
          return vaults->with_store(recent_id, [&](kb::DocumentStore& s) {
            return s.write_navigation_order(folder, children, expected);
          });
        });
      })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
