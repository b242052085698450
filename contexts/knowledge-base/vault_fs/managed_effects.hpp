#pragma once
#include "contexts/knowledge-base/error/store_error.hpp"

namespace ostrel::kb::managed_effects {

// The error of the file editors' managed-effect journal when it is unusable.
StoreError invalid();

}  // namespace ostrel::kb::managed_effects
