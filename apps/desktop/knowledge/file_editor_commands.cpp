/*
 * Binds the webview's editor calls to the bodies in file_editor_bodies.hpp. For a call, the
 * parameter descriptors turn the arguments into typed values, with the three decoders handling the
 * record-shaped ones, and pass them to a lambda in the same order. The lambda hands a closure to
 * framed_editor, which checks the calling window, runs the body and lets the overloads of reply
 * turn its result into a command answer. No state is kept here: vaults and bridge arrive as shared
 * parameters. Only the commands that talk to the extension runtime (open, save, create and close)
 * also ask for the bridge.
 */
#include "apps/desktop/knowledge/file_editor_commands.hpp"

#include "apps/desktop/knowledge/command_frame.hpp"
#include "apps/desktop/ports/file_editor_owner.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
using wv::CommandMode;
using wv::CommandResult;
using Vesko = std::shared_ptr<FileEditorOwner>;

// The lookup goes by type and by this name, so the state has to be registered under the same name.
auto vesko_param() { return wv::state<FileEditorOwner>("VeskoBridge"); }

// Adapter that gives the "patches" field of a save its own element reader; a malformed list fails
// the decoding, before any body runs.
core::Result<std::vector<tabra::xlsx::CellPatch>> read_patches(const core::Json& value) {
  return tabra::xlsx::deserialize_list(value);
}

// The text is already JSON with the document inside it, so it is passed on as it stands instead of
// being parsed and written again.
CommandResult reply(const EditorResult<std::string>& text) {
  if (!text) return wv::reply_failure(text.error());
  return wv::reply_json_text(*text);
}
CommandResult reply(const EditorResult<core::OrderedJson>& value) {
  if (!value) return wv::reply_failure(value.error());
  return wv::reply_json(*value);
}
// Success without a value is answered as JSON null, so the page tells it from a refusal by the
// kind of reply, not by its content.
CommandResult reply(const EditorResult<std::monostate>& nothing) {
  if (!nothing) return wv::reply_failure(nothing.error());
  return wv::reply_null();
}

// The caller check, then the body; whatever escapes it is the session
// refusal, as an unknown session is.
template <class Body>
CommandResult framed_editor(const wv::WebviewInfo& caller, Body&& body) {
  // Tested before the body is invoked, so a call from another window touches no vault and no
  // session.
  if (caller.label != "main") return wv::reply_failure(std::string(kUnauthorized));
  try {
    // The body's result type picks the reply overload. Building the reply is inside the try as
    // well, so an exception thrown while serializing is caught too.
    return reply(std::forward<Body>(body)());
  } catch (...) {
    // The exception's own text is dropped here. A body may have thrown at a late step, so this
    // answer alone does not tell that nothing was changed.
    return wv::reply_failure(std::string(kEditorScopeDenied));
  }
}

}  // namespace

core::Result<FileEditorOpen> decode_file_editor_open(const core::Json& value) {
  FileEditorOpen o;
  // In the positional form only the order of the chained calls can tie an element to a field: the
  // first is recentId, the fifth access. Keep that order when adding fields.
  core::RecordReader r(value, {.expecting = "struct FileEditorOpen", .array_form = true});
  r.required("recentId", o.recent_id)
      .required("stableId", o.stable_id)
      .required("editorId", o.editor_id)
      .required("modelId", o.model_id)
      .required("access", o.access);
  // The chained calls hand back the reader, not a status, so a missing or mistyped field surfaces
  // here; until this passes the record may be partly filled.
  OSTREL_TRY_VOID(r.finish());
  return o;
}

// Nothing here relates bytes to patches: a record that carries both, or neither, reaches
// save_file_editor as it is.
core::Result<FileEditorSave> decode_file_editor_save(const core::Json& value) {
  FileEditorSave s;
  core::RecordReader r(value, {.expecting = "struct FileEditorSave", .array_form = true});
  r.required("sessionRef", s.session_ref)
      .required("operationId", s.operation_id)
      .required("beforeHash", s.before_hash)
      .optional("bytes", s.bytes)
      .optional("patches", s.patches, read_patches)
      .optional("versionId", s.version_id);
  OSTREL_TRY_VOID(r.finish());
  return s;
}

