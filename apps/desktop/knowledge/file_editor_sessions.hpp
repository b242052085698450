#pragma once
// The native sessions of the extension-contributed file editors (canvas,
// sheet) and the helpers every file-editor command shares: the session map
// the vault bridge owns, the session lookup, the one error text of the
// session rules, the rendering of store failures, and the settlement of a
// commit journal entry with the extension runtime.
//
// Locks: a session's own lock, then its vault's store lock; the open body
// takes the session map lock inside the store lock, close and
// reconciliation inside a session lock; the map lock is held only to look
// up, insert, remove or test one entry and never across a runtime call.
// Reconciliation only ever try-locks sessions and stores.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apps/desktop/knowledge/vault_failure.hpp"
#include "contexts/knowledge-base/editors/canvas_validation.hpp"
#include "contexts/knowledge-base/editors/effect_settlement.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {
class FileEditorOwner;
}  // namespace ostrel::desktop

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kEditorScopeDenied = kb::file_editors::kScopeDenied;
inline constexpr std::string_view kReconcileRequired = "FILE_COMMIT_RECONCILE_REQUIRED";
inline constexpr std::string_view kOperationReused = "FILE_COMMIT_OPERATION_REUSED";
// An unacknowledged session may be acknowledged for this long after it
// was opened; reconciliation closes it afterwards.
inline constexpr std::chrono::seconds kAcknowledgeWindow{30};
inline constexpr std::size_t kReconcileBatch = 256;

using SteadyTime = std::chrono::steady_clock::time_point;

struct NativeFileEditor {
  std::string recent_id;
  std::string stable_id;
  std::string editor_id;  // "canvas" or "sheet"
  SteadyTime opened_at;
  core::Json registration;  // the runtime's whole reply to "file-editor.open"
  bool closed = false;
  bool acknowledged = false;

  // Whether the runtime registered the session for writing.
  bool writable() const;
};

using SharedSession = std::shared_ptr<core::Guarded<NativeFileEditor>>;

struct SessionMap {
  std::unordered_map<std::string, SharedSession> by_ref;
  // Opens in flight per vault: the runtime has (or is about to have) a
  // grant whose session is not in by_ref yet, so reconciliation must not
  // report that vault's unknown grants as orphaned.
  std::map<std::string, int, std::less<>> opening;
};

class FileEditorSessions {
 public:
  core::Guarded<SessionMap> map;
  // Where the next reconciliation pass starts in the runtime's lists, so
  // operations that stay unfinished never hide the ones after them.
  std::atomic<std::size_t> operation_cursor{0};
  std::atomic<std::size_t> grant_cursor{0};
  // The clock of opening and acknowledging (tests move it).
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// The extension runtime as the bodies reach it: `owner` is
// FileEditorOwner::file_editor_owner, which adds the native session id.
struct FileEditorRuntime {
  std::function<core::Result<core::Json>(const std::string& method, const core::Json& payload)>
      owner;
  std::string native_session_id;
};
FileEditorRuntime runtime_of(const std::shared_ptr<FileEditorOwner>& vesko);

// A body's answer or its error text.
template <class T>
using EditorResult = core::Result<T, std::string>;

// The durable points of a commit (saves and creations), where crash tests
// stop the program.
enum class CommitStep { issued, intent_recorded, entered, written, outcome_recorded, settled };
std::string_view commit_step_name(CommitStep step);
using CommitStepHook = void (*)(CommitStep step);
void set_commit_step_hook(CommitStepHook hook);
void reached(CommitStep step);

namespace file_editors {

std::string denied();
// The compact JSON text {"code","message"[,"path"]}.
std::string store_error(const kb::StoreError& error);
// A vault failure as a file-editor error: a refusal of the host itself (a
// poisoned lock) is the session refusal, a store failure its JSON text.
std::string failure_text(const VaultFailure& failure);
std::string hash(std::span<const std::uint8_t> bytes);
// The session under `session_ref` (exact bytes), or the refusal.
EditorResult<SharedSession> session(FileEditorSessions& sessions, std::string_view session_ref);
// Settles one journal entry: "settle" for an intent of the current native
// session, "recover" for a decided outcome of an earlier one, otherwise
// FILE_COMMIT_RECONCILE_REQUIRED with nothing sent.
core::Status<std::string> settle_journal(const FileEditorRuntime& runtime, const core::Json& intent,
                                         const core::Json& permit_id, const core::Json& outcome);

// The member `key` of an object; null when absent or not an object.
const core::Json& member_or_null(const core::Json& object, const char* key);
// The settlement of a commit that stopped for `reason`.
core::Json rejected(std::string_view reason);
// A value recorded in the vault, given back in the order it was stored
// (null when it cannot be written).
core::OrderedJson as_reply(const core::Json& value);
// Settles a commit that stopped for `reason`: the settle's failure, or
// `answer`.
std::string settle_refusal(const FileEditorRuntime& runtime, const core::Json& intent,
                           const std::string& permit, std::string_view reason, std::string answer);

// One commit of a save or a creation, in the journal's order: the permit is
// issued, the intent recorded, the owner entered, the document written, the
// outcome recorded, the entry settled. A step that fails settles what it can
// and stops there.
struct CommitSequence {
  core::Json intent;
  core::Json owner;  // the intent record's "owner"
  std::string key;
  std::string digest;
  // Records the "intent" or the "outcome" of this operation.
  std::function<kb::StoreStatus(std::string_view kind, const core::Json& record)> record;
  // Writes the candidate: the receipt (or its error) and its settlement.
  std::function<std::pair<core::OrderedJson, core::Json>()> write;
  // The failure when the outcome cannot be recorded.
  std::function<std::string(const kb::StoreError&)> outcome_unrecorded;
};
EditorResult<core::OrderedJson> run_commit(const FileEditorRuntime& runtime,
                                           const CommitSequence& commit);

// The records of one journaled request (a save or a creation), under its key.
struct RequestRecords {
  std::function<kb::StoreResult<std::optional<core::Json>>()> read_outcome;
  std::function<kb::StoreStatus(const core::Json&)> record_outcome;
  // The outcome decided from the document itself.
  std::function<kb::StoreResult<kb::managed_effects::VaultSettlement>()> settle_from_vault;
};

// The recorded result of a request whose intent record `intent` is written
// already: from its outcome or, when the outcome never got written, from
// the document itself (then recorded), once its journal entry is settled.
// Another request under the same operation is kOperationReused; an outcome
// that cannot be decided or recorded is kReconcileRequired.
EditorResult<core::Json> recorded_result(const FileEditorRuntime& runtime, const core::Json& intent,
                                         const std::string& digest, const RequestRecords& records);

}  // namespace file_editors

// A session map for a new vault bridge.
std::shared_ptr<FileEditorSessions> make_file_editor_sessions();

}  // namespace ostrel::desktop::knowledge
