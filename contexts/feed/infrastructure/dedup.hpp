#pragma once
// Registration of newly stored signals into duplicate groups, and the
// reading side: one group and the store-wide counts.
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
// The same registration with the input's keys already built (build_match_keys),
// so a fetch can hash and normalise before it waits for the store.
using MatchKeys = std::vector<std::pair<DedupMatchType, std::string>>;
core::Result<DedupOutcome, FeedError> check_and_register(core::Database& db,
                                                         const std::string& signal_id,
                                                         const MatchKeys& keys);
core::Status<FeedError> upsert_dedup_member(core::Database& db, const std::string& signal_id,
                                            const std::string& canonical_id,
                                            const std::string& group_id, DedupMatchType type,
                                            const std::string& key);
core::Status<FeedError> refresh_duplicate_count(core::Database& db, const std::string& canonical_id,
                                                const std::string& group_id);

// While one lives on this thread for `db`, refresh_duplicate_count on it
// only notes the group; flush counts each noted group once. Several fetch
// commits in one transaction then count a group their entries joined once,
// not once per entry. Whatever is not flushed is dropped with it.
class DeferredDuplicateCounts {
 public:
  explicit DeferredDuplicateCounts(core::Database& db);
  ~DeferredDuplicateCounts();
  DeferredDuplicateCounts(const DeferredDuplicateCounts&) = delete;
  DeferredDuplicateCounts& operator=(const DeferredDuplicateCounts&) = delete;
  core::Status<FeedError> flush();

 private:
  friend core::Status<FeedError> refresh_duplicate_count(core::Database&, const std::string&,
                                                         const std::string&);
  core::Database& db_;
  DeferredDuplicateCounts* outer_;
  std::set<std::pair<std::string, std::string>> groups_;  // (canonical, group)
};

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
