// The store's drafts: the revision draft file of a document that reads,
// written only over the draft (token) and the bytes (base hash) it is based
// on, and the file-editor recovery records, on the vault's own scope.
#include "contexts/knowledge-base/store/store_drafts.hpp"

#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

// The document's text as DocumentStore::read answers it: the draft is kept
// only beside a document that reads.
StoreResult<VaultDocumentContent> read_current(StoreState& state, StoreHold* hold,
                                               std::string_view stable_id) {
  // The lock covers just this read when no hold is given; the content returned is then a snapshot,
  // and the document may change after it.
  return with_held(state, hold, [&](Held& held) { return read_document(held, stable_id); });
}

}  // namespace

// Goes straight to the scope, with no lock and no check that the document reads;
// read_revision_draft makes that check first.
StoreResult<std::optional<versions::RevisionDraftReceipt>> StoreDrafts::read_revision_at(
    std::string_view rel_path) {
  return versions::read_at(state_.scope, rel_path);
}

StoreResult<std::optional<versions::RevisionDraftReceipt>> StoreDrafts::read_revision_draft(
    std::string_view stable_id) {
  // Read only for its failure: the content is dropped, and a document that does not read ends the
  // call before its draft is looked at.
  OSTREL_TRY(read_current(state_, hold_, stable_id));
  return read_revision_at(OSTREL_TRY(versions::path(stable_id)));
}

StoreResult<versions::RevisionDraftReceipt> StoreDrafts::write_revision_draft(
    std::string_view stable_id, const versions::RevisionDraft& snapshot,
    const std::optional<std::string>& expected_token) {
  OSTREL_TRY_VOID(versions::validate_state(snapshot));
  const auto current = OSTREL_TRY(read_current(state_, hold_, stable_id));
  // A draft begun on bytes with hash A is refused once the document hashes to B, before the stored
  // draft is read.
  if (current.hash != snapshot.base_hash) {
    return core::fail(StoreError::make(Code::IdentityConflict, versions::kBaseChanged));
  }
  const auto rel = OSTREL_TRY(versions::path(stable_id));
  const auto stored = OSTREL_TRY(read_revision_at(rel));
  // With "t1" stored, only "t1" is accepted; a missing or different token is refused. With nothing
  // stored, only a missing token is accepted, so "t1" fails there too.
  const bool token_ok =
      stored ? expected_token && *expected_token == stored->token : !expected_token.has_value();
  if (!token_ok)
    return core::fail(StoreError::make(Code::IdentityConflict, versions::kTokenConflict));
  const auto encoded = versions::encode(snapshot);
  if (!encoded) return core::fail(versions::invalid(versions::kCannotEncode));
  // The budget applies to the encoded form, the bytes that would be written, and a draft of
  // exactly that size passes.
  if (encoded->size() > versions::kDraftBudget) {
    return core::fail(StoreError::make(Code::TooLarge, versions::kDraftOverBudget));
  }
  // The receipt carries the token of this write, which the caller must present for the next one.
  auto token = OSTREL_TRY(versions::write_at(state_.scope, rel, *encoded));
  return versions::RevisionDraftReceipt{snapshot, std::move(token)};
}

// This call and the two below use the scope directly: none takes the store's lock or reads the
// document through read_current first.
StoreResult<versions::FileEditorRecoveryReceipt> StoreDrafts::preserve_file_editor_recovery(
    std::string_view stable_id, const versions::FileEditorRecovery& recovery) {
  return versions::preserve(state_.scope, stable_id, recovery);
}

StoreResult<std::optional<versions::FileEditorRecoveryReceipt>>
StoreDrafts::read_file_editor_recovery(std::string_view stable_id, std::string_view editor_id) {
  return versions::read(state_.scope, stable_id, editor_id);
}

StoreStatus StoreDrafts::dismiss_file_editor_recovery(std::string_view stable_id,
                                                      std::string_view editor_id,
                                                      std::string_view recovery_ref) {
  return versions::dismiss(state_.scope, stable_id, editor_id, recovery_ref);
}

}  // namespace ostrel::kb
