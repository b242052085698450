#pragma once
// feed.sqlite: its schema, the migrations from version 0 to 7 driven by
// PRAGMA user_version, the owner extensions re-applied on every open, and
// the opening sequence.
#include <filesystem>
#include <string>
#include <string_view>

#include "contexts/feed/domain/error.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

inline constexpr int kFeedSchemaVersion = 7;
inline constexpr const char* kFeedStoreFile = "feed.sqlite";
inline constexpr const char* kInitialFetchMarker = "__OSTREL_INITIAL_FETCH_OWNER__";
// Written to a cursor's last_error while its refresh runs ("feed.fetch.begin");
// any result of the refresh writes over it, an open finds only those a process
// ended inside.
inline constexpr std::string_view kRefreshMarker = "__OSTREL_REFRESH_OWNER__";

// Brings the file to `target` (at most 7); ensure_schema is migrate_to(7)
// followed by the owner extensions. Stopping early serves fixtures of older
// versions.
core::Status<FeedError> migrate_to(core::Database& db, int target);
core::Status<FeedError> ensure_schema(core::Database& db);
core::Status<FeedError> ensure_owner_extensions(core::Database& db);

// Steps 1-10 of the opening sequence; the connection, or the failure text.
core::Result<core::Database> open_feed_store(const std::filesystem::path& directory);

}  // namespace ostrel::feed
