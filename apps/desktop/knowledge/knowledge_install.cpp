#include "apps/desktop/knowledge/knowledge_install.hpp"

#include "apps/desktop/knowledge/document_commands.hpp"
#include "apps/desktop/knowledge/draft_commands.hpp"
#include "apps/desktop/knowledge/editor_catalog_commands.hpp"
#include "apps/desktop/knowledge/knowledge_commands.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/knowledge/move_commands.hpp"
#include "apps/desktop/knowledge/navigation_commands.hpp"
#include "apps/desktop/knowledge/property_commands.hpp"
#include "apps/desktop/knowledge/table_layout_commands.hpp"
#include "apps/desktop/knowledge/trash_commands.hpp"
#include "apps/desktop/knowledge/version_commands.hpp"
#include "apps/desktop/knowledge/watch_commands.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> install_knowledge(Installation& installation) {
  OSTREL_TRY_VOID(register_knowledge_commands(installation.commands));
  OSTREL_TRY_VOID(register_document_commands(installation.commands));
  OSTREL_TRY_VOID(register_trash_commands(installation.commands));
  OSTREL_TRY_VOID(register_navigation_commands(installation.commands));
  OSTREL_TRY_VOID(register_version_commands(installation.commands));
  OSTREL_TRY_VOID(register_draft_commands(installation.commands));
  OSTREL_TRY_VOID(register_property_commands(installation.commands));
  OSTREL_TRY_VOID(register_watch_commands(installation.commands));
  OSTREL_TRY_VOID(register_move_commands(installation.commands));
  OSTREL_TRY_VOID(register_table_layout_commands(installation.commands));
  OSTREL_TRY_VOID(register_editor_catalog_commands(installation.commands));
  installation.start.push_back(
      [data_dir = installation.options.app_data_dir, home = installation.options.home_dir,
       pool = installation.pool](const webview::AppHandle& app) -> core::Status<> {
        auto vaults = KnowledgeVaultBridge::create(data_dir, home);
        app->state().manage(vaults);
        // The Home vault resolves in the background so the UI's first ask finds
        // it ready; nobody waits for this run, and the UI asks again for the
        // answer, so its result and any fault are dropped.
        if (pool) {
          (void)pool->post([vaults] {
            try {
              (void)vaults->home_state();
            } catch (...) {
            }
          });
        }
        return {};
      });
  return {};
}

}  // namespace ostrel::desktop::knowledge
