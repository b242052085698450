#include "apps/desktop/app/reader_wiring.hpp"

#include <optional>

#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/knowledge/move_commands.hpp"
#include "apps/desktop/reader/default_handler.hpp"
#include "apps/desktop/reader/file_actions.hpp"
#include "apps/desktop/reader/open_path_inbox.hpp"
#include "apps/desktop/reader/open_path_inbox_probe.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_commands.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "apps/desktop/reader/reader_open_ingress.hpp"
#include "apps/desktop/shell/main_window.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/work_ahead.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// Tells the main page which files were dropped and where, in the page's
// coordinates; it opens them, or attaches them where that point takes files.
constexpr std::string_view kNativeDropEvent = "reader-native-drop";
// Tells the main page where a drag of files from another program is, so the
// part of the page that would take the drop can show it; "leave" when the
// drag left the window or ended.
constexpr std::string_view kNativeDragEvent = "native-file-drag";

// A hook has no one to answer: a request the reader refuses stays queued in
// the inbox, so a failure here loses nothing.
void handle_second_launch(const wv::AppHandle& app, std::vector<std::string> argv,
                          std::optional<std::string> cwd) {
  if (auto paths = pdf_paths_from_args(argv, cwd); !paths.empty())
    (void)reader_open_ingress::receive(app, std::move(paths), std::string(kOriginWarm));
  if (app->webview(kMainWindow)) focus_main_window(app);
}

void handle_open_files(const wv::AppHandle& app, std::vector<std::string> uris) {
  auto paths = paths_from_opened_uris(uris);
  if (paths.empty()) return;
  (void)reader_open_ingress::receive(app, std::move(paths), std::string(kOriginSystem));
  if (app->webview(kMainWindow)) focus_main_window(app);
}

// Drags over the main window authorize the dropped paths (the page itself
// is never told a dropped file's path by the web view).
void forward_drops(Installation& installation) {
  installation.spec.window_event = [previous = installation.spec.window_event](
                                       const wv::AppHandle& app, const wv::WebviewInfo& webview,
                                       const wv::WindowEvent& event) {
    if (previous) previous(app, webview, event);
    if (event.kind != wv::WindowEvent::Kind::drag_drop || webview.window_label != kMainWindow)
      return;
    auto bridge = app->state().try_get<ReaderBridge>();
    if (!bridge) return;
    bridge->handle_native_drop(event.drop);
    core::OrderedJson payload = core::OrderedJson::object();
    if (event.drop.kind != wv::DragDropEvent::Kind::drop) {
      payload["kind"] = event.drop.kind == wv::DragDropEvent::Kind::leave ? "leave" : "over";
      payload["x"] = event.drop.x;
      payload["y"] = event.drop.y;
      (void)app->emit_to(kMainWindow, kNativeDragEvent, payload);
      return;
    }
    if (event.drop.paths.empty()) return;
    payload["paths"] = event.drop.paths;
    payload["x"] = event.drop.x;
    payload["y"] = event.drop.y;
    (void)app->emit_to(kMainWindow, kNativeDropEvent, payload);
  };
}

// A main page that reloads or navigates away loses the ids of its viewer
// sessions; they are released so they never use up the session limit.
void release_on_page_load(Installation& installation) {
  installation.spec.page_loaded.push_back(
      [](const wv::AppHandle& app, const wv::WebviewInfo& webview) {
        if (webview.label != kMainWindow) return;
        if (auto bridge = app->state().try_get<ReaderBridge>()) bridge->release_viewer_sessions();
      });
}

// The cross-vault move runner re-points a moved note's annotations through
// the store's own move consumer.
std::shared_ptr<knowledge::MoveReaderConsumer> move_reader_consumer(
    const std::shared_ptr<reader::KnowledgeReaderStore>& store) {
  auto consumer = std::make_shared<knowledge::MoveReaderConsumer>();
  consumer->check = [store](std::string_view operation, std::string_view previous,
                            std::string_view next) -> core::Status<std::string> {
    return store->check_vault_move(operation, previous, next);
  };
  consumer->apply = [store](std::string_view operation, std::string_view previous,
                            std::string_view next) -> core::Status<std::string> {
    return store->apply_vault_move(operation, previous, next);
  };
  return consumer;
}

using OpenedStore = reader::ReaderResult<std::shared_ptr<reader::KnowledgeReaderStore>>;

// The reader's database opening on the pool, beside the assembly and the
// setup steps before the reader's (its schema checks are most of a
// start's work before the first command); the reader's step takes it, so
// the store has no owner but the reader's from then on.
class ReaderStoreAhead : public wv::WorkAhead<OpenedStore> {
 public:
  ReaderStoreAhead(const std::filesystem::path& app_data_dir, wv::Executor& pool)
      : WorkAhead(pool, [app_data_dir] {
          return reader::KnowledgeReaderStore::open(app_data_dir, reader_store_neighbours());
        }) {}
};

