#pragma once
// Publishing one staged change at commit: the file the change replaces is
// set aside in the operation directory, then the staged after-image is
// renamed onto the change's path, never replacing. Safe to repeat after a
// crash at any point: a published change, or one whose old file is already
// aside, is recognised and carried to the end.
#include "contexts/knowledge-base/moves/move_journal.hpp"

namespace ostrel::kb::cross_vault_move::io {

// The aside path of a change: "identity-before.json" of the operation
// directory for the identity registry, "{stagePath}.before" otherwise.
StoreResult<std::string> aside_path(const Change& change);

StoreStatus apply(const VaultAccess& vault, const Change& change);

}  // namespace ostrel::kb::cross_vault_move::io
