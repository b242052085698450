#pragma once
// The pending-move marker as the moves read it: which move fences the vault.
// The fence itself (whether the marker is there) is the store's, in
// contexts/knowledge-base/store/move_fence.hpp.
#include <optional>
#include <string>

#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::cross_vault_move {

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
