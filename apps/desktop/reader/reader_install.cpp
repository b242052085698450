/*
 * Connects the reader to the application's start-up and system hooks. Command-line arguments, a
 * second launch's arguments and URIs opened by the system are each reduced to paths and handed to
 * reader_open_ingress::receive, with an origin telling which route they took. install_reader puts
 * the inbox into the shared state and only registers the hooks and the start step; they run later.
 */
#include "apps/desktop/reader/reader_install.hpp"

#include "apps/desktop/reader/open_path_inbox.hpp"
#include "apps/desktop/reader/open_path_inbox_probe.hpp"
#include "apps/desktop/reader/reader_open_ingress.hpp"
#include "apps/desktop/shell/main_window.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// A hook has no one to answer: a request the reader refuses stays queued in
// the inbox, so a failure here loses nothing.
void handle_second_launch(const wv::AppHandle& app, std::vector<std::string> argv,
                          std::optional<std::string> cwd) {
  if (auto paths = pdf_paths_from_args(argv, cwd); !paths.empty())
    (void)reader_open_ingress::receive(app, std::move(paths), std::string(kOriginWarm));
  // A second launch brings the window forward even when it names no PDF, while handle_open_files
  // returns early without paths. The lookup skips focusing while no main window exists.
  if (app->webview(kMainWindow)) focus_main_window(app);
}

void handle_open_files(const wv::AppHandle& app, std::vector<std::string> uris) {
  auto paths = paths_from_opened_uris(uris);
  if (paths.empty()) return;
  (void)reader_open_ingress::receive(app, std::move(paths), std::string(kOriginSystem));
  if (app->webview(kMainWindow)) focus_main_window(app);
}

}  // namespace

core::Status<> install_reader(Installation& installation) {
  const AssemblyOptions& options = installation.options;
  wv::AppSpec& spec = installation.spec;
  spec.state->manage(std::make_shared<OpenPathInbox>());
  if (options.test_commands) {
    spec.state->manage(std::make_shared<OpenPathInboxProbe>(
        OpenPathInboxProbe{options.app_data_dir / kOpenPathInboxProbeFile}));
  }
  spec.second_launch = handle_second_launch;
  spec.open_files = handle_open_files;
  // argv is copied into the step because the step outlives this call. Unlike the two hooks, it
  // returns a failed receive to its caller.
  installation.start.push_back([argv = options.argv](const wv::AppHandle& app) -> core::Status<> {
    if (auto paths = pdf_paths_from_args(argv, current_dir_text()); !paths.empty())
      OSTREL_TRY_VOID(
          reader_open_ingress::receive(app, std::move(paths), std::string(kOriginCold)));
    return {};
  });
  return {};
}

}  // namespace ostrel::desktop