// The pairing of copySessionRef with bytes is not checked here but in candidate_of, which refuses
// one without the other.
core::Result<FileEditorCreate> decode_file_editor_create(const core::Json& value) {
  FileEditorCreate c;
  core::RecordReader r(value, {.expecting = "struct FileEditorCreate", .array_form = true});
  r.required("recentId", c.recent_id)
      .required("relPath", c.rel_path)
      .required("editorId", c.editor_id)
      .required("operationId", c.operation_id)
      .optional("copySessionRef", c.copy_session_ref)
      .optional("bytes", c.bytes);
  OSTREL_TRY_VOID(r.finish());
  return c;
}

// The first add that fails ends the registration and its error is returned; commands added before
// it are not taken out again.
core::Status<> register_file_editor_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_file_editor_open", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), vesko_param(),
                 wv::record<FileEditorOpen>("input", decode_file_editor_open)),
      [](const wv::WebviewInfo& caller, Vaults vaults, Vesko vesko, FileEditorOpen input) {
        // The closure captures the lambda's by-value parameters by reference. That holds because
        // framed_editor calls it before returning; a deferred call would need copies.
        return framed_editor(caller,
                             [&] { return open_file_editor(*vaults, runtime_of(vesko), input); });
      })));
  // The page has to send this after an open: expire_sessions closes a session still unacknowledged
  // after kAcknowledgeWindow, and copy_source_valid refuses one as a copy source.
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_file_editor_ack", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("sessionRef")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string session_ref) {
        return framed_editor(caller, [&] { return acknowledge_file_editor(*vaults, session_ref); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_file_editor_read", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("sessionRef")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string session_ref) {
        return framed_editor(caller, [&] { return read_file_editor(*vaults, session_ref); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_file_editor_save", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), vesko_param(),
                 wv::record<FileEditorSave>("input", decode_file_editor_save)),
      [](const wv::WebviewInfo& caller, Vaults vaults, Vesko vesko, FileEditorSave input) {
        return framed_editor(caller,
                             [&] { return save_file_editor(*vaults, runtime_of(vesko), input); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_file_editor_create", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), vesko_param(),
                 wv::record<FileEditorCreate>("input", decode_file_editor_create)),
      [](const wv::WebviewInfo& caller, Vaults vaults, Vesko vesko, FileEditorCreate input) {
        return framed_editor(
            caller, [&] { return create_file_editor_document(*vaults, runtime_of(vesko), input); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_file_editor_close", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), vesko_param(), wv::text("sessionRef")),
      [](const wv::WebviewInfo& caller, Vaults vaults, Vesko vesko, std::string session_ref) {
        return framed_editor(
            caller, [&] { return close_file_editor(*vaults, runtime_of(vesko), session_ref); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_file_editor_preserve_recovery", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("sessionRef"), wv::text("baseHash"),
                 wv::text("snapshot")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string session_ref,
         std::string base_hash, std::string snapshot) {
        return framed_editor(caller, [&] {
          return preserve_file_editor_recovery(*vaults, session_ref, base_hash, snapshot);
        });
      })));
  // A null answer here means that nothing is stored, not that the call failed.
  OSTREL_TRY_VOID(table.add(
      wv::command("knowledge_file_editor_read_recovery", CommandMode::async,
                  wv::params(wv::plain_window(), vaults_param(), wv::text("sessionRef")),
                  [](const wv::WebviewInfo& caller, Vaults vaults, std::string session_ref) {
                    return framed_editor(
                        caller, [&] { return read_file_editor_recovery(*vaults, session_ref); });
                  })));
  OSTREL_TRY_VOID(table.add(
      wv::command("knowledge_file_editor_dismiss_recovery", CommandMode::async,
                  wv::params(wv::plain_window(), vaults_param(), wv::text("sessionRef"),
                             wv::text("recoveryRef")),
                  [](const wv::WebviewInfo& caller, Vaults vaults, std::string session_ref,
                     std::string recovery_ref) {
                    return framed_editor(caller, [&] {
                      return dismiss_file_editor_recovery(*vaults, session_ref, recovery_ref);
                    });
                  })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
