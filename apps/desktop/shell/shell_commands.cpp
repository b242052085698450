/*
 * Connects the commands the UI calls to the shell's modules and turns their results into replies.
 * register_shell_commands binds each command name to a parameter list and a handler, and a handler
 * answers with JSON, null or a failure text. The quick-command handlers first resolve the
 * configuration path, and the icon handlers derive their store directory from it. The handlers for
 * the start-up frame and the window session answer the main window alone.
 */
#include "apps/desktop/shell/shell_commands.hpp"

#include "apps/desktop/shell/external_links.hpp"
#include "apps/desktop/shell/installation.hpp"
#include "apps/desktop/shell/main_window.hpp"
#include "apps/desktop/shell/quick_command_configuration.hpp"
#include "apps/desktop/shell/quick_command_icons.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "apps/desktop/shell/window_session.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;
namespace qcc = quick_command_configuration;
namespace qci = quick_command_icons;

// A null app and a missing AppDataDir both become nullopt, which config_path answers with its
// directory-unavailable text, so callers have one failure to pass on.
core::Result<std::filesystem::path> configuration_path(const wv::AppHandle& app) {
  auto dir = app ? app->state().try_get<AppDataDir>() : nullptr;
  return qcc::config_path(dir ? std::optional(dir->path) : std::nullopt);
}

wv::CommandResult frame_ready(const wv::WebviewInfo& caller,
                              const std::shared_ptr<StartupTimings>& timings) {
  if (caller.label != kMainWindow) return wv::reply_failure("scope_denied");
  // The mark has to come before persist or the file would lack it. A repeated call keeps the first
  // time, since mark ignores a stage it already has, and only writes the file again.
  timings->mark("first_current_shell_frame");
  timings->persist();
  return wv::reply_null();
}

// The window is not checked here; its label travels with the url so that open_external_url can
// take it into account.
wv::CommandResult open_link(const wv::WebviewInfo& caller, const wv::AppHandle& app,
                            std::string url) {
  auto opened = open_external_url(caller.label, url, app->opener());
  if (!opened) return wv::reply_failure(opened.error());
  return wv::reply_null();
}

wv::CommandResult configuration_read(const wv::AppHandle& app) {
  auto path = configuration_path(app);
  if (!path) return wv::reply_failure(path.error());
  auto doc = qcc::read(*path);
  if (!doc) return wv::reply_failure(doc.error());
  // The document is a core::Json and the reply an OrderedJson, so it is converted through its
  // text, which keeps the member order of the dump.
  return wv::reply_json(core::OrderedJson::parse(doc->dump()));
}

// The expected revision is the one the caller last read. The reply carries the new revision, which
// the caller must send with its next write, or that write is refused as stale.
wv::CommandResult configuration_write(const wv::AppHandle& app, core::Json value,
                                      std::string expected) {
  auto path = configuration_path(app);
  if (!path) return wv::reply_failure(path.error());
  auto revision = qcc::write(*path, value, expected);
  if (!revision) return wv::reply_failure(revision.error());
  return wv::reply_json(*revision);
}

wv::CommandResult icon_pick(const wv::AppHandle& app) {
  auto path = configuration_path(app);
  if (!path) return wv::reply_failure(path.error());
  // The store is prepared before the dialog opens, so an unusable directory is reported before the
  // user has chosen anything. A cancelled pick still leaves the directory created.
  auto dir = qci::root(*path);
  if (!dir) return wv::reply_failure(dir.error());
  wv::FileDialogOptions options;
  options.title = std::string(qci::kPickTitle);
  // The filter only narrows what the dialog offers; store_picked checks the extension and the
  // content itself.
  options.filters.push_back({std::string(qci::kPickFilterName), {"png", "jpg", "jpeg", "webp"}});
  auto choice = app->dialogs().open_file(options);
  if (!choice) return wv::reply_failure(std::string(qci::text::kPickFailed));
  std::optional<std::filesystem::path> picked;
  // The result has two layers: a failed dialog was answered above, and an empty optional here
  // means the user cancelled. A choice must hold exactly one path, so an empty or multiple
  // selection is refused.
  if (*choice) {
    if ((*choice)->size() != 1) return wv::reply_failure(std::string(qci::text::kUnreadable));
    picked = std::filesystem::path((**choice)[0]);
  }
  auto stored = qci::store_picked(*dir, picked);
  if (!stored) return wv::reply_failure(stored.error());
  // Cancelling is not a failure, so the UI gets null where it would otherwise get an icon.
  if (!*stored) return wv::reply_null();
  return wv::reply_json((*stored)->to_json());
}