core::Status<> start_reader(const wv::AppHandle& app, const std::filesystem::path& app_data_dir,
                            const std::vector<std::string>& argv) {
  auto ahead = app->state().try_get<ReaderStoreAhead>();
  auto taken = ahead ? ahead->take() : std::nullopt;
  auto store = taken ? std::move(*taken)
                     : reader::KnowledgeReaderStore::open(app_data_dir, reader_store_neighbours());
  if (!store) return core::fail("reader store: " + store.error().code);
  if (auto timings = app->state().try_get<StartupTimings>()) timings->mark("reader_store_open");
  auto bridge = std::make_shared<ReaderBridge>(std::move(*store));
  // The knowledge area's media commands find the reader under its port.
  app->state().manage(std::static_pointer_cast<ReaderSessionFiles>(bridge));
  // The agent's context owner and attachments reach it under theirs.
  app->state().manage(std::static_pointer_cast<ReaderAgentSources>(bridge));
  app->state().manage(std::static_pointer_cast<ReaderFileIds>(bridge));
  // Document tasks reach its sessions under theirs, save their results
  // through it, and resolve a delivery's files in its ledger.
  app->state().manage(std::static_pointer_cast<ReaderSessions>(bridge));
  app->state().manage(std::static_pointer_cast<ReaderTaskSources>(bridge));
  app->state().manage(std::static_pointer_cast<ReaderDerivedSaves>(bridge));
  app->state().manage(ReaderBridge::output_ledger(bridge));
  app->state().manage(bridge);
  app->state().manage(std::static_pointer_cast<ReaderOpenTarget>(bridge));
  app->state().manage(move_reader_consumer(bridge->shared_store()));
  OSTREL_TRY_VOID(reader_open_ingress::flush(app));
  if (auto vaults = app->state().try_get<knowledge::KnowledgeVaultBridge>())
    bridge->attach_vault_owner(vaults);
  // The first launch's own files become intents without an event: the page
  // asks for them when it first loads.
  if (auto paths = pdf_paths_from_args(argv, current_dir_text()); !paths.empty())
    OSTREL_TRY(bridge->enqueue_open_paths(paths, std::string(kOriginCold)));
  return {};
}

}  // namespace

core::Status<> install_open_path_ingress(Installation& installation, bool queue_cold_arguments) {
  const AssemblyOptions& options = installation.options;
  wv::AppSpec& spec = installation.spec;
  spec.state->manage(std::make_shared<OpenPathInbox>());
  if (options.test_commands) {
    spec.state->manage(std::make_shared<OpenPathInboxProbe>(
        OpenPathInboxProbe{options.app_data_dir / kOpenPathInboxProbeFile}));
  }
  spec.second_launch = handle_second_launch;
  spec.open_files = handle_open_files;
  if (queue_cold_arguments) {
    installation.start.push_back([argv = options.argv](const wv::AppHandle& app) -> core::Status<> {
      if (auto paths = pdf_paths_from_args(argv, current_dir_text()); !paths.empty())
        OSTREL_TRY_VOID(
            reader_open_ingress::receive(app, std::move(paths), std::string(kOriginCold)));
      return {};
    });
  }
  return {};
}

core::Status<> install_reader_store_ahead(Installation& installation) {
  if (!installation.options.data_dir_held || !installation.pool) return {};
  installation.spec.state->manage(
      std::make_shared<ReaderStoreAhead>(installation.options.app_data_dir, *installation.pool));
  return {};
}

core::Status<> install_reader(Installation& installation) {
  OSTREL_TRY_VOID(install_open_path_ingress(installation, false));
  OSTREL_TRY_VOID(register_reader_open_commands(installation.commands));
  OSTREL_TRY_VOID(register_reader_session_commands(installation.commands));
  OSTREL_TRY_VOID(register_reader_history_commands(installation.commands));
  OSTREL_TRY_VOID(register_annotation_commands(installation.commands));
  OSTREL_TRY_VOID(register_local_properties_commands(installation.commands));
  OSTREL_TRY_VOID(register_reader_file_commands(installation.commands));
  OSTREL_TRY_VOID(install_default_handler(installation));
  forward_drops(installation);
  release_on_page_load(installation);
  installation.start.push_back([data_dir = installation.options.app_data_dir,
                                argv = installation.options.argv](const wv::AppHandle& app) {
    return start_reader(app, data_dir, argv);
  });
  return {};
}

}  // namespace ostrel::desktop
