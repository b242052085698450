// The store's revision drafts: the draft file of a document that reads,
// written only over the draft (token) and the bytes (base hash) it is based on.
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

}  // namespace

// Takes a path and does not read the document; the two calls below do that themselves before they
// come here.
StoreResult<std::optional<versions::RevisionDraftReceipt>> DocumentStore::read_revision_at(
    std::string_view rel_path) {
  return versions::read_at(scope(), rel_path);
}

// The document's content is dropped: the read is there for its error, so a draft is not returned
// for a document that does not read.
StoreResult<std::optional<versions::RevisionDraftReceipt>> DocumentStore::read_revision_draft(
    std::string_view stable_id) {
  OSTREL_TRY(read(stable_id));
  return read_revision_at(OSTREL_TRY(versions::path(stable_id)));
}

StoreResult<versions::RevisionDraftReceipt> DocumentStore::write_revision_draft(
    std::string_view stable_id, const versions::RevisionDraft& snapshot,
    const std::optional<std::string>& expected_token) {
  OSTREL_TRY_VOID(versions::validate_state(snapshot));
  const auto current = OSTREL_TRY(read(stable_id));
  // The draft must be based on the bytes now on disk; otherwise it is refused before any stored
  // draft is looked at.
  if (current.hash != snapshot.base_hash) {
    return core::fail(StoreError::make(Code::IdentityConflict, versions::kBaseChanged));
  }
  const auto rel = OSTREL_TRY(versions::path(stable_id));
  const auto stored = OSTREL_TRY(read_revision_at(rel));
  // With a stored token "a", only an expected "a" passes; none or "b" conflicts. With no stored
  // draft only an absent token passes, so a first write cannot claim to replace something.
  const bool token_ok =
      stored ? expected_token && *expected_token == stored->token : !expected_token.has_value();
  if (!token_ok)
    return core::fail(StoreError::make(Code::IdentityConflict, versions::kTokenConflict));
  const auto encoded = versions::encode(snapshot);
  if (!encoded) return core::fail(versions::invalid(versions::kCannotEncode));
  // The budget applies to the encoded form, the bytes that would be written, and is checked before
  // the write so an oversized draft leaves the stored one alone.
  if (encoded->size() > versions::kDraftBudget) {
    return core::fail(StoreError::make(Code::TooLarge, versions::kDraftOverBudget));
  }
  auto token = OSTREL_TRY(versions::write_at(scope(), rel, *encoded));
  return versions::RevisionDraftReceipt{snapshot, std::move(token)};
}

}  // namespace ostrel::kb