// root creates the directory here as well, so on a fresh profile a well-formed reference fails as
// unreadable because the icon is absent, not because the store is.
wv::CommandResult icon_read(const wv::AppHandle& app, std::string reference) {
  auto path = configuration_path(app);
  if (!path) return wv::reply_failure(path.error());
  auto dir = qci::root(*path);
  if (!dir) return wv::reply_failure(dir.error());
  auto icon = qci::read_reference(*dir, reference);
  if (!icon) return wv::reply_failure(icon.error());
  return wv::reply_json(icon->to_json());
}

// The window's session is the main window's own.
wv::CommandResult session_read(const wv::WebviewInfo& caller, const wv::AppHandle& app) {
  if (caller.label != kMainWindow) return wv::reply_failure("scope_denied");
  auto dir = app ? app->state().try_get<AppDataDir>() : nullptr;
  // Without a data directory a read answers null, as if there were nothing to restore, whereas
  // session_write fails in the same state so that the UI learns its session was not kept.
  if (!dir) return wv::reply_null();
  return wv::reply_json(core::OrderedJson::parse(window_session::read(dir->path).dump()));
}

wv::CommandResult session_write(const wv::WebviewInfo& caller, const wv::AppHandle& app,
                                core::Json session) {
  if (caller.label != kMainWindow) return wv::reply_failure("scope_denied");
  auto dir = app ? app->state().try_get<AppDataDir>() : nullptr;
  if (!dir) return wv::reply_failure(std::string(window_session::text::kWriteFailed));
  auto written = window_session::write(dir->path, session);
  if (!written) return wv::reply_failure(written.error());
  return wv::reply_null();
}

}  // namespace

// Stops at the first command the table refuses and returns that failure; the commands added before
// it are not taken out again here.
core::Status<> register_shell_commands(wv::CommandTable& table) {
  using wv::command;
  using wv::CommandMode;
  using wv::params;
  // The timings come from managed state, which install_shell fills only when the options carry a
  // timings object.
  OSTREL_TRY_VOID(table.add(
      command("desktop_startup_frame_ready", CommandMode::sync,
              params(wv::window(), wv::state<StartupTimings>("StartupTimings")), frame_ready)));
  OSTREL_TRY_VOID(table.add(command("open_external_url", CommandMode::sync,
                                    params(wv::window(), wv::app(), wv::text("url")), open_link)));
  OSTREL_TRY_VOID(table.add(command("quick_command_configuration_read", CommandMode::async,
                                    params(wv::app()), configuration_read)));
  // The entries of params follow the handler's arguments in order: app, value, expected revision.
  // Changing one side means changing the other.
  OSTREL_TRY_VOID(
      table.add(command("quick_command_configuration_write", CommandMode::async,
                        params(wv::app(), wv::any_json("value"), wv::text("expectedRevision")),
                        configuration_write)));
  OSTREL_TRY_VOID(table.add(
      command("quick_command_icon_pick", CommandMode::async, params(wv::app()), icon_pick)));
  OSTREL_TRY_VOID(table.add(command("quick_command_icon_read", CommandMode::async,
                                    params(wv::app(), wv::text("reference")), icon_read)));
  OSTREL_TRY_VOID(table.add(command("desktop_window_session_read", CommandMode::async,
                                    params(wv::window(), wv::app()), session_read)));
  OSTREL_TRY_VOID(
      table.add(command("desktop_window_session_write", CommandMode::async,
                        params(wv::window(), wv::app(), wv::any_json("session")), session_write)));
  return {};
}

}  // namespace ostrel::desktop
