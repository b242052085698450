/*
 * Gives a write-failed error with a fixed text and no path, whatever the cause.
 */
#include "contexts/knowledge-base/vault_fs/managed_effects.hpp"

namespace ostrel::kb::managed_effects {

StoreError invalid() {
  return StoreError::make(StoreErrorCode::WriteFailed,
                          "managed effect journal is unavailable or inconsistent");
}

}  // namespace ostrel::kb::managed_effects
