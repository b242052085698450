/*
 * Carries out file menu actions on one registered reader file and registers the webview commands
 * that reach them, along with the clip history commands. A request is decoded from JSON, checked
 * by the bridge against its stable id, revision hint and session, and then located in a vault if
 * there is one. The file is then bound to its snapshot before the clipboard, the opener or a
 * rename touches it. A rename goes through the store with a step that can run forward or back, and
 * the session paths are moved only after the store reports success. Failures travel as short code
 * strings in a Result and become failure replies in the command handlers.
 */
#include "apps/desktop/reader/file_actions.hpp"

#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_vault_files.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/records_json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kFileChanged;
using reply_codes::kFileInvalid;
using reply_codes::kUnauthorized;

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using wv::CommandMode;
using Bridge = std::shared_ptr<ReaderBridge>;

// Each of the five commands compares the calling window's label with this before it does any work.
constexpr std::string_view kMainWindow = "main";
// Stands in for any exception thrown inside the two file commands, so no exception text reaches
// the UI.
constexpr std::string_view kActionFailed = "reader_action_failed";

// JSON null is refused like any other non-string. The key only serves the error text, so array
// elements can be reported under their field names too.
core::Result<std::string> text_member(const core::Json& value, std::string_view key) {
  if (!value.is_string())
    return core::fail("invalid type: expected a string for `" + std::string(key) + "`");
  return value.get<std::string>();
}

// Null means absent, while a number or an object is still an error, so a malformed session id is
// not taken for a missing one.
core::Result<std::optional<std::string>> optional_text(const core::Json& value,
                                                       std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(OSTREL_TRY(text_member(value, key)));
}

// A leaf name and whether it changed from what the caller gave.
std::optional<std::string> leaf_name(const fs::path& locator) {
  // filename() is empty for a path ending in a slash: "/a/b/" gives "" and is refused below, as
  // are the dot names and names that are not UTF-8.
  const std::string leaf = locator.filename().string();
  if (leaf.empty() || leaf == "." || leaf == ".." || !core::is_valid_utf8(leaf))
    return std::nullopt;
  return leaf;
}

