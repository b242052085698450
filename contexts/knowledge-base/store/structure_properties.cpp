/*
 * Checks the move fence first, so that property recovery does not run when that check fails.
 */
#include "contexts/knowledge-base/store/structure_properties.hpp"

#include "contexts/knowledge-base/store/move_fence.hpp"

namespace ostrel::kb {

StoreStatus structure_preflight(Held& held) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  return recover_properties(held);
}

}  // namespace ostrel::kb
