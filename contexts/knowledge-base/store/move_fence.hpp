#pragma once
// The move fence: while a cross-vault move of this vault awaits recovery its
// marker file is present and the store refuses to change the vault. The
// moves that set and clear the marker sit above the store
// (contexts/knowledge-base/moves/); the store only asks whether it is there.
#include <cstdint>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::cross_vault_move {

inline constexpr std::string_view kPendingMarker = ".ostrel/cross-vault-moves/pending.json";
inline constexpr std::string_view kRecoveryRequired =
    "MOVE_RECOVERY_REQUIRED: 该库有跨库移动等待恢复；请先恢复或在提交前取消";
inline constexpr std::uint64_t kMarkerBudget = 1024 * 1024;

// Success without a marker; the marker's read error unchanged; write-failed
// with the recovery message when present, whatever it holds.
StoreStatus assert_available(const VaultScope& scope);
// Whether the marker exists (read errors other than absence returned).
StoreResult<bool> marker_present(const VaultScope& scope);

}  // namespace ostrel::kb::cross_vault_move
