#pragma once
// Applying one triage action in the store, with its audit trail, and the
// read-later expiry.
#include <optional>
#include <string>

#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/domain/triage.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

struct AppliedTriage {
  std::string signal_id;
  std::string status;
  std::string at;
};

core::Result<AppliedTriage, IpcError> apply_triage(core::Database& db, const std::string& id,
                                                   TriageAction action,
                                                   const std::optional<std::string>& revisit);
core::Result<std::int64_t, FeedError> restore_expired_later(core::Database& db,
                                                            const std::string& now);

}  // namespace ostrel::feed
