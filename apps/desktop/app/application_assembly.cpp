#include "apps/desktop/app/application_assembly.hpp"

#include "apps/desktop/accounts/account_install.hpp"
#include "apps/desktop/app/agent_wiring.hpp"
#include "apps/desktop/app/extension_wiring.hpp"
#include "apps/desktop/app/feeds_wiring.hpp"
#include "apps/desktop/app/reader_wiring.hpp"
#include "apps/desktop/app/tasks_wiring.hpp"
#include "apps/desktop/datasets/datasets_install.hpp"
#include "apps/desktop/extension/remote_activation.hpp"
#include "apps/desktop/knowledge/knowledge_install.hpp"
#include "apps/desktop/knowledge/media_install.hpp"
#include "apps/desktop/output/output_install.hpp"
#include "apps/desktop/reader/zip_install.hpp"
#include "apps/desktop/shell/shell_install.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "apps/desktop/shell/test_commands.hpp"
#include "platform/webview/dispatcher.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// The areas in install order. The shell's start-up step comes first: it
// checks the main window and the data and home directories that the steps
// after it rely on (the reader store's opening ahead, before it, adds no
// step). The agent step only starts the host's launch, which
// finishes beside the first frame or the first commands; the agent bridge finds the
// extension runtime bridge at each host request.
// One area a line, in order (clang-format would pack them).
// clang-format off
constexpr Install kInstalls[] = {
    install_reader_store_ahead,  // its opening runs beside the rest of start-up
    install_shell,
    extension::install_remote_distribution,  // resolves before the reader store opens
    knowledge::install_knowledge,
    knowledge::install_media,
    install_reader,
    install_zip,
    output::install_output,
    agent::install_agent,
    tasks::install_tasks,
    datasets::install_datasets,  // before the extension runtime: it pushes activations in
    feeds::install_feeds,        // likewise
    extension::install_extension,
    install_test_commands,
    accounts::install_accounts,
    install_application_context,  // last: built while the work ahead runs
};
// clang-format on

core::Status<> start(const wv::AppHandle& app, const std::vector<StartStep>& steps) {
  for (const auto& step : steps) OSTREL_TRY_VOID(step(app));
  if (auto timings = app->state().try_get<StartupTimings>()) timings->mark("owners_prepared");
  return {};
}

}  // namespace

core::Result<Assembly> assemble_application(const AssemblyOptions& options) {
  Assembly assembly;
  assembly.pool = wv::make_thread_pool();
  auto table = std::make_shared<wv::CommandTable>();
  Installation installation{options, assembly.spec, *table, assembly.pool, {}};
  for (Install install : kInstalls) OSTREL_TRY_VOID(install(installation));
  assembly.table = std::move(table);
  assembly.spec.setup = [steps = std::move(installation.start)](const wv::AppHandle& app) {
    return start(app, steps);
  };
  assembly.spec.invoke = wv::Dispatcher(assembly.table, assembly.pool).handler();
  return assembly;
}

}  // namespace ostrel::desktop