// Takes a decoded scalar, not a byte. A continuation byte such as 0x80 is legal inside a
// character, while U+0080 to U+009F are control characters and are refused, as are DEL and
// everything up to 0x1F, NUL included.
bool forbidden_in_stem(char32_t c) {
  return c == '/' || c == ':' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Names the inner empty optional, so that locate returns a success holding no location.
std::optional<ReaderVaultLocation> no_location() { return std::nullopt; }

// Has three outcomes: an error when the lookup fails, an empty optional when there is no vault to
// place the file in, and a location otherwise. Callers must keep the error apart from the empty
// case, since empty selects the plain file path.
core::Result<std::optional<ReaderVaultLocation>> locate(VaultDocuments* vaults,
                                                        const fs::path& path) {
  if (!vaults) return no_location();
  return reader_file_location(*vaults, path);
}

// The file in its directory is still the one of the snapshot, and the name
// is one the path guard admits.
core::Result<kb::ScopedFileRename> guard(const reader::LocalFileRecord& record,
                                         std::string_view new_name,
                                         const kb::FileIdentitySnapshot& snapshot) {
  // Every reason bind can give for refusing is reported as a changed file, so the caller cannot
  // tell a bad name from a replaced file here.
  auto bound = kb::ScopedFileRename::bind(record.locator, new_name, snapshot);
  if (!bound) return code(kFileChanged);
  return std::move(*bound);
}

// Runs one direction of a rename outside the vaults. Both directions use the same bound object, so
// the rollback works from the binding made before the file moved.
core::Status<> local_rename_step(const kb::ScopedFileRename& rename,
                                 reader::RenameDirection direction) {
  auto done = direction == reader::RenameDirection::forward ? rename.apply() : rename.rollback();
  if (done) return {};
  // A taken target name gets its own code because the user can answer it with another name; other
  // failures count as a changed file.
  if (done.error().code() == kb::StoreErrorCode::TargetExists)
    return core::fail(std::string("reader_name_conflict"));
  return code(kFileChanged);
}

// The vault counterpart of local_rename_step. It needs the location found before the rename for
// the forward step, and a fresh one for the way back.
core::Status<> vault_rename_step(VaultDocuments& vaults, const ReaderVaultLocation& location,
                                 const reader::LocalFileRecord& record, const std::string& new_name,
                                 const kb::FileIdentitySnapshot& snapshot,
                                 reader::RenameDirection direction) {
  if (direction == reader::RenameDirection::forward)
    return reader_rename_file(vaults, location, new_name, snapshot);
  const fs::path old_path(record.locator);
  // After the forward step the file sits under its new name, so the old location no longer fits.
  // With "/v/a.md" renamed to "b.md", this looks up "/v/b.md" and the call below names it "a.md"
  // again.
  auto moved = OSTREL_TRY(reader_file_location(vaults, old_path.parent_path() / new_name));
  if (!moved) return core::fail(std::string("reader_scope_denied"));
  return reader_rename_file(vaults, *moved, old_path.filename().string(), snapshot);
}

core::Result<core::OrderedJson> rename(ReaderBridge& bridge, VaultDocuments* vaults,
                                       const RegisteredFile& file,
                                       const std::optional<ReaderVaultLocation>& location,
                                       const std::optional<std::string>& stem) {
  // This also rejects an absent stem, which makes the dereference of stem below valid.
  if (!valid_rename_stem(stem)) return core::fail(std::string("reader_name_invalid"));
  const reader::LocalFileRecord& record = file.record;
  const std::string new_name = renamed_leaf(record.locator, *stem);
  // Made for vault files as well: they are renamed by the vault, but a stale snapshot or a refused
  // name stops the rename before the store is called. Only a local rename uses the binding to move
  // the file.
  const kb::ScopedFileRename bound = OSTREL_TRY(guard(record, new_name, file.snapshot));
  // The step captures locals by reference, so it may run only while this function is active.
  reader::RenameStep step = [&](reader::RenameDirection direction) -> reader::ReaderStatus {
    // Both the location and the vaults are needed for the vault route; a file without a location
    // is moved by the scoped rename.
    auto done = location && vaults ? vault_rename_step(*vaults, *location, record, new_name,
                                                       file.snapshot, direction)
                                   : local_rename_step(bound, direction);
    if (!done) return core::fail(reader::ReaderError(std::move(done).error()));
    return {};
  };
  // The store gets the step together with the new name, so the file move and the record update
  // belong to one operation. A failure returns here, before any session path is touched.
  const reader::LocalFileRecord renamed =
      OSTREL_TRY(bridge.store().rename_file(record, new_name, step));
  // The file and the record carry the new name now: a session table that
  // cannot be updated (its lock poisoned) answers its own error later.
  if (renamed.locator != record.locator)
    (void)bridge.move_session_paths(record.stable_id, renamed.locator);
  // Built from the renamed record, so the UI gets the values to use in its next request.
  return reader_file_metadata(renamed);
}

}  // namespace

// Accepts the positional and the named form. They differ on the session: an array must hold a
// third element, null if there is none, while an object may leave sessionId out.
core::Result<ReaderFileRequest> decode_reader_file_request(const core::Json& value) {
  ReaderFileRequest out;
  if (value.is_array()) {
    // A two-element array is refused even though the session is optional.
    if (value.size() != 3)
      return core::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct ReaderFileRequest with 3 elements");
    out.stable_id = OSTREL_TRY(text_member(value[0], "stableId"));
    out.revision_hint = OSTREL_TRY(text_member(value[1], "revisionHint"));
    out.session_id = OSTREL_TRY(optional_text(value[2], "sessionId"));
    return out;
  }
  if (!value.is_object())
    return core::fail(std::string("invalid type: expected struct ReaderFileRequest"));
  // Presence is checked for both keys before any type, so {"stableId": 5} reports the missing
  // revisionHint and not the wrong type.
  for (const char* key : {"stableId", "revisionHint"})
    if (!value.contains(key)) return core::fail("missing field `" + std::string(key) + "`");
  out.stable_id = OSTREL_TRY(text_member(value["stableId"], "stableId"));
  out.revision_hint = OSTREL_TRY(text_member(value["revisionHint"], "revisionHint"));
  if (value.contains("sessionId"))
    out.session_id = OSTREL_TRY(optional_text(value["sessionId"], "sessionId"));
  return out;
}

