// The journaled commit sequence that saves and creations share.
#include "apps/desktop/knowledge/file_editor_sessions.hpp"
#include "platform/core/json_sorted.hpp"

namespace ostrel::desktop::knowledge::file_editors {

// Each step leaves a trace that the next one relies on: permit, recorded intent, entered journal,
// document, recorded outcome, settlement. The caller must hold the store lock throughout, or a
// reconciliation pass could examine the operation halfway.
EditorResult<core::OrderedJson> run_commit(const FileEditorRuntime& runtime,
                                           const CommitSequence& commit) {
  const core::Json& intent = commit.intent;
  auto issued = runtime.owner("issue", core::Json{{"intent", intent}});
  if (!issued) return core::fail(std::move(issued).error());
  // No permit means no intent was recorded yet, so there is nothing to settle.
  if (member_or_null(*issued, "kind") != "permit")
    return core::fail(std::string(kReconcileRequired));
  const core::Json& permit_value = member_or_null(*issued, "permitId");
  if (!permit_value.is_string()) return core::fail(denied());
  const std::string permit = permit_value.get<std::string>();
  reached(CommitStep::issued);

  const core::Json intent_record{{"intent", intent},
                                 {"journalKey", commit.key},
                                 {"owner", commit.owner},
                                 {"permitId", permit},
                                 {"requestDigest", commit.digest}};
  // Recorded before the document is touched: if the program stops later, settle_operation finds
  // this record, compares its intent and permitId with the runtime's, and works out the ending
  // from the vault.
  if (auto recorded = commit.record("intent", intent_record); !recorded) {
    return core::fail(settle_refusal(runtime, intent, permit, "journal-unavailable",
                                     store_error(recorded.error())));
  }
  reached(CommitStep::intent_recorded);

  if (auto entered = runtime.owner("enter", core::Json{{"intent", intent}, {"permitId", permit}});
      !entered) {
    return core::fail(
        settle_refusal(runtime, intent, permit, "enter-rejected", std::move(entered).error()));
  }
  reached(CommitStep::entered);

  // A failed write is no early exit: it comes back as a result with its own settlement and is
  // recorded like a success.
  auto [result, settlement] = commit.write();
  reached(CommitStep::written);

  const core::Json outcome_record{
      {"permitId", permit}, {"result", core::to_sorted(result)}, {"settlement", settlement}};
  if (auto recorded = commit.record("outcome", outcome_record); !recorded) {
    // The runtime's entry is settled as undecided rather than left entered;
    // a repeat finds the intent alone and decides from the vault.
    (void)settle_journal(
        runtime, intent, permit,
        core::Json{{"kind", "unknown"}, {"reason", "outcome-journal-unavailable"}});
    return core::fail(commit.outcome_unrecorded(recorded.error()));
  }
  reached(CommitStep::outcome_recorded);

  // If this fails the document may already be written, yet the caller gets an error; the recorded
  // outcome lets a later pass settle it.
  if (auto settled = settle_journal(runtime, intent, permit, settlement); !settled) {
    return core::fail(std::move(settled).error());
  }
  reached(CommitStep::settled);
  return std::move(result);
}

}  // namespace ostrel::desktop::knowledge::file_editors
