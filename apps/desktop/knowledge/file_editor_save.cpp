// The journaled save of a file-editor session's document.
#include <algorithm>

#include "apps/desktop/knowledge/file_editor_bodies.hpp"
#include "contexts/knowledge-base/editors/effect_records.hpp"
#include "contexts/knowledge-base/editors/effect_settlement.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"
#include "contexts/tabra/workbook_patch.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json_bytes.hpp"
#include "platform/core/json_sink.hpp"
#include "platform/core/json_sorted.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::knowledge {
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

// Folds A to Z by hand before comparing, so the answer does not depend on the locale: "Q1.XLSX"
// ends in ".xlsx" and matches.
bool ends_with_xlsx(std::string_view name) {
  // For a shorter name size() - 5 would wrap around and substr would throw.
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".xlsx";
}

struct Candidate {
  std::vector<std::uint8_t> bytes;
};

// Either the candidate bytes or an answer that ends the save at once.
struct Prepared {
  std::optional<Candidate> candidate;
  // Set for a stale workbook, before anything is recorded or written; candidate then stays empty.
  std::optional<core::OrderedJson> answer;
};

// Takes the new content from one of three sources: a stored version, patches over the current
// workbook, or bytes sent by the caller. Each source refuses the request fields of the others, so
// a mixed request is denied rather than settled by precedence. The store is only read here; commit
// does the writing.
EditorResult<Prepared> prepare_candidate(kb::DocumentStore& store, const NativeFileEditor& session,
                                         const FileEditorSave& input, std::string_view name) {
  Prepared prepared;
  if (input.version_id) {
    if (input.bytes || input.patches) return denied<Prepared>();
    auto version = store.read_version_bytes(session.stable_id, *input.version_id);
    if (!version) return core::fail(fe::store_error(version.error()));
    // These bytes feed the size check and the candidate digest. The write goes by version id in
    // commit, which also passes before_hash, so staleness is not tested here.
    prepared.candidate = Candidate{std::move(version->bytes)};
    return prepared;
  }
  if (ends_with_xlsx(name)) {
    if (input.bytes || !input.patches) return denied<Prepared>();
    auto current = store.read_bytes(session.stable_id);
    if (!current) return core::fail(fe::store_error(current.error()));
    const std::string current_hash = fe::hash(current->bytes);
    // Patches fit only the workbook the caller saw, so the hash is compared before they are
    // applied. before_hash still goes to the store with the later write, which covers a change
    // made in between.
    if (current_hash != input.before_hash) {
      core::OrderedJson conflict;
      conflict["beforeHash"] = input.before_hash;
      conflict["committed"] = false;
      conflict["currentHash"] = current_hash;
      conflict["kind"] = "stale-hash";
      conflict["message"] = "The file changed externally";
      conflict["recoverable"] = true;
      core::OrderedJson answer;
      answer["conflict"] = std::move(conflict);
      answer["outcome"] = "conflict";
      prepared.answer = std::move(answer);
      return prepared;
    }
    const std::string_view package(reinterpret_cast<const char*>(current->bytes.data()),
                                   current->bytes.size());
    auto patched = tabra::xlsx::apply_patches(package, *input.patches);
    if (!patched) return core::fail(patched.error().display());
    prepared.candidate = Candidate{std::vector<std::uint8_t>(patched->begin(), patched->end())};
    return prepared;
  }
  if (input.patches || !input.bytes) return denied<Prepared>();
  // A canvas has its own validator, whose error is passed on as it is. Content for any other
  // editor must be valid UTF-8, and a failure there gives the plain denial.
  if (session.editor_id == "canvas") {
    if (auto valid = kb::file_editors::validate_canvas_candidate(*input.bytes); !valid) {
      return core::fail(std::move(valid).error());
    }
  } else if (!core::is_valid_utf8(std::string_view(
                 reinterpret_cast<const char*>(input.bytes->data()), input.bytes->size()))) {
    return denied<Prepared>();
  }
  prepared.candidate = Candidate{*input.bytes};
  return prepared;
}

