/*
 * Works out the missing outcome of a journalled save or creation by comparing what the vault holds
 * now with what the intent recorded. Both entry points return a result payload, shaped like an
 * ordinary write answer or an error, paired with a settlement of kind "written" or "rejected". A
 * failed return is no verdict: nothing has been decided and the same call can be made again. No
 * journal record is written here, though settling a creation may change the store by adopting a
 * file.
 */
#include "contexts/knowledge-base/editors/effect_settlement.hpp"

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/json_sorted.hpp"

namespace ostrel::kb::managed_effects {
namespace {

// A non-object, a missing key and a non-string value all read as empty text, so a malformed intent
// fails the digest comparison instead of throwing.
std::string text_at(const core::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Json rejected(std::string_view reason) {
  return core::Json{{"kind", "rejected"}, {"reason", std::string(reason)}};
}

core::Json error_result(const StoreError& error) {
  return core::Json{{"error", core::to_sorted(error.to_json())}};
}

// NotFound is the one read error that settles a save, since a missing document cannot hold the
// candidate. Other errors say nothing about the content and go back to the caller.
bool document_gone(const StoreError& error) { return error.code() == StoreErrorCode::NotFound; }

}  // namespace

StoreResult<VaultSettlement> settle_save_from_vault(DocumentStore& store,
                                                    std::string_view stable_id,
                                                    const core::Json& intent,
                                                    std::string_view journal_key) {
  auto current = store.read_bytes(stable_id);
  if (!current) {
    if (!document_gone(current.error())) return core::fail(std::move(current).error());
    return VaultSettlement{error_result(current.error()), rejected("native-document-unavailable")};
  }
  const std::string hash = content_hash(std::span<const std::uint8_t>(current->bytes));
  // The candidate is tested before the expected hash. When a save would not have changed the bytes
  // both digests are equal, and this order settles it as written, not as interrupted.
  if (hash == text_at(intent, "candidateDigest")) {
    WrittenOutcome written;
    written.object_ref = current->object_ref;
    written.rel_path = current->rel_path;
    written.after_hash = hash;
    written.byte_size = current->byte_size;
    written.modified_ms = current->modified_ms;
    core::Json settlement{{"kind", "written"},
                          {"afterHash", hash},
                          {"ownerReceipt", "knowledge-effect:" + std::string(journal_key)}};
    return VaultSettlement{core::to_sorted(WriteOutcome{std::move(written)}.to_json()),
                           std::move(settlement)};
  }
  // Both remaining cases give the caller the same error. Only the reason differs: the old bytes
  // are still there, or some third content has replaced them.
  const bool untouched = hash == text_at(intent, "expectedHash");
  const auto error =
      StoreError::with_path(StoreErrorCode::WriteFailed, kInterruptedSave, current->rel_path);
  return VaultSettlement{error_result(error), rejected(untouched ? "native-interrupted-before-write"
                                                                 : "native-superseded")};
}

StoreResult<VaultSettlement> settle_creation_from_vault(DocumentStore& store,
                                                        std::string_view operation_id,
                                                        const core::Json& intent_record,
                                                        std::string_view journal_key) {
  // A missing member becomes a null value, which text_at then reads as empty text.
  const core::Json intent = intent_record.is_object() && intent_record.contains("intent")
                                ? intent_record.at("intent")
                                : core::Json();
  const core::Json owner = intent_record.is_object() && intent_record.contains("owner")
                               ? intent_record.at("owner")
                               : core::Json();
  const std::string candidate = text_at(intent, "candidateDigest");
  const std::string rel_path = text_at(owner, "relPath");
  // An id the store already holds settles as written without any look at the file or its digest.
  // Adoption is tried only for an unknown id with a recorded path; its error leaves the operation
  // unsettled, while false leads to the rejection below.
  bool created = store.holds(operation_id);
  if (!created && !rel_path.empty()) {
    created = OSTREL_TRY(store.adopt_interrupted_creation(rel_path, operation_id, candidate,
                                                          std::string("vault-document")));
  }
  if (!created) {
    const auto error =
        StoreError::with_path(StoreErrorCode::WriteFailed, kInterruptedCreation, rel_path);
    return VaultSettlement{error_result(error), rejected("native-interrupted-before-create")};
  }
  const std::string rel = OSTREL_TRY(store.document_name(operation_id));
  CreateReceipt receipt;
  receipt.object_ref.stable_id = std::string(operation_id);
  receipt.object_ref.revision_hint = store.document_revision(operation_id).value_or(std::string());
  receipt.rel_path = rel;
  // The hash is the intent's candidate, not a fresh one, so the receipt describes the content as
  // created even if the document has been edited since.
  receipt.hash = candidate;
  core::Json settlement{{"kind", "written"},
                        {"afterHash", candidate},
                        {"ownerReceipt", "knowledge-create:" + std::string(journal_key)}};
  return VaultSettlement{core::to_sorted(receipt.to_json()), std::move(settlement)};
}

}  // namespace ostrel::kb::managed_effects
