#include "apps/desktop/knowledge/knowledge_install.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "apps/desktop/knowledge/document_commands.hpp"
#include "apps/desktop/knowledge/draft_commands.hpp"
#include "apps/desktop/knowledge/editor_catalog_commands.hpp"
#include "apps/desktop/knowledge/file_editor_commands.hpp"
#include "apps/desktop/knowledge/knowledge_commands.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/knowledge/move_commands.hpp"
#include "apps/desktop/knowledge/navigation_commands.hpp"
#include "apps/desktop/knowledge/property_commands.hpp"
#include "apps/desktop/knowledge/table_layout_commands.hpp"
#include "apps/desktop/knowledge/trash_commands.hpp"
#include "apps/desktop/knowledge/version_commands.hpp"
#include "apps/desktop/knowledge/watch_commands.hpp"
#include "apps/desktop/shell/startup_report.hpp"

namespace ostrel::desktop::knowledge {
namespace {

// Crash tests stop the program at one durable point of a file-editor
// commit (OSTREL_TEST_FILE_EDITOR_HALT names it), as a power cut would.
std::atomic<int> g_halt_step{-1};
void halt_at(CommitStep step) {
  if (static_cast<int>(step) == g_halt_step.load()) ::kill(::getpid(), SIGKILL);
}
void arm_commit_halt(const AssemblyOptions& options) {
  const char* named = options.test_commands ? std::getenv("OSTREL_TEST_FILE_EDITOR_HALT") : nullptr;
  if (!named) return;
  for (int i = 0; i <= static_cast<int>(CommitStep::settled); ++i) {
    if (commit_step_name(static_cast<CommitStep>(i)) == named) {
      g_halt_step = i;
      set_commit_step_hook(halt_at);
    }
  }
}

}  // namespace

core::Status<> install_knowledge(Installation& installation) {
  arm_commit_halt(installation.options);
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
  OSTREL_TRY_VOID(register_file_editor_commands(installation.commands));
  // The registry opens at once on the pool, beside the rest of start-up:
  // the UI's first ask is for the list of vaults, which then only reads
  // it. With the data folder already held (a headless run) and a home
  // the shell's step will accept, it starts here, before the other areas
  // install; otherwise with this area's step, once the program knows it
  // is the one that sets up.
  const auto& options = installation.options;
  std::shared_ptr<KnowledgeVaultBridge> ahead;
  const auto open_registry = [pool =
                                  installation.pool](std::shared_ptr<KnowledgeVaultBridge> vaults) {
    if (pool) (void)pool->post([vaults] { (void)vaults->list_recent(); });
  };
  if (options.data_dir_held && !options.home_dir.empty()) {
    ahead = KnowledgeVaultBridge::create(options.app_data_dir, options.home_dir);
    open_registry(ahead);
  }
  installation.start.push_back([data_dir = options.app_data_dir, home = options.home_dir,
                                pool = installation.pool, report = options.report, ahead,
                                open_registry](
                                   const webview::AppHandle& app) mutable -> core::Status<> {
    // The step lets go of its own hold: the state owns the vaults from here.
    const bool opened = ahead != nullptr;
    auto vaults =
        opened ? std::exchange(ahead, nullptr) : KnowledgeVaultBridge::create(data_dir, home);
    app->state().manage(vaults);
    // The reader, the agent and document tasks reach the vaults under
    // their port.
    app->state().manage(std::static_pointer_cast<VaultDocuments>(vaults));
    if (!opened) open_registry(vaults);
    // The Home vault resolves in the background (with start-up's deferred
    // work, after the first answer) so the UI's first ask for it finds it
    // ready; nobody waits for this run, and the UI asks again for the
    // answer, so its result goes only to the start-up report. A Home
    // vault already registered is then opened, which on a large vault
    // is most of its first command's wait.
    if (pool) {
      app->deferred_start()->defer([pool, vaults, report] {
        (void)pool->post([vaults, report] {
          std::string failure;
          std::optional<std::string> registered;
          try {
            auto state = vaults->home_state();
            if (!state) {
              failure = state.error().code_text();
            } else if (const auto* entry = std::get_if<kb::registry::VaultEntry>(&state->value)) {
              registered = entry->recent_id;
            }
          } catch (...) {
            failure = "internal";
          }
          if (!failure.empty() && report) report->could_not_start(kHomeVaultPart, failure);
          if (registered) vaults->open_ahead(*registered);
        });
      });
    }
    return {};
  });
  return {};
}

}  // namespace ostrel::desktop::knowledge
