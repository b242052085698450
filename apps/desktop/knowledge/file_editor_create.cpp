// The exclusive creation of a canvas or sheet document through the commit
// journal: the operation id becomes the new document's stable id, and a
// repeated request is answered from its creation records.
#include "apps/desktop/knowledge/file_editor_bodies.hpp"
#include "contexts/knowledge-base/editors/effect_records.hpp"
#include "contexts/knowledge-base/editors/effect_settlement.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"
#include "platform/core/json_sorted.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::knowledge {

// These bytes enter the request digest through the candidate's hash, so after an edit here a
// creation repeated from before it carries a different digest.
const std::string_view kEmptyCanvasTemplate =
    "{\n  \"nodes\": [],\n  \"edges\": [],\n  \"ostrel\": {\n    \"extensionVersion\": 1,\n"
    "    \"revision\": 0\n  }\n}\n";

namespace {

namespace fe = file_editors;
namespace effects = kb::managed_effects;
using fe::as_reply;
using fe::member_or_null;
using fe::rejected;

template <class T>
EditorResult<T> denied() {
  return core::fail(fe::denied());
}

// The length is passed explicitly, so zero bytes inside a document do not cut the text short.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A recorded result: the receipt, or its recorded error as the failure.
EditorResult<core::OrderedJson> recorded_answer(const core::Json& result) {
  // create_transaction records a failed write as an object with an "error" member, so a repeated
  // request fails again instead of passing that object off as a receipt.
  const core::Json& error = member_or_null(result, "error");
  if (!error.is_null()) {
    auto text = core::dump_compact(error);
    if (!text) return denied<core::OrderedJson>();
    return core::fail(std::move(*text));
  }
  return as_reply(result);
}

// Chooses the new document's first bytes. Without a copy source the caller may not send bytes: a
// sheet starts with zero bytes, otherwise the canvas template is used. With one, only a canvas is
// accepted and its bytes must be sent.
EditorResult<std::vector<std::uint8_t>> candidate_of(const FileEditorCreate& input) {
  if (!input.copy_session_ref) {
    if (input.bytes) return denied<std::vector<std::uint8_t>>();
    if (input.editor_id == "sheet") return std::vector<std::uint8_t>();
    return std::vector<std::uint8_t>(kEmptyCanvasTemplate.begin(), kEmptyCanvasTemplate.end());
  }
  // The test for missing bytes stands before the size test, which dereferences them. The limit is
  // inclusive: 67,108,864 bytes pass, one more is refused.
  if (input.copy_session_ref->empty() || input.editor_id != "canvas" || !input.bytes ||
      input.bytes->size() > kEditorByteLimit) {
    return denied<std::vector<std::uint8_t>>();
  }
  // The validator's own message goes to the caller, unlike the other refusals here, which share
  // one text.
  if (auto valid = kb::file_editors::validate_canvas_candidate(*input.bytes); !valid) {
    return core::fail(std::move(valid).error());
  }
  if (!core::is_valid_utf8(text_of(*input.bytes))) return denied<std::vector<std::uint8_t>>();
  return *input.bytes;
}

// Whether the copy names an open, acknowledged canvas session of the vault.
EditorResult<bool> copy_source_valid(FileEditorSessions& sessions, const FileEditorCreate& input) {
  // A request that copies nothing has no source to check, so it counts as valid.
  if (!input.copy_session_ref) return true;
  SharedSession shared;
  {
    // The map lock is released before the session is locked, and the shared pointer keeps the
    // session alive in between. expire_sessions takes the map while holding a session, so waiting
    // for a session with the map held could deadlock.
    auto map = sessions.map.lock();
    if (!map) return denied<bool>();
    auto it = (*map)->by_ref.find(*input.copy_session_ref);
    // An unknown session is answered as false, not as an error, so that the caller can still
    // answer a repeated request whose source has since been closed.
    if (it == (*map)->by_ref.end()) return false;
    shared = it->second;
  }
  auto held = shared->lock();
  if (!held) return denied<bool>();
  const NativeFileEditor& source = **held;
  return !source.closed && source.acknowledged && source.editor_id == "canvas" &&
         source.recent_id == input.recent_id;
}

// Hashing the canonical form makes equal values give equal hashes, whatever order their members
// were built in.
EditorResult<std::string> canonical_hash(const core::Json& value) {
  auto text = core::canonical_json(value);
  if (!text) return denied<std::string>();
  return fe::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                text->size()));
}

