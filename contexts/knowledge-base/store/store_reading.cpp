// The store's reads: text with its hash, bounded bytes, and the name and
// revision of a document by identity.
#include <algorithm>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

// What one bounded read found. `modified_ms` belongs to the status taken before the bytes were
// read, so a write in between can leave it older than `bytes`.
struct RawRead {
  Located at;
  std::uint64_t modified_ms = 0;
  std::vector<std::uint8_t> bytes;
};

// Does not check the move fence; a caller that depends on it does so first. `over_message` is the
// error text for a document larger than `budget`.
StoreResult<RawRead> read_raw(Held& held, std::string_view stable_id, std::uint64_t budget,
                              std::string_view over_message) {
  auto at = OSTREL_TRY(locate(held, stable_id));
  // Every hint needs this time, so the read is refused before any bytes are loaded.
  if (!at.stat.modified_ms) {
    return core::fail(StoreError::with_path(
        Code::ReadFailed, "the filesystem reports no modification time for the document", at.rel));
  }
  const auto modified = *at.stat.modified_ms;
  auto bytes =
      OSTREL_TRY(read_bounded(at.parent.dir, at.parent.leaf, at.rel, budget, over_message));
  return RawRead{std::move(at), modified, std::move(bytes)};
}

}  // namespace

// Answers the text together with its hash and hint, all made from the same bytes. Text that is not
// valid UTF-8 is an error and is not repaired.
StoreResult<VaultDocumentContent> read_document(Held& held, std::string_view stable_id) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  auto raw = OSTREL_TRY(
      read_raw(held, stable_id, kTextBudget, "the document is larger than the read budget"));
  // Taken over the raw bytes, before they are known to be valid text.
  const std::string hash = content_hash(std::span<const std::uint8_t>(raw.bytes));
  std::string text(raw.bytes.begin(), raw.bytes.end());
  if (!core::is_valid_utf8(text)) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "the document is not valid UTF-8", raw.at.rel));
  }
  // The size is the number of bytes actually read, not the one in the earlier status: 42 bytes at
  // 1700000000000 give "1700000000000:42".
  const std::string hint = hint_of(raw.modified_ms, raw.bytes.size());
  return VaultDocumentContent{VaultDocumentObjectRefV1{std::string(stable_id), hint},
                              raw.at.rel,
                              std::move(text),
                              raw.bytes.size(),
                              raw.modified_ms,
                              hint,
                              hash};
}

// Has no UTF-8 check and uses the byte budget, so it can hash documents that read_document refuses
// as text. The property steps pass it on as their way to look up a source hash.
StoreResult<std::string> source_hash_of(Held& held, std::string_view stable_id) {
  auto raw = OSTREL_TRY(
      read_raw(held, stable_id, kByteBudget, "the document is larger than the preview budget"));
  return content_hash(std::span<const std::uint8_t>(raw.bytes));
}

StoreResult<VaultDocumentContent> DocumentStore::read(std::string_view stable_id) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return read_document(held, stable_id); });
}

StoreResult<VaultBinaryContent> DocumentStore::read_bytes_bounded(std::string_view stable_id,
                                                                  std::uint64_t budget) {
  return with_held(*state_, held_lock(), [&](Held& held) -> StoreResult<VaultBinaryContent> {
    OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
    // The caller can lower the limit but not raise it past kByteBudget.
    auto raw = OSTREL_TRY(read_raw(held, stable_id, std::min(budget, kByteBudget),
                                   "the document is larger than the preview budget"));
    const std::string hint = hint_of(raw.modified_ms, raw.bytes.size());
    // Taken before the bytes are moved: the initializers run left to right, so asking the moved
    // vector for its size there would come too late.
    const auto size = raw.bytes.size();
    return VaultBinaryContent{VaultDocumentObjectRefV1{std::string(stable_id), hint},
                              raw.at.rel,
                              std::move(raw.bytes),
                              size,
                              raw.modified_ms,
                              hint};
  });
}

StoreResult<VaultBinaryContent> DocumentStore::read_bytes(std::string_view stable_id) {
  return read_bytes_bounded(stable_id, kByteBudget);
}

// Reads by path alone, without the store's lock and without giving the document an identity. The
// path is therefore checked here step by step, which locate does for reads by id.
StoreResult<std::string> DocumentStore::read_text_at(std::string_view rel_path) {
  const VaultScope& scope = state_->scope;
  OSTREL_TRY_VOID(cross_vault_move::assert_available(scope));
  // Refused before any folder of the path is opened.
  OSTREL_TRY_VOID(refuse_private(rel_path));
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel_path, false));
  // Called for its errors only; its status is dropped. It must precede the read, so that a link or
  // folder gets its own error.
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, rel_path));
  auto bytes = OSTREL_TRY(read_bounded(parent.dir, parent.leaf, rel_path, kTextBudget,
                                       "the document is larger than the read budget"));
  std::string text(bytes.begin(), bytes.end());
  if (!core::is_valid_utf8(text)) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "the document is not valid UTF-8", rel_path));
  }
  return text;
}

StoreResult<std::string> DocumentStore::document_name(std::string_view stable_id) {
  return with_held(*state_, held_lock(), [&](Held& held) -> StoreResult<std::string> {
    // The name is the full path relative to the vault, such as "a/b.md", not just the last
    // segment.
    return OSTREL_TRY(locate(held, stable_id)).rel;
  });
}

// Built from the file's status without reading its content. It equals the hint of an earlier read
// as long as time and size are the same, so it cannot show a change that kept both.
StoreResult<std::string> DocumentStore::document_revision(std::string_view stable_id) {
  return with_held(*state_, held_lock(), [&](Held& held) -> StoreResult<std::string> {
    auto at = OSTREL_TRY(locate(held, stable_id));
    // The hint is made of both values, so either one missing is an error; no half-filled revision
    // is returned.
    if (!at.stat.byte_size || !at.stat.modified_ms) {
      return core::fail(
          StoreError::with_path(Code::ReadFailed, "document metadata unavailable", at.rel));
    }
    return hint_of(*at.stat.modified_ms, *at.stat.byte_size);
  });
}

}  // namespace ostrel::kb
