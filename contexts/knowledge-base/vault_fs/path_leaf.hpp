#pragma once
// The last piece of a vault-relative path, checked as split_segments checks
// every piece, with no pieces built: for checks that run once per listed
// entry. Kept apart from path_guard.hpp, which many sources include.
#include <string_view>

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {

// The same refusal split_segments gives, or the last piece as a view into
// `rel`.
StoreResult<std::string_view> checked_leaf(std::string_view rel);

}  // namespace ostrel::kb
