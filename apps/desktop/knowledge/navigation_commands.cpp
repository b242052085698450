/*
 * Binds two command names to the document store's navigation-order calls, passing arguments and
 * results through without checks of its own.
 */
#include "apps/desktop/knowledge/navigation_commands.hpp"

#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;

core::Status<> register_navigation_commands(wv::CommandTable& table) {
  // If this add fails, the function returns its error and the write command is never added.
  OSTREL_TRY_VOID(
      table.add(store_command("knowledge_vault_read_navigation_order",
                              [](kb::DocumentStore& s) { return s.read_navigation_order(); })));
  // The argument specs match the lambda's parameters by position, not name: folder, children, then
  // expectedRevision as `expected`. Reorder both together.
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_vault_write_navigation_order",
      [](kb::DocumentStore& s, const std::string& folder, const std::vector<std::string>& children,
         const std::string& expected) {
        return s.write_navigation_order(folder, children, expected);
      },
      wv::text("folder"), wv::text_list("children"), wv::text("expectedRevision"))));
  return {};
}

}  // namespace ostrel::desktop::knowledge