// Holds references only, to locals of create_file_editor_document, so it must not outlive the call
// it is built for.
struct Transaction {
  const FileEditorCreate& input;
  const std::vector<std::uint8_t>& candidate;
  const std::string& key;
  const std::string& digest;
  const core::Json& registration;
  const std::string& scope_ref;
};

EditorResult<core::OrderedJson> create_transaction(kb::DocumentStore& store,
                                                   const FileEditorRuntime& runtime,
                                                   const Transaction& t) {
  // expectedHash is the hash of no bytes, standing for a document that does not exist yet. For a
  // new sheet, whose candidate is empty, candidateDigest has the same value.
  const core::Json intent{{"candidateDigest", fe::hash(t.candidate)},
                          {"expectedHash", fe::hash({})},
                          {"nativeSessionId", runtime.native_session_id},
                          {"operationId", t.input.operation_id},
                          {"registrationKey", member_or_null(t.registration, "registrationKey")},
                          {"resourceScope", t.scope_ref}};
  // run_commit returns a recorded failure as an ordinary result, so the write callback leaves the
  // store error here for the check after the commit.
  std::optional<kb::StoreError> failed;
  auto result = fe::run_commit(
      runtime, {.intent = intent,
                .owner = {{"mode", "exclusive-create"},
                          {"recentId", t.input.recent_id},
                          {"relPath", t.input.rel_path},
                          {"stableId", t.input.operation_id}},
                .key = t.key,
                .digest = t.digest,
                .record =
                    [&](std::string_view kind, const core::Json& record) {
                      return effects::record_creation_effect(store, t.input.operation_id, t.key,
                                                             kind, record);
                    },
                .write =
                    [&] {
                      auto created = store.create_bytes_with_initial_identity(
                          t.input.rel_path, t.candidate, true, std::nullopt,
                          std::string("vault-document"), t.input.operation_id);
                      core::OrderedJson receipt;
                      if (!created) {
                        receipt["error"] = created.error().to_json();
                        failed = created.error();
                        // Only an existing target is a decided rejection. After any other store
                        // error it is open whether the document was created, so the settlement is
                        // "unknown", which decided() in the reconciliation pass does not accept as
                        // an ending.
                        return std::pair{
                            std::move(receipt),
                            created.error().code() == kb::StoreErrorCode::TargetExists
                                ? rejected("target-exists")
                                : core::Json{{"kind", "unknown"},
                                             {"reason", "creation-reconciliation-required"}}};
                      }
                      return std::pair{created->to_json(),
                                       core::Json{{"kind", "written"},
                                                  {"afterHash", created->hash},
                                                  {"ownerReceipt", "knowledge-create:" + t.key}}};
                    },
                .outcome_unrecorded = [](const kb::StoreError& e) { return fe::store_error(e); }});
  // A failure of the commit sequence goes first; the store error is reported only once the outcome
  // was recorded and settled.
  if (!result) return result;
  if (failed) return core::fail(fe::store_error(*failed));
  return result;
}

// Answers a repeat without running the creation again. recorded_result works through three
// callbacks bound to this operation's records: read the outcome, record one, and derive one from
// the vault. The caller holds the store lock, as for a first attempt.
EditorResult<core::OrderedJson> answer_recorded(kb::DocumentStore& store,
                                                const FileEditorRuntime& runtime,
                                                const FileEditorCreate& input,
                                                const std::string& key, const core::Json& intent,
                                                const std::string& digest) {
  const std::string& id = input.operation_id;
  auto result = fe::recorded_result(
      runtime, intent, digest,
      {.read_outcome = [&] { return effects::read_creation_effect(store, id, key, "outcome"); },
       .record_outcome =
           [&](const core::Json& record) {
             return effects::record_creation_effect(store, id, key, "outcome", record);
           },
       .settle_from_vault =
           [&] { return effects::settle_creation_from_vault(store, id, intent, key); }});
  if (!result) return core::fail(std::move(result).error());
  return recorded_answer(*result);
}

}  // namespace

