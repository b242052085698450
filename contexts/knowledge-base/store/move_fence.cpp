/*
 * Detects the pending-move marker and turns its presence into a write-failed error.
 */
#include "contexts/knowledge-base/store/move_fence.hpp"

#include "contexts/knowledge-base/vault_fs/vault_files.hpp"

namespace ostrel::kb::cross_vault_move {

using Code = StoreErrorCode;

StoreResult<bool> marker_present(const VaultScope& scope) {
  // The bytes are dropped: an unparsable marker still counts, while a failed read is returned as
  // an error.
  auto bytes = OSTREL_TRY(read_at(scope, kPendingMarker, kMarkerBudget));
  return bytes.has_value();
}

StoreStatus assert_available(const VaultScope& scope) {
  if (OSTREL_TRY(marker_present(scope))) {
    return core::fail(StoreError::make(Code::WriteFailed, kRecoveryRequired));
  }
  return {};
}

}  // namespace ostrel::kb::cross_vault_move