// The locator is left out, so replies carry the display path and not the path used on disk.
core::OrderedJson reader_file_metadata(const reader::LocalFileRecord& record) {
  core::OrderedJson out = core::OrderedJson::object();
  out["stableId"] = record.stable_id;
  out["title"] = record.title;
  out["displayPath"] = record.display_path;
  out["revisionHint"] = record.revision_hint;
  return out;
}

bool valid_rename_stem(const std::optional<std::string>& stem) {
  if (!stem) return false;
  const std::string_view text = *stem;
  // Surrounding white space is refused, not trimmed: " a" is two bytes and trims to one, so the
  // sizes differ.
  if (core::trim_white_space(text).size() != text.size()) return false;
  if (text.empty() || text == "." || text == "..") return false;
  // Steps by whole characters: "é" takes two bytes and moves pos by 2. Malformed UTF-8 ends the
  // walk with a refusal.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto scalar = core::decode_utf8_at(text, pos);
    if (!scalar.valid || forbidden_in_stem(scalar.scalar)) return false;
    pos += scalar.length;
  }
  return true;
}

// The extension is always kept, so the stem is never read as a full name: "/n/a.md" with stem "b"
// gives "b.md", and with "b.txt" gives "b.txt.md". A file without an extension takes the stem
// alone.
std::string renamed_leaf(const fs::path& locator, std::string_view stem) {
  const auto extension = reader::path_extension(locator);
  if (extension && core::is_valid_utf8(*extension)) return std::string(stem) + "." + *extension;
  return std::string(stem);
}

// The order matters: the registration check supplies the record and snapshot that all later steps
// rely on, and each failure returns before the action has any effect.
core::Result<core::OrderedJson> reader_file_action(ReaderBridge& bridge, VaultDocuments* vaults,
                                                   const FileActionPorts& ports,
                                                   const ReaderFileRequest& request,
                                                   std::string_view action,
                                                   const std::optional<std::string>& stem) {
  const RegisteredFile file = OSTREL_TRY(
      bridge.check_registered_file(request.stable_id, request.revision_hint, request.session_id));
  const reader::LocalFileRecord& record = file.record;
  const auto location = OSTREL_TRY(locate(vaults, record.locator));
  const auto leaf = leaf_name(record.locator);
  if (!leaf) return code(kFileInvalid);
  // Branches off before the guard below because rename binds the file itself, with the new name in
  // place of the current one.
  if (action == "rename") return rename(bridge, vaults, file, location, stem);
  // Unknown actions stop here, so the last else further down can only mean "copy-absolute".
  if (action != "open" && action != "reveal" && action != "copy-relative" &&
      action != "copy-absolute")
    return core::fail(std::string("reader_action_invalid"));
  (void)OSTREL_TRY(guard(record, *leaf, file.snapshot));
  if (action == "copy-relative") {
    // A relative path exists only in relation to a vault, so a file outside the vaults gets this
    // code and not its absolute path.
    if (!location || !vaults) return core::fail(std::string("reader_relative_path_unavailable"));
    const std::string text = OSTREL_TRY(reader_relative_path(*vaults, *location));
    if (!ports.clipboard.write_text(text))
      return core::fail(std::string("reader_clipboard_failed"));
  } else if (action == "reveal") {
    if (!ports.opener.reveal_path(record.locator))
      return core::fail(std::string("reader_reveal_failed"));
  } else if (action == "open") {
    if (!ports.opener.open_path(record.locator))
      return core::fail(std::string("reader_system_open_failed"));
  } else {
    // Copied text with U+FFFD in it would name no file.
    if (!core::is_valid_utf8(record.locator))
      return core::fail(std::string("reader_path_not_text"));
    if (!ports.clipboard.write_text(record.locator))
      return core::fail(std::string("reader_clipboard_failed"));
  }
  return reader_file_metadata(record);
}

std::string file_url(std::string_view path) { return "file://" + core::percent_encode_path(path); }

core::Result<core::OrderedJson> reader_file_capabilities(ReaderBridge& bridge,
                                                         VaultDocuments* vaults,
                                                         const ReaderFileRequest& request) {
  const RegisteredFile file = OSTREL_TRY(
      bridge.check_registered_file(request.stable_id, request.revision_hint, request.session_id));
  const auto location = OSTREL_TRY(locate(vaults, file.record.locator));
  core::OrderedJson out = core::OrderedJson::object();
  // Tells the UI beforehand whether "copy-relative" can find a vault for this file.
  out["relativePathAvailable"] = location.has_value();
  // A note linking back to a file outside the vaults needs its address; the
  // path itself is handed out only in this form.
  if (file.record.locator.starts_with('/')) out["fileUrl"] = file_url(file.record.locator);
  return out;
}

