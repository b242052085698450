// The store's revision drafts: the draft file of a document that reads,
// written only over the draft (token) and the bytes (base hash) it is based on.
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;
namespace rd = revision_draft;

}  // namespace

StoreResult<std::optional<rd::RevisionDraftReceipt>> DocumentStore::read_revision_at(
    std::string_view rel_path) {
  return rd::read_at(scope(), rel_path);
}

StoreResult<std::optional<rd::RevisionDraftReceipt>> DocumentStore::read_revision_draft(
    std::string_view stable_id) {
  OSTREL_TRY(read(stable_id));
  return read_revision_at(OSTREL_TRY(rd::path(stable_id)));
}

StoreResult<rd::RevisionDraftReceipt> DocumentStore::write_revision_draft(
    std::string_view stable_id, const rd::RevisionDraft& snapshot,
    const std::optional<std::string>& expected_token) {
  OSTREL_TRY_VOID(rd::validate_state(snapshot));
  const auto current = OSTREL_TRY(read(stable_id));
  if (current.hash != snapshot.base_hash) {
    return core::fail(StoreError::make(Code::IdentityConflict, rd::kBaseChanged));
  }
  const auto rel = OSTREL_TRY(rd::path(stable_id));
  const auto stored = OSTREL_TRY(read_revision_at(rel));
  const bool token_ok =
      stored ? expected_token && *expected_token == stored->token : !expected_token.has_value();
  if (!token_ok) return core::fail(StoreError::make(Code::IdentityConflict, rd::kTokenConflict));
  const auto encoded = rd::encode(snapshot);
  if (!encoded) return core::fail(rd::invalid(rd::kCannotEncode));
  if (encoded->size() > rd::kDraftBudget) {
    return core::fail(StoreError::make(Code::TooLarge, rd::kOverBudget));
  }
  auto token = OSTREL_TRY(rd::write_at(scope(), rel, *encoded));
  return rd::RevisionDraftReceipt{snapshot, std::move(token)};
}

}  // namespace ostrel::kb
