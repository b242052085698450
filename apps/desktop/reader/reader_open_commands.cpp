// Opening files: the open and relocate dialogs, dropped paths, reopening by
// stable id, and draining the open intents the system handed over.
#include <exception>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_commands.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kRetired;
using reply_codes::kSessionUnavailable;
using reply_codes::kUnauthorized;

namespace wv = ostrel::webview;
namespace fs = std::filesystem;
using wv::CommandMode;
using Bridge = std::shared_ptr<ReaderBridge>;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kDialogUnavailable = "reader_dialog_unavailable";
constexpr std::string_view kScopeDenied = "reader_scope_denied";
constexpr std::string_view kOriginHistory = "history";
constexpr std::string_view kOriginReconnect = "reconnect";

auto bridge_param() { return wv::state<ReaderBridge>("ReaderBridge"); }

wv::CommandResult failure(std::string_view code) { return wv::reply_failure(std::string(code)); }

// Gives each opening command the same reply: the selection as JSON, or the bridge's error code
// unchanged.
wv::CommandResult answer(const core::Result<ReaderPdfSelection>& selection) {
  if (!selection) return wv::reply_failure(selection.error());
  return wv::reply_json(selection->to_json());
}

// Work that ends abnormally answers the command's own code instead.
template <class Fn>
wv::CommandResult guarded(std::string_view abnormal, Fn&& fn) {
  // Only exceptions are replaced by the `abnormal` code. A failure that fn returns as a reply
  // passes through with its own code.
  try {
    return fn();
  } catch (...) {
    return failure(abnormal);
  }
}

wv::FileDialogOptions open_dialog(std::string title) {
  wv::FileDialogOptions options;
  options.title = std::move(title);
  // Names the main window as the dialog's parent, matching the only window whose commands reach
  // this point.
  options.parent_window = std::string(kMainWindow);
  // The dialog starts on its first filter: PDFs, what the reader is opened
  // for most, come first; the others keep their order.
  options.filters = {
      {"PDF 文档", {"pdf"}},
      {"ZIP 压缩包", {"zip"}},
      {"音视频", {"mp4", "m4v", "mov", "webm", "mp3", "wav", "m4a", "aac", "flac", "ogg", "opus"}},
      {"Markdown", {"md", "markdown"}},
      {"Word 文档", {"docx"}},
      {"Excel / 表格", {"xlsx", "xlsm", "csv", "tsv"}},
      {"PowerPoint", {"pptx"}},
      {"HTML / 文本",
       {"html", "htm", "txt", "log", "rst", "ini", "json", "js", "ts", "css", "xml", "yaml", "yml",
        "py", "rs", "toml"}},
      {"图片", {"png", "jpg", "jpeg", "webp", "gif", "svg", "bmp", "ico", "tiff"}},
  };
  return options;
}

// The dialog's answer: a chosen path, nullopt when cancelled, or the code.
core::Result<std::optional<fs::path>> ask_for_file(wv::Application& app, std::string title) {
  // The result needs some state before the try block, so it starts as the failure the command
  // would report anyway.
  core::Result<wv::DialogChoice> choice = core::fail(std::string(kDialogUnavailable));
  try {
    choice = app.dialogs().open_file(open_dialog(std::move(title)));
  } catch (...) {
    return core::fail(std::string(kDialogUnavailable));
  }
  // The dialog's own error is replaced by the one code the page knows for this case.
  if (!choice) return core::fail(std::string(kDialogUnavailable));
  // Cancelling can show up as no choice or as an empty list. Both become a successful result
  // holding nullopt, which the callers answer with null rather than an error.
  if (!*choice || (*choice)->empty()) return std::optional<fs::path>();
  const fs::path chosen((*choice)->front());
  // A relative path would be resolved against the process's working directory, so it is refused.
  // Only the first chosen file is considered.
  if (!chosen.is_absolute()) return core::fail(std::string(kScopeDenied));
  return std::optional<fs::path>(chosen);
}

bool from_main(const wv::WebviewInfo& caller) { return caller.label == kMainWindow; }