namespace {

auto bridge_param() { return wv::state<ReaderBridge>("ReaderBridge"); }
auto request_param() {
  return wv::record<ReaderFileRequest>("request", decode_reader_file_request);
}

// Turns either outcome into a command reply, so the handlers need no error branch of their own.
wv::CommandResult answer(core::Result<core::OrderedJson> result) {
  if (!result) return wv::reply_failure(std::move(result).error());
  return wv::reply_json(std::move(*result));
}

wv::CommandResult null_or(const reader::ReaderStatus& status) {
  if (!status) return wv::reply_failure(status.error());
  return wv::reply_null();
}

VaultDocuments* vaults_of(const wv::AppHandle& app) {
  return app->state().try_get<VaultDocuments>().get();
}

}  // namespace

core::Status<> register_reader_file_commands(wv::CommandTable& table) {
  // Runs async because copying waits for the main loop; on that loop itself it would wait for its
  // own completion.
  OSTREL_TRY_VOID(table.add(wv::command(
      "reader_file_action", CommandMode::async,
      wv::params(wv::window(), wv::app(), bridge_param(), request_param(), wv::text("action"),
                 wv::optional(wv::text("stem"))),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Bridge bridge,
         ReaderFileRequest request, std::string action,
         std::optional<std::string> stem) -> wv::CommandResult {
        if (caller.label != kMainWindow) return wv::reply_failure(std::string(kUnauthorized));
        try {
          auto vaults = app->state().try_get<VaultDocuments>();
          const FileActionPorts ports{app->clipboard(), app->opener()};
          return answer(reader_file_action(*bridge, vaults.get(), ports, request, action, stem));
        } catch (...) {
          return wv::reply_failure(std::string(kActionFailed));
        }
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("reader_file_capabilities", CommandMode::async,
                  wv::params(wv::window(), wv::app(), bridge_param(), request_param()),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Bridge bridge,
                     ReaderFileRequest request) -> wv::CommandResult {
                    if (caller.label != kMainWindow)
                      return wv::reply_failure(std::string(kUnauthorized));
                    try {
                      return answer(reader_file_capabilities(*bridge, vaults_of(app), request));
                    } catch (...) {
                      return wv::reply_failure(std::string(kActionFailed));
                    }
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "reader_clip_history_list", CommandMode::sync, wv::params(wv::window(), bridge_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge) -> wv::CommandResult {
        if (caller.label != kMainWindow) return wv::reply_failure(std::string(kUnauthorized));
        auto rows = bridge->store().clip_history();
        if (!rows) return wv::reply_failure(rows.error());
        core::OrderedJson out = core::OrderedJson::array();
        // Rows keep the order the store returned, and an empty history answers with an empty
        // array.
        for (const auto& row : *rows) out.push_back(reader::to_json(row));
        return wv::reply_json(std::move(out));
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("reader_clip_history_save", CommandMode::sync,
                  wv::params(wv::window(), bridge_param(),
                             wv::record<reader::ClipHistoryState>(
                                 "command",
                                 [](const core::Json& v) -> core::Result<reader::ClipHistoryState> {
                                   return reader::decode_clip_history_state(v);
                                 })),
                  [](const wv::WebviewInfo& caller, Bridge bridge,
                     reader::ClipHistoryState command) -> wv::CommandResult {
                    if (caller.label != kMainWindow)
                      return wv::reply_failure(std::string(kUnauthorized));
                    return null_or(bridge->store().save_clip_history(command));
                  })));
  // The last registration's status is the function's result; an earlier failure has already
  // returned, leaving the later commands unregistered.
  return table.add(wv::command(
      "reader_clip_recent_remove", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), wv::text("stableId")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string stable_id) -> wv::CommandResult {
        if (caller.label != kMainWindow) return wv::reply_failure(std::string(kUnauthorized));
        return null_or(bridge->store().remove_clip_recent(stable_id));
      }));
}

}  // namespace ostrel::desktop
