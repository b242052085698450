/*
 * Turns page requests into archive work and the outcome into a reply. Every handler first turns
 * away callers other than the main window; opening then creates a session, while the others look
 * one up in the ZipBridge and hold its shared pointer, so a close cannot free the archive under
 * them. Reads and exports note the generation before they start and pass a probe for it to the
 * archive code. A cancel raises that generation, then waits on the export lock until a running
 * export lets go.
 */
#include "apps/desktop/reader/zip_commands.hpp"

#include <exception>

#include "apps/desktop/reader/zip_bridge.hpp"
#include "apps/desktop/shell/main_window.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/archive/zip_export.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kUnauthorized;

namespace wv = ostrel::webview;
using archive::ZipError;

// One byte beyond the archive limit still reaches the reader, which answers
// with its own code ("zip_source_limit").
constexpr std::size_t kZipArgumentLimit = archive::kArchiveByteLimit + 1;

wv::CommandResult code(ZipError error) {
  return wv::reply_failure(std::string(archive::code_text(error)));
}
wv::CommandResult text(std::string_view failure) { return wv::reply_failure(std::string(failure)); }

bool from_main(const wv::WebviewInfo& caller) { return caller.label == kMainWindow; }

// Blocking work that ends abnormally (an allocation failure) has no result.
template <class Body>
wv::CommandResult guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception&) {
    return text(kZipUnavailable);
  }
}

core::OrderedJson opened_json(const ZipOpened& opened) {
  core::OrderedJson entries = core::OrderedJson::array();
  for (const archive::Entry& entry : opened.entries) entries.push_back(entry.to_json());
  core::OrderedJson out = core::OrderedJson::object();
  out["sessionId"] = opened.session_id;
  out["entries"] = std::move(entries);
  return out;
}

// "docs/a.txt" gives "a.txt"; a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

wv::CommandResult open_zip_view(const wv::WebviewInfo& caller,
                                const std::shared_ptr<ZipBridge>& bridge, wv::Bytes bytes) {
  if (!from_main(caller)) return text(kUnauthorized);
  return guarded([&] {
    auto opened = archive::Archive::open(std::move(bytes));
    if (!opened) return code(opened.error());
    auto inserted = bridge->insert(std::move(*opened));
    if (!inserted) return text(inserted.error());
    return wv::reply_json(opened_json(*inserted));
  });
}

wv::CommandResult read_zip_entry(const wv::WebviewInfo& caller,
                                 const std::shared_ptr<ZipBridge>& bridge,
                                 const std::string& session_id, const std::string& path) {
  if (!from_main(caller)) return text(kUnauthorized);
  auto session = bridge->get(session_id);
  if (!session) return text(session.error());
  // Read before the work starts, so a cancel arriving at any later moment makes the probe fail.
  const std::uint64_t epoch = (*session)->generation();
  return guarded([&] {
    auto bytes = (*session)->archive().read(path, (*session)->probe(epoch));
    if (!bytes) return code(bytes.error());
    return wv::reply_bytes(std::move(*bytes));
  });
}

