/*
 * Builds the AppSpec, command table and thread pool from the options, and supplies the hooks that
 * run once the application is live. `assemble_application` places the managed state that `setup`
 * later looks up, so a value missing there shows only as a start-up failure. Files from the
 * command line, a second launch or an open event all go through `reader_open_ingress::receive`,
 * which is why the inbox is managed during assembly. The last two hooks also bring the main window
 * forward.
 */
#include "apps/desktop/application_assembly.hpp"

#include "apps/desktop/assets/asset_server.hpp"
#include "apps/desktop/assets/desktop_context.hpp"
#include "apps/desktop/command_registry.hpp"
#include "apps/desktop/startup_timings.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/navigation_guard.hpp"
#include "apps/desktop/open_path_inbox.hpp"
#include "apps/desktop/reader_open_ingress.hpp"
#include "apps/desktop/test_commands.hpp"
#include "platform/webview/dispatcher.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// The label is fixed first, so a configuration without a "main" window still yields one, with
// WindowConfig's defaults for the rest. If several entries carry that label, the last one wins.
wv::WindowConfig main_window_config(const ApplicationContext& context) {
  wv::WindowConfig main;
  main.label = std::string(kMainWindow);
  for (const auto& configured : context.config.windows) {
    if (configured.label != kMainWindow) continue;
    // The configured URL is taken as relative to the asset root: "index.html" becomes
    // "/index.html".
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

// The handler shares ownership of the context, so it stays valid for requests served after
// assembly has returned.
wv::AssetHandler asset_handler(std::shared_ptr<const ApplicationContext> context) {
  return [context](const wv::AssetRequest& request) {
    AssetResponse served = serve_asset(*context, request.path);
    return wv::AssetResponse{served.status, std::move(served.headers), std::move(served.body)};
  };
}

// Setup steps run in this order; each later subsystem adds its step in its
// place. A failing step ends start-up.
core::Status<> setup(const wv::AppHandle& app, const std::shared_ptr<wv::Executor>& pool,
                     const std::vector<std::string>& argv) {
  // Timings are optional; each use below checks for null.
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
  // An empty path means the home directory was not resolved. Assembly accepts that, and start-up
  // ends here, before the vault bridge is created from it.
  if (!home_dir || home_dir->path.empty()) return core::fail("cannot resolve the home directory");
  const auto& home = home_dir->path;
  // Step 13: the vault bridge, created once and managed for the program's life.
  auto vaults = knowledge::KnowledgeVaultBridge::create(data_dir->path, home);
  app->state().manage(vaults);
  // No reader yet: the command line's files wait in the inbox for it.
  if (auto paths = pdf_paths_from_args(argv, current_dir_text()); !paths.empty())
    OSTREL_TRY_VOID(reader_open_ingress::receive(app, std::move(paths), std::string(kOriginCold)));
  if (timings) timings->mark("owners_prepared");
  // Step 22: resolve the Home vault in the background; nobody waits for it
  // and its result is discarded (the UI asks again).
  if (pool) {
    (void)pool->post([vaults] {
      // The task holds its own reference to the bridge, so the bridge outlives the lookup.
      // Exceptions are swallowed to keep them from leaving the pool task; without a pool the
      // lookup is skipped.
      try {
        (void)vaults->home_state();
      } catch (...) {
      }
    });
  }
  return {};
}

// `cwd` belongs to the second process, so its relative arguments resolve against that directory
// and not this one's. A failed `receive` is ignored, and main is focused even when no files were
// passed.
void handle_second_launch(const wv::AppHandle& app, std::vector<std::string> argv,
                          std::optional<std::string> cwd) {
  if (auto paths = pdf_paths_from_args(argv, cwd); !paths.empty())
    (void)reader_open_ingress::receive(app, std::move(paths), std::string(kOriginWarm));
  if (app->webview(kMainWindow)) focus_main_window(app);
}

void handle_open_files(const wv::AppHandle& app, std::vector<std::string> uris) {
  auto paths = paths_from_opened_uris(uris);
  // Unlike a second launch, an open event without a usable path leaves the window alone.
  if (paths.empty()) return;
  (void)reader_open_ingress::receive(app, std::move(paths), std::string(kOriginSystem));
  if (app->webview(kMainWindow)) focus_main_window(app);
}

}  // namespace

void focus_main_window(const wv::AppHandle& app) {
  // Focus comes last, after the window has been shown and restored; a failed request does not stop
  // the following ones.
  for (auto request : {wv::WindowRequest::show, wv::WindowRequest::unminimize,
                       wv::WindowRequest::set_focus}) {
    (void)app->window_request(kMainWindow, request);
  }
}

core::Result<Assembly> assemble_application(const AssemblyOptions& options) {
  Assembly assembly;
  assembly.pool = wv::make_thread_pool();
  // A table that cannot be built ends assembly here with its error, before anything is put into
  // the spec.
  assembly.table = OSTREL_TRY(build_command_table({.test_commands = options.test_commands}));

  wv::AppSpec& spec = assembly.spec;
  spec.identifier = "com.ostrel.desktop";
  if (options.timings) spec.state->manage(options.timings);
  spec.state->manage(std::make_shared<AppDataDir>(AppDataDir{options.app_data_dir}));
  spec.state->manage(std::make_shared<HomeDir>(HomeDir{options.home_dir}));
  // Read once and shared as const: the window configuration and the asset handler use the same
  // context.
  std::shared_ptr<const ApplicationContext> context =
      std::make_shared<ApplicationContext>(configured_context());
  spec.windows.push_back(main_window_config(*context));
  spec.assets = asset_handler(context);
  spec.allow_navigation = allow_navigation;
  // Must be managed before setup runs, because setup passes the command line's files to the
  // ingress, where they wait for a reader.
  spec.state->manage(std::make_shared<OpenPathInbox>());
  if (options.test_commands) {
    spec.state->manage(std::make_shared<OpenPathInboxProbe>(
        OpenPathInboxProbe{options.app_data_dir / kOpenPathInboxProbeFile}));
  }
  spec.single_instance = true;
  spec.second_launch = handle_second_launch;
  spec.open_files = handle_open_files;
  // Pool and arguments are captured by value, since setup runs after this function has returned
  // and `options` may be gone.
  spec.setup = [pool = assembly.pool, argv = options.argv](const wv::AppHandle& app) {
    return setup(app, pool, argv);
  };
  spec.invoke = wv::Dispatcher(assembly.table, assembly.pool).handler();
  return assembly;
}

}  // namespace ostrel::desktop
