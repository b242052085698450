#pragma once
// What the structural operations (rename, move, duplicate, trash) ask of the
// vault's content properties. The manifest is keyed by stable id, so a
// rename needs only the audit stamp and a copy its own entry; the steps
// themselves are the store's property steps (store_properties.hpp).
#include "contexts/knowledge-base/store/store_properties.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

// The move fence, then an interrupted property commit finished or rolled
// back; every structural operation starts here.
StoreStatus structure_preflight(Held& held);

}  // namespace ostrel::kb