EditorResult<core::OrderedJson> create_file_editor_document(OpenVaults& vaults,
                                                            const FileEditorRuntime& runtime,
                                                            const FileEditorCreate& input) {
  // The id comes from the page and becomes the document's stable id, so its form is checked before
  // it is used in any record.
  if (!core::parse_uuid(input.operation_id, {.require_v4 = true})) {
    return denied<core::OrderedJson>();
  }
  // The path decides which editor manages the document; a request naming a different one, or a
  // path with none, is refused.
  const auto editor = kb::file_editors::managed_editor(input.rel_path);
  if (!editor || *editor != input.editor_id) return denied<core::OrderedJson>();
  {
    std::string lower = input.rel_path;
    // Folds ASCII letters only, so "Book.XLSX" is refused like "book.xlsx" while the bytes of
    // other characters stay as they are.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.ends_with(".xlsx")) return denied<core::OrderedJson>();
  }
  const auto candidate = OSTREL_TRY(candidate_of(input));
  // Looked up before the store is locked, so no session is waited for under that lock. An invalid
  // source is only remembered here: it must not stop a repeat from being answered out of the
  // records.
  const bool copy_valid = OSTREL_TRY(copy_source_valid(vaults.file_editor_sessions(), input));
  auto ran = vaults.with_store(
      input.recent_id, [&](kb::DocumentStore& store) -> EditorResult<core::OrderedJson> {
        // settle_operation rebuilds this key from the same two members, so a change here has to be
        // made there too or unfinished creations are no longer found.
        auto key = effects::managed_effect_key(
            core::Json{{"mode", "exclusive-create"}, {"operationId", input.operation_id}});
        if (!key) return core::fail(fe::store_error(key.error()));
        // Covers what the request asks for, not only its id, so the same operation id with another
        // path or content gives another digest. An absent source is written as null to keep the
        // shape constant.
        const auto digest = OSTREL_TRY(canonical_hash(core::Json{
            {"candidateDigest", fe::hash(candidate)},
            {"copySessionRef",
             input.copy_session_ref ? core::Json(*input.copy_session_ref) : core::Json(nullptr)},
            {"editorId", input.editor_id},
            {"recentId", input.recent_id},
            {"relPath", input.rel_path}}));
        auto intent = effects::read_creation_effect(store, input.operation_id, *key, "intent");
        if (!intent) return core::fail(fe::store_error(intent.error()));
        // This must come before the copy check and the runtime's "open": a known operation needs
        // neither a live source session nor a new registration.
        if (*intent) return answer_recorded(store, runtime, input, *key, **intent, digest);
        if (!copy_valid) return denied<core::OrderedJson>();
        // Including the vault's instance id keeps equal operation ids in two vaults from sharing a
        // resource key.
        const auto resource = OSTREL_TRY(
            canonical_hash(core::Json::array({store.vault_instance_id(), input.operation_id})));
        auto registration = runtime.owner(
            "open", core::Json{{"access", "readWrite"},
                               {"contributionId", "ostrel." + input.editor_id + ".file-editor"},
                               {"modelId", "create:" + input.recent_id + ":" + input.operation_id},
                               {"nativeOwner",
                                {{"recentId", input.recent_id}, {"stableId", input.operation_id}}},
                               {"resourceKey", resource}});
        if (!registration) return core::fail(std::move(registration).error());
        const core::Json& scope = member_or_null(*registration, "scopeRef");
        if (!scope.is_string()) return denied<core::OrderedJson>();
        const std::string scope_ref = scope.get<std::string>();
        auto answer = create_transaction(
            store, runtime, Transaction{input, candidate, *key, digest, *registration, scope_ref});
        // The scope is closed whether the creation succeeded or not. If closing fails, that error
        // replaces the answer even when the document was written; a repeat with the same operation
        // id is then answered from the records.
        auto closed = runtime.owner("close", core::Json{{"scopeRef", scope_ref}});
        if (!closed) return core::fail(std::move(closed).error());
        return answer;
      });
  // Two layers of failure: this one means the vault's store could not be used, while the inner
  // result carries the creation's own answer or error.
  if (!ran) return core::fail(fe::failure_text(ran.error()));
  return std::move(*ran);
}

}  // namespace ostrel::desktop::knowledge
