/*
 * Registers the commands through which the main window reaches the dataset library. Each one first
 * captures the digest of the live activation and hands it back to the bridge with the work, so
 * work is refused if the activation changed in between. The commands that show a file dialog share
 * picker(), which admits the caller, asks for a path and then runs the command's own step. Results
 * travel as JSON text and failures as the dataset error's text.
 */
#include "apps/desktop/datasets/dataset_commands.hpp"

#include "apps/desktop/datasets/dataset_bridge.hpp"
#include "apps/desktop/datasets/dataset_files.hpp"
#include "apps/desktop/datasets/dataset_rpc.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace wv = ostrel::webview;

constexpr std::string_view kMainWindow = "main";

// The text of a success is passed on as JSON without another encoding, so a body that answers a
// string must quote it itself.
wv::CommandResult answer(const Result<std::string>& result) {
  if (!result) return wv::reply_failure(result.error().text());
  return wv::reply_json_text(*result);
}

// The window and entry checks; the captured digest.
Result<std::string> admit(const wv::WebviewInfo& caller, DatasetBridge& bridge) {
  // The window comes first, so another window gets the same refusal whether or not an activation
  // is live.
  if (caller.window_label != kMainWindow)
    return std::unexpected(DatasetError(DatasetErrorCode::WindowDenied));
  auto active = bridge.active_digest();
  if (!active) return std::unexpected(DatasetError(DatasetErrorCode::NotActive));
  return active->digest;
}

// The title and filter are borrowed pointers; the commands below pass string literals, which
// outlive the dialog.
struct DialogSpec {
  wv::DialogKind kind;
  const char* title;
  const char* filter;
  std::vector<std::string> extensions;
};

// The chosen path; nothing when cancelled.
Result<std::optional<std::filesystem::path>> ask(const wv::AppHandle& app, const DialogSpec& spec,
                                                 DatasetErrorCode path_invalid) {
  // There are three outcomes: an error, an empty optional for a cancelled dialog, or an absolute
  // path. A dialog that throws and one that returns an error are reported alike.
  wv::FileDialogOptions options;
  options.title = spec.title;
  options.filters.push_back({spec.filter, spec.extensions});
  core::Result<wv::DialogChoice> choice;
  try {
    choice = spec.kind == wv::DialogKind::save_file ? app->dialogs().save_file(options)
                                                    : app->dialogs().open_file(options);
  } catch (...) {
    return std::unexpected(DatasetError(DatasetErrorCode::DialogUnavailable));
  }
  if (!choice) return std::unexpected(DatasetError(DatasetErrorCode::DialogUnavailable));
  // No choice and an empty list both mean cancelled. Only the first path of a longer list is used.
  if (!*choice || (*choice)->empty()) return std::optional<std::filesystem::path>();
  std::filesystem::path path((*choice)->front());
  // The caller picks the error code, so that an outside database can be reported differently from
  // the other files.
  if (!path.is_absolute()) return std::unexpected(DatasetError(path_invalid));
  return std::optional<std::filesystem::path>(std::move(path));
}

// The digest is captured before the dialog opens and no bridge lock is held while it is up, so a
// user who takes minutes blocks nobody. The work must hand that digest to the bridge, which
// refuses it if the activation was replaced or expired meanwhile. The cancelled argument is the
// whole JSON answer, such as null or false.
template <class Work>
wv::CommandResult picker(const wv::WebviewInfo& caller, const wv::AppHandle& app,
                         DatasetBridge& bridge, const DialogSpec& spec,
                         DatasetErrorCode path_invalid, const char* cancelled, Work&& work) {
  auto digest = admit(caller, bridge);
  if (!digest) return wv::reply_failure(digest.error().text());
  auto path = ask(app, spec, path_invalid);
  if (!path) return wv::reply_failure(path.error().text());
  if (!*path) return wv::reply_json_text(cancelled);
  return answer(work(*digest, **path));
}

}  // namespace

