/*
 * Finds feed signals that share a match key with an earlier one and ties them into groups around a
 * canonical signal. check_and_register takes the keys in level order inside a savepoint: the first
 * match makes the signal a member of the canonical's group, and no match puts its keys in the
 * index for later signals to find. Group sizes are written to the members at once, or, while a
 * DeferredDuplicateCounts is active on the thread, tallied in memory until flush writes them.
 * settle then carries the tallies into KeptDuplicateCounts, whose begin checks them against other
 * connections' commits. The remaining code reads groups and totals back and turns them into JSON.
 */
#include "contexts/feed/infrastructure/dedup.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "contexts/feed/infrastructure/sql.hpp"

namespace ostrel::feed {
namespace {
// Shared by all threads, so ids made in the same millisecond still differ.
std::atomic<std::uint64_t> g_index_counter{0};

core::Status<FeedError> db_fail(const std::string& e) { return core::fail(FeedError::database(e)); }
}  // namespace

// The id joins the time and a counter in hex: 1000 ms with counter 10 gives "di-3e8-0000000a". The
// counter is cut to 32 bits and wraps to 00000000, where the time part keeps ids apart.
std::string new_dedup_index_id() {
  const std::uint64_t ms = now_millis();  // 0 before 1970
  const auto n = g_index_counter.fetch_add(1, std::memory_order_seq_cst);
  return fmt::format("di-{:x}-{:08x}", ms, static_cast<std::uint32_t>(n));
}

// A signal has one membership row. A second call moves it to the new group, type and key but
// leaves created_at at its first value.
core::Status<FeedError> upsert_dedup_member(core::Database& db, const std::string& signal_id,
                                            const std::string& canonical_id,
                                            const std::string& group_id, DedupMatchType type,
                                            const std::string& key) {
  auto r = sql::execute(
      db,
      "INSERT INTO "
      "dedup_members(signal_id,canonical_signal_id,duplicate_group,match_type,match_key,"
      "created_at) VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(signal_id) DO UPDATE SET "
      "canonical_signal_id=excluded.canonical_signal_id,duplicate_group=excluded.duplicate_group,"
      "match_type=excluded.match_type,match_key=excluded.match_key",
      signal_id, canonical_id, group_id, std::string(match_type_text(type)), key, now_iso());
  if (!r) return db_fail(r.error());
  return {};
}

namespace {
// The innermost live object on this thread, or null when counts are written at once. The
// constructor sets it and the destructor puts the previous one back.
thread_local DeferredDuplicateCounts* t_deferred = nullptr;

// The group's members are found through their membership rows
// (idx_dedup_members_canonical), not by a pass over every signal.
std::int64_t count_members(core::Database& db, const std::string& canonical_id,
                           const std::string& group_id) {
  // A member counts only if its membership names the canonical and its signal row already carries
  // the group. A signal that has just one of the two is left out, which joined relies on.
  auto count = sql::scalar_int(db,
                               "SELECT COUNT(*) FROM dedup_members m JOIN signals s ON s.id = "
                               "m.signal_id WHERE m.canonical_signal_id = ?1 AND "
                               "s.duplicate_group = ?2",
                               canonical_id, group_id);
  return count ? *count : 0;  // a failing count reads 0
}

// The stored number is how many others share the group: 3 members give 2, and 0 members give 0
// instead of -1.
std::int64_t duplicate_count_of(std::int64_t members) {
  return std::max<std::int64_t>(members - 1, 0);
}

// Every member's count, as refresh_duplicate_count writes it, except that a
// member inserted after `last_rowid_before` that already holds it is left as
// it is.
core::Status<FeedError> write_count(core::Database& db, const std::string& canonical_id,
                                    const std::string& group_id, std::int64_t members,
                                    std::int64_t last_rowid_before) {
  // With a bound of 50 and 3 members, row 51 holding 1 is raised to 2, row 52 already holding 2 is
  // skipped, and row 10 is written whatever it holds.
  auto r = sql::execute(db,
                        "UPDATE signals SET duplicate_count = ?1 WHERE id IN (SELECT signal_id "
                        "FROM dedup_members WHERE canonical_signal_id = ?2) AND "
                        "duplicate_group = ?3 AND (rowid <= ?4 OR duplicate_count != ?1)",
                        duplicate_count_of(members), canonical_id, group_id, last_rowid_before);
  if (!r) return db_fail(r.error());
  return {};
}
}  // namespace

void KeptDuplicateCounts::begin(core::Database& db) {
  // It moves only with other connections' commits, never with our own.
  auto read = sql::scalar_int(db, "PRAGMA data_version");
  const std::optional<std::int64_t> version = read ? std::optional(*read) : std::nullopt;
  // A failed read is treated as a change. It also leaves data_version_ empty, so the next begin
  // drops the group counts again whether or not its own read succeeds.
  if (!version || version != data_version_) counts_.clear();
  data_version_ = version;
}

DeferredDuplicateCounts::DeferredDuplicateCounts(core::Database& db, KeptDuplicateCounts* kept)
    : db_(db), kept_(kept), outer_(t_deferred) {
  // Without the bound every member is written, as without this object.
  auto last = sql::scalar_int(db, "SELECT COALESCE(MAX(rowid), 0) FROM signals");
  last_rowid_before_ = last ? *last : std::numeric_limits<std::int64_t>::max();
  // outer_ took the old pointer in the initializer list, before this overwrites it, so these
  // objects can be nested.
  t_deferred = this;
}

// Nothing is written here: counts that were not flushed are lost. Nested objects must end in
// reverse order on the thread that made them, or the pointer is restored wrongly.
DeferredDuplicateCounts::~DeferredDuplicateCounts() { t_deferred = outer_; }

// Returns the group's size with the joining signal included. It looks first in this object's
// tally, then in the kept counts, and only then asks the database. A new group starts with the
// canonical counted by the query plus the joiner, so 2; the next joiner adds one and gets 3
// without a query.
std::int64_t DeferredDuplicateCounts::joined(const std::string& canonical_id,
                                             const std::string& group_id, Join join) {
  const auto key = std::make_pair(canonical_id, group_id);
  const std::int64_t added = join == Join::two ? 2 : 1;
  // Once set, this turns off both shortcuts for all later joins, since a moved membership may have
  // changed the size of some other group as well.
  if (join == Join::unknown) inexact_ = true;
  if (auto it = groups_.find(key); it != groups_.end() && !inexact_) return it->second += added;
  if (kept_ && !inexact_)
    if (auto it = kept_->counts_.find(key); it != kept_->counts_.end())
      return groups_[key] = it->second + added;
  // The joining signal has its membership but not yet its group.
  return groups_[key] = count_members(db_, canonical_id, group_id) + 1;
}

core::Status<FeedError> DeferredDuplicateCounts::flush() {
  // Members that joined early hold the size the group had at that moment; this brings them, and
  // the canonical, to the final one. The first failing write ends the loop with later groups
  // unwritten. The tallies stay in place, because settle still needs them.
  for (auto& [key, members] : groups_) {
    // A membership that moved between groups leaves no count to trust.
    if (inexact_) members = count_members(db_, key.first, key.second);
    OSTREL_TRY_VOID(write_count(db_, key.first, key.second, members, last_rowid_before_));
  }
  return {};
}

// Only the innermost object is asked. If it belongs to another database the result is null, even
// when an outer one would serve this database.
DeferredDuplicateCounts* DeferredDuplicateCounts::serving(const core::Database& db) {
  return t_deferred != nullptr && t_deferred->serves(db) ? t_deferred : nullptr;
}

// Counts recorded during this pass win over kept ones. An empty result means no count is known,
// which is different from a count of 0.
std::optional<std::int64_t> DeferredDuplicateCounts::signal_count(
    const std::string& subscription) const {
  if (signals_unknown_) return std::nullopt;
  if (auto it = signal_counts_.find(subscription); it != signal_counts_.end()) return it->second;
  if (kept_)
    if (auto it = kept_->signal_counts_.find(subscription); it != kept_->signal_counts_.end())
      return it->second;
  return std::nullopt;
}

// Takes the new total, not an increment, and replaces what was recorded before.
void DeferredDuplicateCounts::counted_signals(const std::string& subscription, std::int64_t count) {
  if (!signals_unknown_) signal_counts_[subscription] = count;
}

// Call it after flush, since it empties the tallies, and once the writes they describe will not be
// undone: begin notices only other connections' commits, so a later rollback here would leave
// wrong counts in kept_.
void DeferredDuplicateCounts::settle() {
  if (!kept_) return;
  // A moved membership leaves the group counts untrue, not the signal counts.
  if (signals_unknown_ ||
      kept_->signal_counts_.size() + signal_counts_.size() > KeptDuplicateCounts::kMaxGroups)
    kept_->signal_counts_.clear();
  for (auto& [subscription, count] : signal_counts_) kept_->signal_counts_[subscription] = count;
  signal_counts_.clear();
  // After a moved membership no group count is carried over, and the kept ones are dropped too,
  // since any of them may be the group that lost a member.
  if (inexact_ || kept_->counts_.size() + groups_.size() > KeptDuplicateCounts::kMaxGroups) {
    kept_->counts_.clear();
    if (inexact_) return;
  }
  for (auto& [key, members] : groups_) kept_->counts_[key] = members;
  groups_.clear();
}

// The undeferred path: it recounts and rewrites the whole group on each join. The canonical is
// updated as well, because its own membership row names itself.
core::Status<FeedError> refresh_duplicate_count(core::Database& db, const std::string& canonical_id,
                                                const std::string& group_id) {
  auto r = sql::execute(db,
                        "UPDATE signals SET duplicate_count = ?1 WHERE id IN (SELECT signal_id "
                        "FROM dedup_members WHERE canonical_signal_id = ?2) AND "
                        "duplicate_group = ?3",
                        duplicate_count_of(count_members(db, canonical_id, group_id)), canonical_id,
                        group_id);
  if (!r) return db_fail(r.error());
  return {};
}

namespace {

// A join with its group's count deferred: the canonical's membership is
// written only when it changes, and the joining signal (stored in this
// transaction, so without a membership yet) gets its group and the group's
// count in one write.
core::Status<FeedError> join_deferred(core::Database& db, DeferredDuplicateCounts& deferred,
                                      const std::string& signal_id, const std::string& canonical,
                                      const std::string& group, bool canonical_was_grouped,
                                      DedupMatchType level, const std::string& key) {
  using Join = DeferredDuplicateCounts::Join;
  const std::string type(match_type_text(level));
  // The default covers a canonical that was not counted as a member until now, so the group grows
  // by it and the joiner together.
  Join join = Join::two;
  bool unchanged = false;
  if (auto stmt = sql::statement(db,
                                 "SELECT canonical_signal_id, duplicate_group, match_type, "
                                 "match_key FROM dedup_members WHERE signal_id = ?1",
                                 canonical);
      !stmt) {
    // Failing to read the membership does not fail the join; the count is taken from the database
    // instead.
    join = Join::unknown;
  } else if (auto row = sql::step(*stmt); !row) {
    join = Join::unknown;
  } else if (*row) {
    const core::Statement* s = stmt->get();
    // A NULL column compares unequal to a string, so an incomplete row counts as a different
    // group.
    const bool same_group =
        s->column_optional_text(0) == canonical && s->column_optional_text(1) == group;
    // When a third signal matches on the same level and key as the second, the canonical's row is
    // already right and its upsert is skipped. A match on another level rewrites the row's type
    // and key.
    unchanged =
        same_group && s->column_optional_text(2) == type && s->column_optional_text(3) == key;
    // The canonical was a member elsewhere, so that group shrinks by an amount not tracked here.
    // If it was in this group and its signal row had the group too, only the joiner is new.
    if (!same_group) join = Join::unknown;
    else if (canonical_was_grouped) join = Join::one;
  }
  if (!unchanged) OSTREL_TRY_VOID(upsert_dedup_member(db, canonical, canonical, group, level, key));
  OSTREL_TRY_VOID(upsert_dedup_member(db, signal_id, canonical, group, level, key));
  // Must run after both upserts and before the update below. If the joiner already carried its
  // group, count_members would include it and the added 1 would count it twice: a new pair would
  // come out as 3.
  const std::int64_t members = deferred.joined(canonical, group, join);
  auto r = sql::execute(
      db, "UPDATE signals SET duplicate_group = ?1, duplicate_count = ?2 WHERE id = ?3", group,
      duplicate_count_of(members), signal_id);
  if (!r) return db_fail(r.error());
  return {};
}

// Keys registered by one statement: one per level, as build_match_keys gives.
constexpr std::size_t kKeysPerInsert = std::size(kMatchLevels);

// The statement that registers `count` keys at once, rows in key order (?1
// the signal, ?2 the creation time they share): one
// statement for a new entry's keys rather than one for each.
const std::string& index_insert_text(std::size_t count) {
  // Built once, on first use. Only entries 1 to kKeysPerInsert hold a statement, so count must lie
  // in that range.
  static const auto texts = [] {
    std::array<std::string, kKeysPerInsert + 1> out;
    for (std::size_t n = 1; n < out.size(); ++n) {
      out[n] =
          "INSERT OR IGNORE INTO "
          "dedup_index(id,signal_id,match_type,match_key,canonical_signal_id,created_at) "
          "VALUES";
      // Each row takes three parameters of its own and shares ?1 and ?2: the first is
      // (?3,?1,?4,?5,?1,?2), the second (?6,?1,?7,?8,?1,?2).
      for (std::size_t k = 0; k < n; ++k)
        out[n] += fmt::format("{}(?{},?1,?{},?{},?1,?{})", k ? "," : "", 3 * k + 3, 3 * k + 4,
                              3 * k + 5, 2);
    }
    return out;
  }();
  return texts[count];
}

// The rows of `keys` with new ids, the signal as its own canonical; a row
// whose id or (type, key) is present already is left out.
core::Status<FeedError> insert_index_rows(core::Database& db, const std::string& signal_id,
                                          const MatchKeys& keys) {
  const std::string created = now_iso();
  // A key list longer than one statement can take is split, with the last statement sized to what
  // is left.
  for (std::size_t first = 0; first < keys.size(); first += kKeysPerInsert) {
    const std::size_t count = std::min(kKeysPerInsert, keys.size() - first);
    auto stmt = db.cached(index_insert_text(count));
    if (!stmt) return db_fail(stmt.error().message);
    core::ScopedStatement scoped(*stmt);
    auto bound = scoped->bind(1, signal_id);
    // Each bind runs only if the one before succeeded, so the first error is the one reported.
    if (bound) bound = scoped->bind(2, created);
    for (std::size_t k = 0; bound && k < count; ++k) {
      const auto& [level, key] = keys[first + k];
      // Has to follow the numbering in index_insert_text: key 0 binds 3 to 5, key 1 binds 6 to 8.
      const int at = static_cast<int>(3 * k + 3);
      bound = scoped->bind(at, new_dedup_index_id());
      if (bound) bound = scoped->bind(at + 1, match_type_text(level));
      if (bound) bound = scoped->bind(at + 2, key);
    }
    if (!bound) return db_fail(bound.error().message);
    if (auto r = scoped->run(); !r) return db_fail(r.error().message);
  }
  return {};
}

// `keys` holds every present key in level order, so walking it tries the
// levels in order and skips the absent ones.
core::Result<DedupOutcome, FeedError> register_inner(core::Database& db,
                                                     const std::string& signal_id,
                                                     const MatchKeys& keys) {
  for (const auto& [level, key] : keys) {
    const std::string type(match_type_text(level));
    std::optional<std::string> candidate;
    {
      // The signal's own rows are excluded, so registering it a second time does not match it with
      // itself.
      auto stmt = sql::statement(
          db,
          "SELECT signal_id, canonical_signal_id FROM dedup_index WHERE match_type = ?1 AND "
          "match_key = ?2 AND signal_id != ?3",
          type, key, signal_id);
      if (stmt) {
        auto row = sql::step(*stmt);
        if (row && *row) {
          // Going by the entry's canonical, not its owner, keeps groups flat: members point
          // straight at the canonical and never at another duplicate.
          candidate = (*stmt)->column_optional_text(1);
          if (!candidate) candidate = (*stmt)->column_optional_text(0);
        }
        (*stmt)->reset();
      }
    }
    // Another signal's entry may name this one as canonical. Following it would make the signal a
    // duplicate of itself, so the next level is tried.
    if (!candidate || *candidate == signal_id) continue;
    const std::string canonical = *candidate;
    std::string group;
    auto existing =
        sql::scalar_text(db, "SELECT duplicate_group FROM signals WHERE id = ?1", canonical);
    // A canonical that already has a group keeps it; otherwise the id is derived from its own, so
    // "s1" starts group "dg-s1".
    if (existing && *existing) {
      group = **existing;
    } else {
      group = "dg-" + canonical;
      auto r = sql::execute(db, "UPDATE signals SET duplicate_group = ?1 WHERE id = ?2", group,
                            canonical);
      if (!r) return core::fail(FeedError::database(r.error()));
    }
    if (auto* deferred = DeferredDuplicateCounts::serving(db)) {
      // existing was read before the group was written above, so it tells whether the canonical
      // had one before this join.
      OSTREL_TRY_VOID(join_deferred(db, *deferred, signal_id, canonical, group,
                                    existing && *existing, level, key));
    } else {
      // Both memberships and the joiner's group must be in place before the refresh, as
      // count_members needs both to see a member.
      OSTREL_TRY_VOID(upsert_dedup_member(db, canonical, canonical, group, level, key));
      OSTREL_TRY_VOID(upsert_dedup_member(db, signal_id, canonical, group, level, key));
      auto r = sql::execute(db, "UPDATE signals SET duplicate_group = ?1 WHERE id = ?2", group,
                            signal_id);
      if (!r) return core::fail(FeedError::database(r.error()));
      OSTREL_TRY_VOID(refresh_duplicate_count(db, canonical, group));
    }
    // The first matching level decides, and lower ones are not tried. Returning here also means
    // that a duplicate's keys are not added to the index.
    DedupOutcome out;
    out.duplicate = true;
    out.signal_id = signal_id;
    out.matched_key = key;
    out.canonical_id = canonical;
    out.group_id = group;
    out.match_type = level;
    return out;
  }
  // No level matched, so the signal becomes its own canonical for later ones. It gets no group or
  // membership until something matches it.
  if (auto r = insert_index_rows(db, signal_id, keys); !r) return core::fail(r.error());
  DedupOutcome out;
  out.signal_id = signal_id;
  return out;
}

}  // namespace

core::Result<DedupOutcome, FeedError> check_and_register(core::Database& db,
                                                         const std::string& signal_id,
                                                         DedupInput input) {
  return check_and_register(db, signal_id, build_match_keys(input));
}

core::Result<DedupOutcome, FeedError> check_and_register(core::Database& db,
                                                         const std::string& signal_id,
                                                         const MatchKeys& keys) {
  // Kept statements: a refresh opens and releases this savepoint once for
  // every new entry, and text run through exec is compiled each time.
  if (auto r = sql::execute(db, "SAVEPOINT feed_dedup_register"); !r)
    return core::fail(FeedError::database(r.error()));
  auto outcome = register_inner(db, signal_id, keys);
  // ROLLBACK TO undoes the work but leaves the savepoint open, so it has to be released as well.
  // Errors from these two are dropped in favour of the one that caused the rollback.
  if (!outcome) {
    (void)sql::execute(db, "ROLLBACK TO feed_dedup_register");
    (void)sql::execute(db, "RELEASE feed_dedup_register");
    return outcome;
  }
  if (auto r = sql::execute(db, "RELEASE feed_dedup_register"); !r)
    return core::fail(FeedError::database(r.error()));
  return outcome;
}

core::Result<std::optional<DuplicateGroupInfo>, FeedError> get_duplicate_group(
    core::Database& db, const std::string& signal_id) {
  auto group = sql::scalar_text(db, "SELECT duplicate_group FROM signals WHERE id = ?1", signal_id);
  // An unknown signal, a failed read and a signal without a group all give an empty result; only
  // the member query below reports errors.
  if (!group || !*group) return std::optional<DuplicateGroupInfo>{};
  DuplicateGroupInfo info;
  info.group_id = **group;
  // The left joins keep signals that carry the group but have no membership row. A membership
  // without a type falls back to the alphabetically first type indexed for its canonical. The id
  // breaks ties between equal dates, so the order is stable.
  auto stmt =
      sql::statement(db,
                     "SELECT s.id, s.title, s.source_name, s.url, s.published_at, s.status, "
                     "COALESCE(m.match_type, ci.min_type), m.canonical_signal_id "
                     "FROM signals s LEFT JOIN dedup_members m ON m.signal_id = s.id "
                     "LEFT JOIN (SELECT signal_id, MIN(match_type) AS min_type FROM "
                     "dedup_index GROUP BY signal_id) ci "
                     "ON ci.signal_id = m.canonical_signal_id "
                     "WHERE s.duplicate_group = ?1 ORDER BY s.published_at ASC, s.id ASC",
                     info.group_id);
  if (!stmt) return core::fail(FeedError::database(stmt.error()));
  while (true) {
    auto more = sql::step(*stmt);
    if (!more) return core::fail(FeedError::database(more.error()));
    if (!*more) break;
    core::Statement* s = stmt->get();
    DuplicateMember m;
    m.signal_id = s->column_text(0);
    m.title = s->column_text(1);
    m.source_name = s->column_text(2);
    m.url = s->column_text(3);
    m.published_at = s->column_text(4);
    m.status = s->column_text(5);
    m.match_type = s->column_optional_text(6);
    auto canonical = s->column_optional_text(7);
    m.is_canonical = canonical && *canonical == m.signal_id;
    if (!canonical) m.match_type = std::nullopt;
    info.members.push_back(std::move(m));
  }
  (*stmt)->reset();
  if (info.members.empty()) return std::optional<DuplicateGroupInfo>{};
  // With no member marked canonical, the earliest published one stands in.
  info.canonical_id = info.members.front().signal_id;
  for (const auto& m : info.members)
    if (m.is_canonical) {
      info.canonical_id = m.signal_id;
      break;
    }
  info.match_reason = "url";
  // The reason comes from the first non-canonical member with a type, in publication order. If the
  // canonical is followed by a "doi" and then a "guid" member, the group reports "doi". It stays
  // "url" when no member qualifies.
  for (const auto& m : info.members) {
    if (m.is_canonical || !m.match_type) continue;
    if (*m.match_type == "guid") info.match_reason = "guid";
    else if (*m.match_type == "doi") info.match_reason = "doi";
    else if (*m.match_type == "title_author_hash") info.match_reason = "hash";
    else info.match_reason = "url";
    break;
  }
  return std::optional<DuplicateGroupInfo>(std::move(info));
}

// A count that fails reads as 0 and is not reported. Canonicals belong to their groups here: 10
// signals with groups of 3 and 2 give 5 unique, 2 groups and 5 deduplicated.
DedupStats get_dedup_stats(core::Database& db) {
  auto count = [&](const char* text) -> std::int64_t {
    auto v = sql::scalar_int(db, text);
    return v ? *v : 0;
  };
  DedupStats s;
  s.total_signals = count("SELECT COUNT(*) FROM signals");
  s.unique_signals = count("SELECT COUNT(*) FROM signals WHERE duplicate_group IS NULL");
  s.duplicate_groups = count(
      "SELECT COUNT(DISTINCT duplicate_group) FROM signals WHERE duplicate_group IS NOT NULL");
  s.deduplicated_signals = count("SELECT COUNT(*) FROM signals WHERE duplicate_group IS NOT NULL");
  return s;
}

core::Json to_json(const DuplicateGroupInfo& g) {
  core::Json members = core::Json::array();
  for (const auto& m : g.members) {
    core::Json j;
    j["signalId"] = m.signal_id;
    j["title"] = m.title;
    j["sourceName"] = m.source_name;
    j["url"] = m.url;
    j["publishedAt"] = m.published_at;
    j["status"] = m.status;
    // A member without a type still gets the field, as null.
    j["matchType"] = m.match_type ? core::Json(*m.match_type) : core::Json(nullptr);
    j["isCanonical"] = m.is_canonical;
    members.push_back(std::move(j));
  }
  core::Json j;
  j["groupId"] = g.group_id;
  j["canonicalId"] = g.canonical_id;
  j["matchReason"] = g.match_reason;
  j["members"] = std::move(members);
  return j;
}

core::Json to_json(const DedupStats& s) {
  core::Json j;
  j["totalSignals"] = s.total_signals;
  j["uniqueSignals"] = s.unique_signals;
  j["duplicateGroups"] = s.duplicate_groups;
  j["deduplicatedSignals"] = s.deduplicated_signals;
  return j;
}

}  // namespace ostrel::feed
