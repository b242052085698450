#pragma once
// Registration of newly stored signals into duplicate groups, and the
// reading side: one group and the store-wide counts.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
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

// The member count of each duplicate group as last committed through this
// connection, so a join within a refresh need not count its group again.
// A count is the one refresh_duplicate_count takes (the group's membership
// rows under its canonical). Beside them, each subscription's signals that
// are not expired as its last fetch commit counted them, so the next one
// adds what it inserts rather than passing over all of the feed's signals
// again. They hold only while nothing else changes the signals: begin drops
// them when another connection has committed since (PRAGMA data_version),
// and the connection's owner calls clear after any other write of its own.
class KeptDuplicateCounts {
 public:
  // At the start of each write transaction that joins groups.
  void begin(core::Database& db);
  void clear() {
    counts_.clear();
    signal_counts_.clear();
  }

 private:
  friend class DeferredDuplicateCounts;
  // Beyond this many groups (or subscriptions) they are dropped rather
  // than grown.
  static constexpr std::size_t kMaxGroups = 1 << 16;
  std::map<std::pair<std::string, std::string>, std::int64_t> counts_;  // (canonical, group)
  std::map<std::string, std::int64_t> signal_counts_;                   // by subscription
  std::optional<std::int64_t> data_version_;
};

// While one lives on this thread for `db`, a registration that joins a group
// writes the group's count only on the joining signal and notes the group;
// flush then writes each noted group's count once on its other members, so
// several joins of one group in a transaction rewrite its members once, not
// once per join. At rest after the commit every member holds the count and
// a renewed revision, as after a recount at each join. Counts come from
// `kept` when it has them; settle, after the commit, keeps the new ones.
// Whatever is not flushed is dropped with it.
class DeferredDuplicateCounts {
 public:
  explicit DeferredDuplicateCounts(core::Database& db, KeptDuplicateCounts* kept = nullptr);
  ~DeferredDuplicateCounts();
  DeferredDuplicateCounts(const DeferredDuplicateCounts&) = delete;
  DeferredDuplicateCounts& operator=(const DeferredDuplicateCounts&) = delete;
  core::Status<FeedError> flush();
  void settle();

  // How a join changes its group's count: by one (the joining signal) or
  // two (the canonical's membership is new too); `unknown` when the
  // canonical's membership moved from another group, whose count then
  // changes as well.
  enum class Join : std::uint8_t { one, two, unknown };
  // The group's member count with the joining signal, called once the
  // join's membership rows are written and before its group is.
  std::int64_t joined(const std::string& canonical_id, const std::string& group_id, Join join);
  bool serves(const core::Database& db) const { return &db_ == &db; }
  // The one living on this thread for `db`, if any.
  static DeferredDuplicateCounts* serving(const core::Database& db);

  // The subscription's signals not expired as this transaction or the last
  // commit kept them, if known; counted_signals notes the count a fetch
  // commit stored, kept by settle.
  std::optional<std::int64_t> signal_count(const std::string& subscription) const;
  void counted_signals(const std::string& subscription, std::int64_t count);
  // After any other write in the transaction: no signal count is known
  // from then on, nor kept.
  void forget_signal_counts() {
    signal_counts_.clear();
    signals_unknown_ = true;
  }

 private:
  core::Database& db_;
  KeptDuplicateCounts* kept_;
  DeferredDuplicateCounts* outer_;
  // Rows above it were inserted in this transaction, so their revision is
  // already new; one that holds its group's count needs no second write.
  std::int64_t last_rowid_before_;
  bool inexact_ = false;
  bool signals_unknown_ = false;
  std::map<std::pair<std::string, std::string>, std::int64_t> groups_;  // (canonical, group)
  std::map<std::string, std::int64_t> signal_counts_;                   // by subscription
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
