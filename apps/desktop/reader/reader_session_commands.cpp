// The reads of an open session: its bytes (a raw body, never JSON), its
// status, its release, and the assets of an HTML document shown in it.
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_commands.hpp"
#include "apps/desktop/reader/reader_file_check.hpp"
#include "apps/desktop/reader/reader_preview_asset.hpp"
#include "apps/desktop/shell/main_window.hpp"
#include "apps/desktop/shell/reply_codes.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kFileChanged;
using reply_codes::kSessionUnavailable;
using reply_codes::kUnauthorized;

namespace wv = ostrel::webview;
using wv::CommandMode;
using Bridge = std::shared_ptr<ReaderBridge>;

// The first code answers a refusal by the asset reader, the second an exception thrown while
// reading or building the reply.
constexpr std::string_view kAssetDenied = "reader_preview_asset_denied";
constexpr std::string_view kAssetUnavailable = "reader_preview_asset_unavailable";

auto bridge_param() { return wv::state<ReaderBridge>("ReaderBridge"); }

wv::CommandResult failure(std::string_view code) { return wv::reply_failure(std::string(code)); }

// The window and the id are checked together and refused alike.
bool admitted(const wv::WebviewInfo& caller, std::string_view session_id) {
  // One boolean covers both conditions, so the reply does not tell a caller whether the window or
  // the id was wrong.
  return caller.label == kMainWindow && valid_session_id(session_id);
}

// Takes a snapshot of the session, measures the file on disk and compares the two. The first
// failing step ends the call with its own error, so "available" is only ever reported as true.
core::Result<core::OrderedJson> pdf_status(ReaderBridge& bridge, const std::string& session_id) {
  const PdfSession session = OSTREL_TRY(bridge.session_snapshot(session_id));
  OSTREL_TRY_VOID(bridge.validate_vault_source(session_id));
  const FileMeasure now = OSTREL_TRY(validate_pdf(session.path));
  // Size and time stand in for the content here; the bytes are not compared.
  if (now.byte_size != session.byte_size || now.modified_ms != session.modified_ms)
    return core::fail(std::string(kFileChanged));
  // The session may have been released or replaced while the file was being measured, so the
  // snapshot is checked against the bridge once more before it is used for an answer.
  OSTREL_TRY_VOID(bridge.ensure_session_current(session_id, session));
  const std::string hint = revision_hint(now.byte_size, now.modified_ms);
  const auto tabra_hint = OSTREL_TRY(bridge.tabra_revision_hint(session_id));
  core::OrderedJson out = core::OrderedJson::object();
  out["available"] = true;
  out["revisionHint"] = hint;
  // The key is left out when there is no such hint, so a reader of the reply must treat it as
  // optional.
  if (tabra_hint) out["tabraRevisionHint"] = *tabra_hint;
  return out;
}

}  // namespace

// Adds the four commands in turn. The first add that fails returns its error at once and the
// commands after it are not added. Each handler calls admitted before it uses the bridge, and a
// new command here needs the same first step.
core::Status<> register_reader_session_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(
      table.add(wv::command("reader_pdf_bytes", CommandMode::async,
                            wv::params(wv::window(), bridge_param(), wv::text("sessionId")),
                            [](const wv::WebviewInfo& caller, Bridge bridge,
                               std::string session_id) -> wv::CommandResult {
                              if (!admitted(caller, session_id)) return failure(kUnauthorized);
                              // Expected failures come back as a result and keep their own code;
                              // the catch turns anything thrown, such as a failed allocation for a
                              // large file, into one fixed code instead of letting it leave the
                              // handler.
                              try {
                                auto bytes = bridge->read_session_bytes(session_id);
                                if (!bytes) return wv::reply_failure(bytes.error());
                                return wv::reply_bytes(std::move(*bytes));
                              } catch (...) {
                                return failure(kSessionUnavailable);
                              }
                            })));
  OSTREL_TRY_VOID(
      table.add(wv::command("reader_pdf_status", CommandMode::sync,
                            wv::params(wv::window(), bridge_param(), wv::text("sessionId")),
                            [](const wv::WebviewInfo& caller, Bridge bridge,
                               std::string session_id) -> wv::CommandResult {
                              if (!admitted(caller, session_id)) return failure(kUnauthorized);
                              auto status = pdf_status(*bridge, session_id);
                              if (!status) return wv::reply_failure(status.error());
                              return wv::reply_json(std::move(*status));
                            })));
  OSTREL_TRY_VOID(
      table.add(wv::command("release_reader_pdf", CommandMode::sync,
                            wv::params(wv::window(), bridge_param(), wv::text("sessionId")),
                            [](const wv::WebviewInfo& caller, Bridge bridge,
                               std::string session_id) -> wv::CommandResult {
                              if (!admitted(caller, session_id)) return failure(kUnauthorized);
                              // The release is left to the bridge; success carries no data and is
                              // answered with null.
                              auto released = bridge->release_viewport_source(session_id);
                              if (!released) return wv::reply_failure(released.error());
                              return wv::reply_null();
                            })));
  return table.add(wv::command(
      "reader_read_preview_asset", CommandMode::async,
      wv::params(wv::window(), bridge_param(), wv::text("sessionId"), wv::text("relativeLocator")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string session_id,
         std::string locator) -> wv::CommandResult {
        if (!admitted(caller, session_id)) return failure(kUnauthorized);
        // Taken outside the try block. The snapshot is a copy, so the path, size and time used
        // below stay consistent with each other even if the session changes during the read.
        auto session = bridge->session_snapshot(session_id);
        if (!session) return wv::reply_failure(session.error());
        try {
          // The size and time recorded in the session are what the document must still have, so an
          // HTML file edited since then makes the read fail.
          auto asset = read_local_html_asset(session->path, session->byte_size,
                                             session->modified_ms, locator);
          // The reader's message is dropped here: an asset that is too large, outside the
          // directory or changed during the read gives the same code.
          if (!asset) return failure(kAssetDenied);
          // The read takes time and the session may have ended or changed meanwhile; the asset is
          // sent only if the snapshot is still current.
          auto current = bridge->ensure_session_current(session_id, *session);
          if (!current) return wv::reply_failure(current.error());
          // The asset is already JSON text, so it is passed on as text without building a JSON
          // value from it.
          return wv::reply_json_text(asset->to_json_text());
        } catch (...) {
          return failure(kAssetUnavailable);
        }
      }));
}

}  // namespace ostrel::desktop