wv::CommandResult export_zip_view(const wv::WebviewInfo& caller, const wv::AppHandle& app,
                                  const std::shared_ptr<ZipBridge>& bridge,
                                  const std::string& session_id,
                                  const std::optional<std::string>& path,
                                  const std::string& folder_name) {
  if (!from_main(caller)) return text(kUnauthorized);
  auto found = bridge->get(session_id);
  if (!found) return text(found.error());
  const std::shared_ptr<ZipSession> session = *found;
  const std::uint64_t epoch = session->generation();
  // A close may fall between the lookup and the generation read. The epoch is then already the new
  // one, and only the cancelled flag gives the close away.
  if (auto live = session->check(epoch); !live) return code(live.error());
  // A path means one file is saved, no path means the whole archive is extracted. A missing entry
  // or a directory is refused here, before the user is shown a dialog.
  if (path) {
    const archive::Entry* entry = session->archive().find(*path);
    if (entry == nullptr || entry->directory) return code(ZipError::entry_missing);
  }
  // Checked for single-file saves too, although only the extraction uses the name.
  if (!archive::safe_leaf(folder_name)) return code(ZipError::path_invalid);

  return guarded([&]() -> wv::CommandResult {
    wv::FileDialogOptions options;
    options.parent_window = std::string(kMainWindow);
    core::Result<wv::DialogChoice> choice;
    if (path) {
      options.title = std::string(kZipSaveTitle);
      options.default_path = last_segment(*path);
      choice = app->dialogs().save_file(options);
    } else {
      options.title = std::string(kZipFolderTitle);
      choice = app->dialogs().open_folder(options);
    }
    // Two layers: a failed result means the dialog itself did not work, an empty choice inside a
    // good result means the user dismissed it.
    if (!choice) return text(kZipUnavailable);
    if (!*choice) return wv::reply_json(false);
    // The dialog can stay open for long. If the epoch was 3 and a cancel came meanwhile, the
    // generation is 4 and the export ends here, before anything is written.
    if (auto live = session->check(epoch); !live) return code(live.error());
    const std::vector<std::string>& chosen = **choice;
    // Exactly one absolute path is accepted; an empty string is ruled out before front() is
    // called, which needs at least one character.
    if (chosen.size() != 1 || chosen[0].empty() || chosen[0].front() != '/') {
      return code(ZipError::path_invalid);
    }

    // Taken only after the dialog has closed, so an open dialog holds up neither a cancel nor
    // another export of the session. It is held until the lambda returns, which covers the whole
    // write.
    auto lock = session->export_lock().lock();
    if (!lock) return text(kZipUnavailable);
    const archive::Probe probe = session->probe(epoch);
    // Waiting for the lock may have taken as long as another export, so a cancel issued during the
    // wait is caught before this one begins.
    if (auto live = probe(); !live) return code(live.error());
    auto done = path ? archive::save_file(session->archive(), *path, chosen[0], probe)
                     : archive::extract(session->archive(), chosen[0], folder_name, probe);
    if (!done) return code(done.error());
    return wv::reply_json(true);
  });
}

wv::CommandResult cancel_zip_operations(const wv::WebviewInfo& caller,
                                        const std::shared_ptr<ZipBridge>& bridge,
                                        const std::string& session_id, bool close) {
  if (!from_main(caller)) return text(kUnauthorized);
  // With close, the session leaves the table first, so later lookups of the id fail while the
  // operations already running are being stopped.
  auto taken = bridge->take(session_id, close);
  if (!taken) return text(taken.error());
  // An unknown id counts as success: there is nothing left to cancel, and closing twice does no
  // harm.
  if (!*taken) return wv::reply_null();
  (*taken)->cancel(close);
  // The cancel above must come before this wait. In the other order the export would see no cancel
  // and run to its end while this call blocked on the lock.
  return guarded([&] {
    // Returns once a running export (its rollback included) has ended.
    auto lock = (*taken)->export_lock().lock();
    if (!lock) return text(kZipUnavailable);
    return wv::reply_null();
  });
}

core::Status<> register_zip_commands(wv::CommandTable& table) {
  using wv::command;
  using wv::CommandMode;
  using wv::params;
  // One descriptor serves all four commands. In each params list the descriptors stand in the
  // order of the handler's parameters, so the two must change together.
  const auto bridge = wv::state<ZipBridge>("ZipBridge");
  OSTREL_TRY_VOID(table.add(command(
      "open_zip_view", CommandMode::async,
      params(wv::window(), bridge, wv::byte_list("bytes", kZipArgumentLimit)), open_zip_view)));
  OSTREL_TRY_VOID(table.add(command(
      "read_zip_entry", CommandMode::async,
      params(wv::window(), bridge, wv::text("sessionId"), wv::text("path")), read_zip_entry)));
  OSTREL_TRY_VOID(table.add(command("export_zip_view", CommandMode::async,
                                    params(wv::window(), wv::app(), bridge, wv::text("sessionId"),
                                           wv::optional(wv::text("path")), wv::text("folderName")),
                                    export_zip_view)));
  OSTREL_TRY_VOID(
      table.add(command("cancel_zip_operations", CommandMode::async,
                        params(wv::window(), bridge, wv::text("sessionId"), wv::boolean("close")),
                        cancel_zip_operations)));
  return {};
}

}  // namespace ostrel::desktop
