/*
 * Adds the shell's share to an Installation and supplies the step that later checks the started
 * application. install_shell puts the directories and timings into managed state, and open_shell
 * looks the same types up again, so dropping one of the two directory entries makes start-up fail.
 * install_application_context builds one context, from which it derives the main window and the
 * asset handler.
 */
#include "apps/desktop/shell/shell_install.hpp"

#include "apps/desktop/assets/asset_server.hpp"
#include "apps/desktop/assets/desktop_context.hpp"
#include "apps/desktop/shell/main_window.hpp"
#include "apps/desktop/shell/navigation_guard.hpp"
#include "apps/desktop/shell/shell_commands.hpp"
#include "apps/desktop/shell/startup_timings.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// Windows with other labels are ignored. If none carries the main label, the window keeps its
// label and minimum size and otherwise the defaults of WindowConfig.
wv::WindowConfig main_window_config(const ApplicationContext& context) {
  wv::WindowConfig main;
  main.label = std::string(kMainWindow);
  // Below this the three columns and the document header no longer fit.
  main.min_width = 640;
  main.min_height = 440;
  for (const auto& configured : context.config.windows) {
    if (configured.label != kMainWindow) continue;
    // The configured url becomes an absolute path: "index.html" turns into "/index.html".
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

// The handler captures the shared pointer by value, so the context lives as long as the handler
// and outlasts the installing function.
wv::AssetHandler asset_handler(std::shared_ptr<const ApplicationContext> context) {
  return [context](const wv::AssetRequest& request) {
    AssetResponse served = serve_asset(*context, request.path);
    return wv::AssetResponse{served.status, std::move(served.headers), std::move(served.body)};
  };
}

core::Status<> open_shell(const wv::AppHandle& app) {
  auto timings = app->state().try_get<StartupTimings>();
  if (timings) timings->mark("setup_enter");
  auto main = app->webview(kMainWindow);
  if (!main || main->kind != wv::WebviewKind::webview_window) {
    return core::fail("main window unavailable");
  }
  // Window restoration: GTK restores no window state, nothing to disable.
  auto data_dir = app->state().try_get<AppDataDir>();
  if (!data_dir) return core::fail("application-data directory unavailable");
  // Until this call persist has no directory and writes nothing; marks made earlier wait in memory
  // and go out with the first write after it.
  if (timings) timings->attach(data_dir->path);
  auto home_dir = app->state().try_get<HomeDir>();
  if (!home_dir || home_dir->path.empty()) return core::fail("cannot resolve the home directory");
  return {};
}

}  // namespace

core::Status<> install_shell(Installation& installation) {
  const AssemblyOptions& options = installation.options;
  wv::AppSpec& spec = installation.spec;
  spec.identifier = "com.ostrel.desktop";
  // Timings are optional, which is why open_shell tests for them and yet insists on both
  // directories.
  if (options.timings) spec.state->manage(options.timings);
  spec.state->manage(std::make_shared<AppDataDir>(AppDataDir{options.app_data_dir}));
  spec.state->manage(std::make_shared<HomeDir>(HomeDir{options.home_dir}));
  spec.allow_navigation = allow_navigation;
  spec.single_instance = true;
  OSTREL_TRY_VOID(register_shell_commands(installation.commands));
  // The step is only queued here, because the main window it looks for does not exist until the
  // application starts.
  installation.start.push_back(open_shell);
  return {};
}

core::Status<> install_application_context(Installation& installation) {
  wv::AppSpec& spec = installation.spec;
  std::shared_ptr<const ApplicationContext> context =
      std::make_shared<ApplicationContext>(configured_context());
  spec.windows.push_back(main_window_config(*context));
  spec.assets = asset_handler(context);
  return {};
}

}  // namespace ostrel::desktop
