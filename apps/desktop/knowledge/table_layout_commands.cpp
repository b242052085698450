/*
 * Registers the read and write commands for table layouts, both running on the vault's document
 * store. The snapshot's own to_json and the decode function translate between the webview's JSON
 * and the stored type.
 */
#include "apps/desktop/knowledge/table_layout_commands.hpp"

#include <optional>
#include <string>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/editors/table_layout.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
namespace tl = ostrel::kb::table_layout;

core::Status<> register_table_layout_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_read_table_layout",
      [](kb::DocumentStore& s, const std::string& stable_id) {
        return tl::read_table_layout(s, stable_id);
      },
      [](const std::optional<tl::TableLayoutSnapshot>& snapshot) {
        // An empty optional is a successful answer, sent as null, so the webview can tell a
        // document without layouts from a failed read.
        return snapshot ? wv::reply_json(snapshot->to_json()) : wv::reply_null();
      },
      wv::text("stableId"))));
  // Uses store_command, which takes no reply function, because the write has no snapshot to send
  // back.
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_vault_write_table_layout",
      [](kb::DocumentStore& s, const std::string& stable_id,
         const tl::TableLayoutSnapshot& snapshot) {
        return tl::write_table_layout(s, stable_id, snapshot);
      },
      wv::text("stableId"), wv::record<tl::TableLayoutSnapshot>("snapshot", tl::decode))));
  return {};
}

}  // namespace ostrel::desktop::knowledge
