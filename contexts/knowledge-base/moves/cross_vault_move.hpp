#pragma once
// The move fence: while a cross-vault move of this vault awaits recovery its
// marker file is present and the store refuses to change the vault.
#include <optional>
#include <string>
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

struct PendingMove {
  std::string source_recent_id;
  std::string operation_id;

  friend bool operator==(const PendingMove&, const PendingMove&) = default;
  friend auto operator<=>(const PendingMove&, const PendingMove&) = default;
};

// The vault's marker as (source vault, operation id), none without one;
// "invalid pending marker" unless it is exactly a marker record, "invalid
// operation id" unless its id is a UUID.
StoreResult<std::optional<PendingMove>> pending_move(const VaultScope& scope);
// The pending move's operation id alone, read leniently (other keys
// ignored), none without a marker: what forgetting a vault checks.
StoreResult<std::optional<std::string>> pending_operation(const VaultScope& scope);

}  // namespace ostrel::kb::cross_vault_move