// Answers a request whose intent is recorded already: from its outcome, or,
// when the outcome never got written, from the document itself.
EditorResult<core::OrderedJson> answer_recorded(kb::DocumentStore& store,
                                                const FileEditorRuntime& runtime,
                                                const NativeFileEditor& session,
                                                const std::string& key, const core::Json& intent,
                                                const std::string& digest) {
  const std::string& id = session.stable_id;
  auto result = fe::recorded_result(
      runtime, intent, digest,
      {.read_outcome = [&] { return effects::read_managed_effect(store, id, key, "outcome"); },
       .record_outcome =
           [&](const core::Json& record) {
             return effects::record_managed_effect(store, id, key, "outcome", record);
           },
       .settle_from_vault =
           [&] {
             // The recorded entry wraps the original intent in its own "intent" member, and
             // settlement is given that inner part.
             return effects::settle_save_from_vault(store, id, member_or_null(intent, "intent"),
                                                    key);
           }});
  if (!result) return core::fail(std::move(result).error());
  return as_reply(*result);
}

EditorResult<core::OrderedJson> commit(kb::DocumentStore& store, const FileEditorRuntime& runtime,
                                       const NativeFileEditor& session, const FileEditorSave& input,
                                       const std::string& key, const std::string& digest,
                                       const Candidate& candidate) {
  const core::Json& registration_key = member_or_null(session.registration, "registrationKey");
  // candidateDigest covers the resulting content, while digest covers the request as sent. For a
  // patch save the first is the hash of the patched workbook and the second is taken over the
  // patch list.
  const core::Json intent{
      {"candidateDigest", fe::hash(candidate.bytes)}, {"expectedHash", input.before_hash},
      {"nativeSessionId", runtime.native_session_id}, {"operationId", input.operation_id},
      {"registrationKey", registration_key},          {"resourceScope", input.session_ref}};
  return fe::run_commit(
      runtime,
      {.intent = intent,
       .owner = {{"mode", "save"},
                 {"recentId", session.recent_id},
                 {"stableId", session.stable_id}},
       .key = key,
       .digest = digest,
       .record =
           [&](std::string_view kind, const core::Json& record) {
             return effects::record_managed_effect(store, session.stable_id, key, kind, record);
           },
       .write =
           [&] {
             auto written =
                 input.version_id
                     ? store.restore_binary_version(session.stable_id, *input.version_id,
                                                    input.before_hash)
                     : store.write_bytes(session.stable_id, candidate.bytes, input.before_hash);
             core::OrderedJson receipt;
             // Each return pairs a JSON receipt with an outcome record. The lambda declares no
             // return type, so its branches must keep yielding the same pair type.
             if (!written) {
               receipt["error"] = written.error().to_json();
               return std::pair{std::move(receipt), rejected("owner-write-refused")};
             }
             if (const auto* done = std::get_if<kb::WrittenOutcome>(&written->value)) {
               return std::pair{written->to_json(),
                                core::Json{{"kind", "written"},
                                           {"afterHash", done->after_hash},
                                           {"ownerReceipt", "knowledge-effect:" + key}}};
             }
             // std::get throws on another alternative, so a new outcome type in the variant needs
             // its own branch before this line.
             const auto& conflict = std::get<kb::VaultWriteConflict>(written->value);
             // A conflict with committed set means the write went through and the file changed
             // afterwards, so the outcome is unknown; a rejection would say that nothing was
             // written.
             return std::pair{
                 written->to_json(),
                 conflict.committed
                     ? core::Json{{"kind", "unknown"}, {"reason", "post-commit-external-change"}}
                     : rejected("cas-conflict")};
           },
       .outcome_unrecorded =
           [](const kb::StoreError&) { return std::string(kReconcileRequired); }});
}

// Bytes as the canonical writer puts them: the array of integers.
void add_bytes(core::Sha256& hash, const std::optional<std::vector<std::uint8_t>>& bytes) {
  // An absent value hashes as null and an empty vector as an empty array, so the two give
  // different digests.
  if (!bytes) {
    hash.update("null");
    return;
  }
  (void)core::write_json_byte_array(*bytes, [&](std::string_view chunk) -> core::Status<> {
    // Hashing successive chunks equals hashing the joined text, so the chunk size does not affect
    // the digest.
    hash.update(chunk);
    return {};
  });
}

}  // namespace