// Within each entry, the order of wv::params must match the handler's arguments. A failed add
// returns at once, so the entries after it are not registered.
core::Status<> add_open_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "select_reader_pdf", CommandMode::async, wv::params(wv::window(), wv::app(), bridge_param()),
      [](const wv::WebviewInfo& caller, wv::AppHandle app, Bridge bridge) -> wv::CommandResult {
        if (!from_main(caller)) return failure(kUnauthorized);
        // The activation's digest is read before the dialog opens: without an active one the
        // command fails here and the user is never asked for a file.
        auto digest = bridge->active_digest();
        if (!digest) return wv::reply_failure(digest.error());
        auto chosen = ask_for_file(*app, "打开文档");
        // Reached for every outcome of the dialog, whether a file, a cancel or an error, because
        // it comes before the result is examined.
        bridge->checkpoint(ReaderCheckpoint::dialog_answered);
        if (!chosen) return wv::reply_failure(chosen.error());
        if (!*chosen) return wv::reply_null();
        // The dialog may stay open for a long time, and the activation can change meanwhile. If
        // the digest was A before the dialog and is B now, the command answers kRetired and the
        // chosen file is not registered.
        auto again = bridge->active_digest();
        if (!again) return wv::reply_failure(again.error());
        if (*again != *digest) return failure(kRetired);
        return guarded(kSessionUnavailable,
                       [&] { return answer(bridge->register_pdf_path(**chosen, *digest)); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "accept_dropped_reader_pdf", CommandMode::async,
      wv::params(wv::window(), bridge_param(), wv::text("path")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string path) -> wv::CommandResult {
        if (!from_main(caller)) return failure(kUnauthorized);
        // No digest is read here because accept_authorized_pdf_path takes the one recorded with
        // the drop and requires it to match the current activation. It may sleep between attempts
        // while the drop event catches up, which would stall a command run on the main thread.
        return guarded(kSessionUnavailable,
                       [&] { return answer(bridge->accept_authorized_pdf_path(fs::path(path))); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "open_reader_pdf_by_id", CommandMode::async,
      wv::params(wv::window(), bridge_param(), wv::text("stableId")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string stable_id) -> wv::CommandResult {
        if (!from_main(caller)) return failure(kUnauthorized);
        auto digest = bridge->active_digest();
        if (!digest) return wv::reply_failure(digest.error());
        return guarded(kSessionUnavailable, [&] {
          // The page names only a stable id; the path comes from the stored record. An id the
          // store cannot resolve ends the command with the store's error.
          auto record = bridge->store().resolve_by_id(stable_id);
          if (!record) return wv::reply_failure(record.error());
          // Each reopening gets a fresh UUID as its item id and the current time as its received
          // time, where drain_open_intents passes the values stored with the intent.
          return answer(bridge->register_pdf_path_with_context(
              fs::path(record->locator), *digest, random_uuid_v4(), std::string(kOriginHistory),
              core::unix_millis_unsigned(), stable_id));
        });
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("reconnect_reader_pdf", CommandMode::async,
                  wv::params(wv::window(), wv::app(), bridge_param(), wv::text("stableId")),
                  [](const wv::WebviewInfo& caller, wv::AppHandle app, Bridge bridge,
                     std::string stable_id) -> wv::CommandResult {
                    if (!from_main(caller)) return failure(kUnauthorized);
                    auto digest = bridge->active_digest();
                    if (!digest) return wv::reply_failure(digest.error());
                    auto chosen = ask_for_file(*app, "重新定位 PDF");
                    bridge->checkpoint(ReaderCheckpoint::dialog_answered);
                    if (!chosen) return wv::reply_failure(chosen.error());
                    if (!*chosen) return wv::reply_null();
                    return guarded(kSessionUnavailable, [&] {
                      // The chosen path is registered together with the page's stable id, while
                      // select_reader_pdf hands over a path alone. That, along with the origin, is
                      // what sets relocating a known file apart from opening one.
                      return answer(bridge->register_pdf_path_with_context(
                          **chosen, *digest, random_uuid_v4(), std::string(kOriginReconnect),
                          core::unix_millis_unsigned(), stable_id));
                    });
                  })));
  // Runs on the pool, not the main thread: registering an intent hashes its
  // whole file, and media files may be gigabytes.
  return table.add(wv::command(
      "drain_reader_open_intents", CommandMode::async, wv::params(wv::window(), bridge_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge) -> wv::CommandResult {
        if (!from_main(caller)) return failure(kUnauthorized);
        auto digest = bridge->active_digest();
        if (!digest) return wv::reply_failure(digest.error());
        return guarded(kSessionUnavailable, [&] {
          // A file that fails to open becomes an "error" entry in the returned array and does not
          // stop the intents after it. The command itself fails only when the pending list cannot
          // be read, a faulty intent cannot be marked as failed, or something throws.
          auto drained = bridge->drain_open_intents(*digest);
          if (!drained) return wv::reply_failure(drained.error());
          // The array is moved into the reply, with one entry per pending intent in the order the
          // store listed them; with none pending it is empty.
          return wv::reply_json(std::move(*drained));
        });
      }));
}

}  // namespace

// The entry point other files link against; the registrations themselves stay in the unnamed
// namespace with their helpers.
core::Status<> register_reader_open_commands(wv::CommandTable& table) {
  return add_open_commands(table);
}

}  // namespace ostrel::desktop
