#pragma once
// Registration of newly stored signals into duplicate groups, and the
// reading side: one group and the store-wide counts.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/domain/matching.hpp"
#include "platform/core/json.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

struct DedupOutcome {
  bool duplicate = false;
  std::string signal_id;     // Canonical: the signal itself
  std::string matched_key;   // Duplicate only
  std::string canonical_id;  // Duplicate only
  std::string group_id;      // Duplicate only
  DedupMatchType match_type = DedupMatchType::Guid;
};

// "di-{millis hex}-{counter 8 hex}", the counter process-wide.
std::string new_dedup_index_id();

core::Result<DedupOutcome, FeedError> check_and_register(core::Database& db,
                                                         const std::string& signal_id,
                                                         DedupInput input);
core::Status<FeedError> upsert_dedup_member(core::Database& db, const std::string& signal_id,
                                            const std::string& canonical_id,
                                            const std::string& group_id, DedupMatchType type,
                                            const std::string& key);
core::Status<FeedError> refresh_duplicate_count(core::Database& db, const std::string& canonical_id,
                                                const std::string& group_id);

struct DuplicateMember {
  std::string signal_id, title, source_name, url, published_at, status;
  std::optional<std::string> match_type;
  bool is_canonical = false;
};
struct DuplicateGroupInfo {
  std::string group_id, canonical_id, match_reason;
  std::vector<DuplicateMember> members;
};
struct DedupStats {
  std::int64_t total_signals = 0, unique_signals = 0, duplicate_groups = 0,
               deduplicated_signals = 0;
};

core::Result<std::optional<DuplicateGroupInfo>, FeedError> get_duplicate_group(
    core::Database& db, const std::string& signal_id);
DedupStats get_dedup_stats(core::Database& db);
core::Json to_json(const DuplicateGroupInfo& group);
core::Json to_json(const DedupStats& stats);

}  // namespace ostrel::feed