// Requests with equal fields give equal digests. The operation id and session ref are left out,
// since they go into the effect key. With before_hash "h", bytes 1 and 2 and nothing else, the
// hashed text is {"beforeHash":"h","bytes":[1,2],"patches":null,"versionId":null}.
EditorResult<std::string> save_request_digest(const FileEditorSave& input) {
  // The canonical writer's text of the request's four members, in its key
  // order, streamed into the hash so that the bytes are never held as text.
  core::Sha256 hash;
  std::string text;
  core::JsonCheckedTextSink sink(text);
  // Moves the text written so far into the hash and empties the buffer, which the sink goes on
  // using. It must run before add_bytes, which bypasses the sink, or the members would be hashed
  // out of order.
  const auto flush = [&] {
    hash.update(text);
    text.clear();
  };
  sink.raw("{");
  core::json_key(sink, "beforeHash", true);
  sink.string(input.before_hash);
  core::json_key(sink, "bytes");
  if (!sink.ok()) return denied<std::string>();
  flush();
  add_bytes(hash, input.bytes);
  core::json_key(sink, "patches");
  if (input.patches) {
    auto patches = core::canonical_json(tabra::xlsx::serialize_list(*input.patches));
    if (!patches) return denied<std::string>();
    sink.raw(*patches);
  } else {
    sink.null();
  }
  core::json_key(sink, "versionId");
  if (input.version_id) {
    sink.string(*input.version_id);
  } else {
    sink.null();
  }
  sink.raw("}");
  if (!sink.ok()) return denied<std::string>();
  flush();
  return hash.finish_content_hash();
}

// The session lock is held until the result is ready, so two saves on one session run one after
// the other and a close waits for a running save.
EditorResult<core::OrderedJson> save_file_editor(OpenVaults& vaults,
                                                 const FileEditorRuntime& runtime,
                                                 const FileEditorSave& input) {
  // These checks need neither session nor store, so they come first. A size equal to its limit
  // passes.
  if ((input.bytes && input.bytes->size() > kEditorByteLimit) ||
      (input.patches && input.patches->size() > kPatchLimit) ||
      !core::parse_uuid(input.operation_id)) {
    return denied<core::OrderedJson>();
  }
  auto shared = OSTREL_TRY(fe::session(vaults.file_editor_sessions(), input.session_ref));
  auto held = shared->lock();
  if (!held) return denied<core::OrderedJson>();
  const NativeFileEditor& session = **held;
  // A session registered for reading never writes, whatever the runtime
  // would answer to "issue".
  if (session.closed || !session.acknowledged || !session.writable()) {
    return denied<core::OrderedJson>();
  }
  auto ran = vaults.with_store_holding(
      session.stable_id, session.recent_id,
      [&](kb::DocumentStore& store) -> EditorResult<core::OrderedJson> {
        auto name = store.document_name(session.stable_id);
        if (!name) return core::fail(fe::store_error(name.error()));
        const auto editor = kb::file_editors::managed_editor(*name);
        // The editor is worked out again from the current name, so a document renamed since the
        // open to a type of another editor is refused.
        if (!editor || *editor != session.editor_id) return denied<core::OrderedJson>();
        // A retry with the same operation id in the same session yields the same key and so finds
        // the earlier intent.
        auto key = effects::managed_effect_key(
            core::Json{{"operationId", input.operation_id}, {"scopeRef", input.session_ref}});
        if (!key) return core::fail(fe::store_error(key.error()));
        const auto digest = OSTREL_TRY(save_request_digest(input));
        auto intent = effects::read_managed_effect(store, session.stable_id, *key, "intent");
        if (!intent) return core::fail(fe::store_error(intent.error()));
        // This lookup has to precede prepare_candidate. The retry of a workbook save that
        // succeeded still carries the old before_hash, and preparing it again would answer
        // stale-hash instead of the recorded result.
        if (*intent) return answer_recorded(store, runtime, session, *key, **intent, digest);
        auto prepared = OSTREL_TRY(prepare_candidate(store, session, input, *name));
        if (prepared.answer) return std::move(*prepared.answer);
        // The first size check saw just the request's own bytes; a stored version or a patched
        // workbook is measured here for the first time.
        if (prepared.candidate->bytes.size() > kEditorByteLimit) return denied<core::OrderedJson>();
        return commit(store, runtime, session, input, *key, digest, *prepared.candidate);
      });
  if (!ran) return core::fail(fe::failure_text(ran.error()));
  return std::move(*ran);
}

}  // namespace ostrel::desktop::knowledge
