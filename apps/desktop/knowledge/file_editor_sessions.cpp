/*
 * Turns a file editor's commit into calls on the extension runtime and its failures into error
 * texts. Callers get a runtime from runtime_of, find their session by reference in the shared map,
 * and pass the recorded intent, permit and outcome to settle_journal, which picks the runtime
 * method from the native session id in the intent. recorded_result answers a repeated request: it
 * checks the digest, reads or decides the outcome, records it, settles it and then returns the
 * stored result. The commit step hook is the one piece of global state.
 */
#include "apps/desktop/knowledge/file_editor_sessions.hpp"

#include "apps/desktop/ports/file_editor_owner.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::desktop::knowledge {
namespace {

std::atomic<CommitStepHook> g_step_hook{nullptr};

// The pointer leads into `object`, so it holds only while that value lives unchanged. A JSON null
// member still gives a non-null pointer.
const core::Json* member(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool NativeFileEditor::writable() const {
  const core::Json* access = member(registration, "access");
  return access && access->is_string() && access->get_ref<const std::string&>() == "readWrite";
}

FileEditorRuntime runtime_of(const std::shared_ptr<FileEditorOwner>& vesko) {
  FileEditorRuntime runtime;
  if (!vesko) {
    // `owner` is set even without a host, so callers invoke it untested and get an ordinary
    // failure. The native session id stays empty here.
    runtime.owner = [](const std::string&, const core::Json&) -> core::Result<core::Json> {
      return core::fail(std::string("host_unavailable"));
    };
    return runtime;
  }
  runtime.native_session_id = vesko->native_session_id();
  // Capturing the shared pointer keeps the owner alive as long as any copy of this runtime.
  runtime.owner = [vesko](const std::string& method, const core::Json& payload) {
    return vesko->file_editor_owner(method, payload);
  };
  return runtime;
}

std::string_view commit_step_name(CommitStep step) {
  switch (step) {
    case CommitStep::issued: return "issued";
    case CommitStep::intent_recorded: return "intent-recorded";
    case CommitStep::entered: return "entered";
    case CommitStep::written: return "written";
    case CommitStep::outcome_recorded: return "outcome-recorded";
    case CommitStep::settled: return "settled";
  }
  return "";
}

void set_commit_step_hook(CommitStepHook hook) { g_step_hook.store(hook); }

void reached(CommitStep step) {
  // One load serves both the test and the call, so a hook cleared in between cannot leave a null
  // pointer to call.
  if (auto hook = g_step_hook.load()) hook(step);
}

std::shared_ptr<FileEditorSessions> make_file_editor_sessions() {
  return std::make_shared<FileEditorSessions>();
}

namespace file_editors {

std::string denied() { return std::string(kEditorScopeDenied); }

std::string store_error(const kb::StoreError& error) {
  auto text = core::dump_compact(error.to_json());
  if (!text) return denied();
  return std::move(*text);
}

std::string failure_text(const VaultFailure& failure) {
  if (failure.host_refusal()) return denied();
  return envelope(failure);
}

std::string hash(std::span<const std::uint8_t> bytes) { return kb::content_hash(bytes); }

// The map lock ends with this function, and the shared pointer keeps the session alive if its
// entry is removed afterwards. The session comes back unlocked and may already be closed, which
// the caller has to check under its lock.
EditorResult<SharedSession> session(FileEditorSessions& sessions, std::string_view session_ref) {
  auto held = sessions.map.lock();
  if (!held) return core::fail(denied());
  auto it = (*held)->by_ref.find(std::string(session_ref));
  if (it == (*held)->by_ref.end()) return core::fail(denied());
  return it->second;
}

core::Status<std::string> settle_journal(const FileEditorRuntime& runtime, const core::Json& intent,
                                         const core::Json& permit_id, const core::Json& outcome) {
  const core::Json* session = member(intent, "nativeSessionId");
  core::Result<core::Json> sent;
  // An intent whose session id is missing or not a string counts as one of an earlier session.
  if (session && session->is_string() && *session == runtime.native_session_id) {
    sent = runtime.owner(
        "settle", core::Json{{"intent", intent}, {"permitId", permit_id}, {"outcome", outcome}});
  } else {
    const core::Json* kind = member(outcome, "kind");
    // For example, {"kind":"rejected"} goes on to "recover", while a null outcome or another kind
    // stops here.
    if (!kind || (*kind != "rejected" && *kind != "written")) {
      return core::fail(std::string(kReconcileRequired));
    }
    core::Json entry{{"intent", intent}, {"permitId", permit_id}, {"outcome", outcome}};
    sent = runtime.owner("recover", core::Json{{"closedScopes", core::Json::array()},
                                               {"settlements", core::Json::array({entry})}});
  }
  if (!sent) return core::fail(std::move(sent).error());
  return {};
}

const core::Json& member_or_null(const core::Json& object, const char* key) {
  // Static, so the returned reference stays valid after the call when the member is absent.
  static const core::Json null_value;
  const core::Json* found = member(object, key);
  return found ? *found : null_value;
}

core::Json rejected(std::string_view reason) {
  return core::Json{{"kind", "rejected"}, {"reason", std::string(reason)}};
}

core::OrderedJson as_reply(const core::Json& value) {
  auto text = core::dump_compact(value);
  if (!text) return core::OrderedJson(nullptr);
  auto parsed = core::parse_ordered_json(*text);
  return parsed ? std::move(*parsed) : core::OrderedJson(nullptr);
}

std::string settle_refusal(const FileEditorRuntime& runtime, const core::Json& intent,
                           const std::string& permit, std::string_view reason, std::string answer) {
  // The settlement comes first: if it fails, its error replaces `answer`.
  auto settled = settle_journal(runtime, intent, permit, rejected(reason));
  if (!settled) return std::move(settled).error();
  return answer;
}

EditorResult<core::Json> recorded_result(const FileEditorRuntime& runtime, const core::Json& intent,
                                         const std::string& digest, const RequestRecords& records) {
  const core::Json& recorded_digest = member_or_null(intent, "requestDigest");
  // Checked before any record is read or settled, so a request with different content changes
  // nothing. An intent without a string digest is refused too.
  if (!recorded_digest.is_string() || recorded_digest != digest) {
    return core::fail(std::string(kOperationReused));
  }
  auto outcome = records.read_outcome();
  if (!outcome) return core::fail(store_error(outcome.error()));
  if (!*outcome) {
    auto decided = records.settle_from_vault();
    if (!decided) return core::fail(std::string(kReconcileRequired));
    core::Json record{{"permitId", member_or_null(intent, "permitId")},
                      {"result", decided->result},
                      {"settlement", decided->settlement}};
    // Recorded before settling: if the settlement below fails, the next call finds this outcome
    // and settles it again without deciding anew from the document.
    if (auto written = records.record_outcome(record); !written) {
      return core::fail(std::string(kReconcileRequired));
    }
    outcome = std::optional<core::Json>(std::move(record));
  }
  if (auto settled = settle_journal(runtime, member_or_null(intent, "intent"),
                                    member_or_null(intent, "permitId"),
                                    member_or_null(**outcome, "settlement"));
      !settled) {
    return core::fail(std::move(settled).error());
  }
  return member_or_null(**outcome, "result");
}

}  // namespace file_editors
}  // namespace ostrel::desktop::knowledge
