#include "apps/desktop/application_assembly.hpp"

#include "apps/desktop/assets/asset_server.hpp"
#include "apps/desktop/assets/desktop_context.hpp"
#include "apps/desktop/command_registry.hpp"
#include "apps/desktop/startup_timings.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/navigation_guard.hpp"
#include "platform/webview/dispatcher.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

wv::WindowConfig main_window_config(const ApplicationContext& context) {
  wv::WindowConfig main;
  main.label = std::string(kMainWindow);
  for (const auto& configured : context.config.windows) {
    if (configured.label != kMainWindow) continue;
    main.entry = "/" + configured.url;
    main.title = configured.title;
    main.width = static_cast<int>(configured.width);
    main.height = static_cast<int>(configured.height);
    main.center = configured.center;
    main.file_drops = configured.file_drop_enabled;
    main.visible = configured.visible;
  }
  return main;
}

wv::AssetHandler asset_handler(std::shared_ptr<const ApplicationContext> context) {
  return [context](const wv::AssetRequest& request) {
    AssetResponse served = serve_asset(*context, request.path);
    return wv::AssetResponse{served.status, std::move(served.headers), std::move(served.body)};
  };
}

// Setup steps run in this order; each later subsystem adds its step in its
// place. A failing step ends start-up.
core::Status<> setup(const wv::AppHandle& app, const std::shared_ptr<wv::Executor>& pool) {
  auto timings = app->state().try_get<StartupTimings>();
  if (timings) timings->mark("setup_enter");
  auto main = app->webview(kMainWindow);
  if (!main || main->kind != wv::WebviewKind::webview_window) {
    return core::fail("main window unavailable");
  }
  // Window restoration: GTK restores no window state, nothing to disable.
  auto data_dir = app->state().try_get<AppDataDir>();
  if (!data_dir) return core::fail("application-data directory unavailable");
  if (timings) timings->attach(data_dir->path);
  // Step 12: the home directory.
  auto home_dir = app->state().try_get<HomeDir>();
  if (!home_dir || home_dir->path.empty()) return core::fail("cannot resolve the home directory");
  const auto& home = home_dir->path;
  // Step 13: the vault bridge, created once and managed for the program's life.
  auto vaults = knowledge::KnowledgeVaultBridge::create(data_dir->path, home);
  app->state().manage(vaults);
  if (timings) timings->mark("owners_prepared");
  // Step 22: resolve the Home vault in the background; nobody waits for it
  // and its result is discarded (the UI asks again).
  if (pool) {
    (void)pool->post([vaults] {
      try {
        (void)vaults->home_state();
      } catch (...) {
      }
    });
  }
  return {};
}

void handle_second_launch(const wv::AppHandle& app, std::vector<std::string>,
                          std::optional<std::string>) {
  if (app->webview(kMainWindow)) focus_main_window(app);
}

}  // namespace

void focus_main_window(const wv::AppHandle& app) {
  for (auto request : {wv::WindowRequest::show, wv::WindowRequest::unminimize,
                       wv::WindowRequest::set_focus}) {
    (void)app->window_request(kMainWindow, request);
  }
}

core::Result<Assembly> assemble_application(const AssemblyOptions& options) {
  Assembly assembly;
  assembly.pool = wv::make_thread_pool();
  assembly.table = OSTREL_TRY(build_command_table({.test_commands = options.test_commands}));

  wv::AppSpec& spec = assembly.spec;
  spec.identifier = "com.ostrel.desktop";
  if (options.timings) spec.state->manage(options.timings);
  spec.state->manage(std::make_shared<AppDataDir>(AppDataDir{options.app_data_dir}));
  spec.state->manage(std::make_shared<HomeDir>(HomeDir{options.home_dir}));
  std::shared_ptr<const ApplicationContext> context =
      std::make_shared<ApplicationContext>(configured_context());
  spec.windows.push_back(main_window_config(*context));
  spec.assets = asset_handler(context);
  spec.allow_navigation = allow_navigation;
  spec.single_instance = true;
  spec.second_launch = handle_second_launch;
  spec.setup = [pool = assembly.pool](const wv::AppHandle& app) { return setup(app, pool); };
  spec.invoke = wv::Dispatcher(assembly.table, assembly.pool).handler();
  return assembly;
}

}  // namespace ostrel::desktop
