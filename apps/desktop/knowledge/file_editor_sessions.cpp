#include "apps/desktop/knowledge/file_editor_sessions.hpp"

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::desktop::knowledge {
namespace {

std::atomic<CommitStepHook> g_step_hook{nullptr};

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

FileEditorRuntime runtime_of(const std::shared_ptr<extension::VeskoBridge>& vesko) {
  FileEditorRuntime runtime;
  if (!vesko) {
    runtime.owner = [](const std::string&, const core::Json&) -> core::Result<core::Json> {
      return core::fail(std::string("host_unavailable"));
    };
    return runtime;
  }
  runtime.native_session_id = vesko->native_session_id();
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
  if (session && session->is_string() && *session == runtime.native_session_id) {
    sent = runtime.owner(
        "settle", core::Json{{"intent", intent}, {"permitId", permit_id}, {"outcome", outcome}});
  } else {
    const core::Json* kind = member(outcome, "kind");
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

}  // namespace file_editors
}  // namespace ostrel::desktop::knowledge