// Adds the rows in order and stops at the first one the table refuses, returning that error; rows
// added before it stay in the table.
core::Status<> register_dataset_commands(wv::CommandTable& table) {
  using wv::CommandMode;
  OSTREL_TRY_VOID(table.add(wv::command(
      "dataset_rpc", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::state<DatasetBridge>("DatasetBridge"),
                 wv::any_json("request")),
      [](const wv::WebviewInfo& caller, wv::AppHandle app, std::shared_ptr<DatasetBridge> bridge,
         core::Json request) -> wv::CommandResult {
        auto digest = admit(caller, *bridge);
        if (!digest) return wv::reply_failure(digest.error().text());
        // Holds its own copy of the app handle, so it does not depend on the handler's parameter.
        RevealFile reveal = [app](const std::string& path) {
          return app->opener().reveal_path(path).has_value();
        };
        // The whole request runs under the activation and store locks. Code reached through the
        // lent bridge pointer must not ask for either again; the candidate lock ranks after both
        // and may still be taken.
        return answer(bridge->run_with_store(*digest, [&](const dataset::DatasetStore& store) {
          return dataset_rpc(store, request, reveal, bridge.get());
        }));
      })));

  OSTREL_TRY_VOID(table.add(wv::command(
      "dataset_pick", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::state<DatasetBridge>("DatasetBridge")),
      [](const wv::WebviewInfo& caller, wv::AppHandle app,
         std::shared_ptr<DatasetBridge> bridge) -> wv::CommandResult {
        DialogSpec spec{
            wv::DialogKind::open_file, "打开受管数据集", "Dazazazav SQLite", {"sqlite"}};
        return picker(caller, app, *bridge, spec, DatasetErrorCode::PathInvalid, "null",
                      [&](const std::string& digest, const std::filesystem::path& path) {
                        // Registering needs the library, so this step runs with the store lock,
                        // unlike the pickers below that only read a file.
                        return bridge->run_with_store(
                            digest, [&](const dataset::DatasetStore& store) -> Result<std::string> {
                              auto ref = store.register_path(path);
                              if (!ref) return std::unexpected(ref.error());
                              // The ordered object keeps the id ahead of the name in the text, as
                              // in {"id":"d1","name":"Sales"}.
                              core::OrderedJson out{{"id", ref->id}, {"name", ref->name}};
                              return core::dump_compact(out).value_or("null");
                            });
                      });
      })));

  OSTREL_TRY_VOID(table.add(wv::command(
      "dataset_csv_pick", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::state<DatasetBridge>("DatasetBridge")),
      [](const wv::WebviewInfo& caller, wv::AppHandle app,
         std::shared_ptr<DatasetBridge> bridge) -> wv::CommandResult {
        DialogSpec spec{wv::DialogKind::open_file, "导入 CSV", "CSV", {"csv"}};
        return picker(caller, app, *bridge, spec, DatasetErrorCode::PathInvalid, "null",
                      [&](const std::string& digest, const std::filesystem::path& path) {
                        // The file is read under the activation lock but without the store lock,
                        // so the agent's reads can go on meanwhile.
                        return bridge->run_plain(digest, [&] { return read_csv_selection(path); });
                      });
      })));

  OSTREL_TRY_VOID(table.add(wv::command(
      "dataset_csv_save", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::state<DatasetBridge>("DatasetBridge"),
                 wv::text("text")),
      [](const wv::WebviewInfo& caller, wv::AppHandle app, std::shared_ptr<DatasetBridge> bridge,
         std::string text) -> wv::CommandResult {
        // picker() checks the window again, but without this test another window sending a long
        // text would be told about the size limit instead.
        if (caller.window_label != kMainWindow)
          return wv::reply_failure(DatasetError(DatasetErrorCode::WindowDenied).text());
        // The limit counts bytes, not characters, and a text of exactly that size passes. Testing
        // it here spares the user a dialog for an export that would be refused.
        if (text.size() > kExportLimitBytes)
          return wv::reply_failure(DatasetError(DatasetErrorCode::CsvLimit).text());
        DialogSpec spec{wv::DialogKind::save_file, "导出当前视图 CSV", "CSV", {"csv"}};
        // The answer is false for a cancelled dialog and true once the file is saved; a failed
        // save is an error, not false.
        return picker(caller, app, *bridge, spec, DatasetErrorCode::PathInvalid, "false",
                      [&](const std::string& digest, const std::filesystem::path& path) {
                        return bridge->run_plain(digest, [&]() -> Result<std::string> {
                          auto saved = save_csv(path, text);
                          if (!saved) return std::unexpected(saved.error());
                          return std::string("true");
                        });
                      });
      })));

  OSTREL_TRY_VOID(table.add(wv::command(
      "dataset_source_pick", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::state<DatasetBridge>("DatasetBridge"),
                 wv::optional(wv::boolean("tableOnly"))),
      [](const wv::WebviewInfo& caller, wv::AppHandle app, std::shared_ptr<DatasetBridge> bridge,
         std::optional<bool> table_only) -> wv::CommandResult {
        // A flag left out counts as false, which offers databases as well as tables.
        const bool only_tables = table_only.value_or(false);
        DialogSpec spec =
            only_tables
                ? DialogSpec{wv::DialogKind::open_file, "选择本地数据源", "表格", {"csv", "xlsx"}}
                : DialogSpec{wv::DialogKind::open_file,
                             "选择本地数据源",
                             "本地数据源",
                             {"csv", "xlsx", "sqlite", "db"}};
        return picker(caller, app, *bridge, spec, DatasetErrorCode::PathInvalid, "null",
                      [&](const std::string& digest, const std::filesystem::path& path) {
                        // The filter alone does not decide: the extension of the chosen path picks
                        // the reader. With tableOnly set, even a database path goes to the table
                        // reader and never becomes a candidate.
                        const std::string ext = lower_extension(path);
                        if (!only_tables && (ext == "sqlite" || ext == "db"))
                          return bridge->inspect_candidate(digest, path, true);
                        return bridge->run_plain(digest,
                                                 [&] { return read_table_selection(path); });
                      });
      })));

  OSTREL_TRY_VOID(table.add(wv::command(
      "dataset_external_pick", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::state<DatasetBridge>("DatasetBridge")),
      [](const wv::WebviewInfo& caller, wv::AppHandle app,
         std::shared_ptr<DatasetBridge> bridge) -> wv::CommandResult {
        DialogSpec spec{
            wv::DialogKind::open_file, "导入外部 SQLite 数据库", "SQLite", {"sqlite", "db"}};
        return picker(caller, app, *bridge, spec, DatasetErrorCode::ExternalPathInvalid, "null",
                      [&](const std::string& digest, const std::filesystem::path& path) {
                        // Unwrapped, so the answer is the bare preview. dataset_source_pick wraps
                        // it with a kind because its answer may also be a table.
                        return bridge->inspect_candidate(digest, path, false);
                      });
      })));
  return {};
}

}  // namespace ostrel::desktop::datasets
