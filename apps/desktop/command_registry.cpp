/*
 * Builds the command table by letting each module add its rows to one mutable table, the test rows
 * only when the options ask for them. The first registration that fails ends the build with its
 * error.
 */
#include "apps/desktop/command_registry.hpp"

#include "apps/desktop/shell_commands.hpp"
#include "apps/desktop/knowledge/knowledge_commands.hpp"
#include "apps/desktop/test_commands.hpp"

namespace ostrel::desktop {

core::Result<std::shared_ptr<const webview::CommandTable>> build_command_table(
    const CommandRegistryOptions& options) {
  auto table = std::make_shared<webview::CommandTable>();
  // Subsystem command modules register here, one call each, in subsystem
  // order: OSTREL_TRY_VOID(register_<area>_commands(*table));
  OSTREL_TRY_VOID(register_shell_commands(*table));
  OSTREL_TRY_VOID(knowledge::register_knowledge_commands(*table));
  if (options.test_commands) OSTREL_TRY_VOID(register_test_commands(*table));
  // The pointer becomes one to const, so callers cannot add rows through it.
  return std::shared_ptr<const webview::CommandTable>(std::move(table));
}

}  // namespace ostrel::desktop
