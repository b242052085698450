#pragma once
// Listing signals page by page: per source, or one row per duplicate group.
#include <optional>
#include <string>

#include "contexts/feed/domain/error.hpp"
#include "platform/core/json.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

struct SignalListQuery {
  std::string view = "today";
  std::string sort = "timestamp-desc";
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  std::optional<std::string> source_id;
  std::optional<std::string> folder;
  std::string day_start;
};

// {"items": [SignalDto...], "hasMore": bool, "nextCursor": text|null}
core::Result<core::Json, IpcError> query_signal_list(core::Database& db,
                                                     const SignalListQuery& query);
// SignalDto JSON from one row of the 20 list columns.
core::Result<core::Json> row_to_signal_dto(const core::Statement& row);

}  // namespace ostrel::feed
