/*
 * Changes the status of signals and keeps the triage_decisions rows in step. apply_triage carries
 * out one action if validate_transition permits it, while restore_expired_later returns due
 * "later" signals to "unseen". Both write in the same order: the signal's status, then the
 * retirement of its active decision, then a new active decision. That order leaves the new row as
 * the signal's active decision.
 */
#include "contexts/feed/infrastructure/triage.hpp"

#include <vector>

#include "contexts/feed/infrastructure/sql.hpp"

namespace ostrel::feed {

core::Result<AppliedTriage, IpcError> apply_triage(core::Database& db, const std::string& id,
                                                   TriageAction action,
                                                   const std::optional<std::string>& revisit) {
  auto status_row = sql::scalar_text(db, "SELECT status FROM signals WHERE id = ?1", id);
  if (!status_row || !*status_row) return core::fail(IpcError::make(2, "signal not found: " + id));
  auto current = parse_status(**status_row);
  if (!current) return core::fail(IpcError::make(7, "invalid status in db: " + **status_row));
  auto next = validate_transition(*current, action);
  if (!next) return core::fail(IpcError::from(next.error()));
  const std::string now = now_iso();
  // An action that leads to the current status writes nothing, so repeating it adds no decision
  // row. The returned time is that of this call, not of the earlier change.
  if (*next == *current) return AppliedTriage{id, **status_row, now};
  const std::string next_text(status_text(*next));
  auto wrap = [](const std::string& e) { return IpcError::make(7, e); };
  core::Result<int> r;
  // Only Later stores a revisit time. Other actions clear it, so no stale time stays behind on a
  // signal that has left "later".
  if (action == TriageAction::Later) {
    r = sql::execute(
        db, "UPDATE signals SET status = ?1, revisit_at = ?2, updated_at = ?3 WHERE id = ?4",
        next_text, revisit, now, id);
  } else {
    r = sql::execute(
        db, "UPDATE signals SET status = ?1, revisit_at = NULL, updated_at = ?2 WHERE id = ?3",
        next_text, now, id);
  }
  if (!r) return core::fail(wrap(r.error()));
  // Must run before the insert below, or the new decision would be switched off as well.
  r = sql::execute(db,
                   "UPDATE triage_decisions SET is_active = 0, undone_at = ?1 WHERE signal_id = ?2 "
                   "AND is_active = 1",
                   now, id);
  if (!r) return core::fail(wrap(r.error()));
  r = sql::execute(db,
                   "INSERT INTO triage_decisions (id, signal_id, action, is_active, created_at) "
                   "VALUES (?1, ?2, ?3, 1, ?4)",
                   new_id("td"), id, std::string(action_text(action)), now);
  if (!r) return core::fail(wrap(r.error()));
  return AppliedTriage{id, next_text, now};
}

core::Result<std::int64_t, FeedError> restore_expired_later(core::Database& db,
                                                            const std::string& now) {
  // The ids are collected first and the select is finished before the updates start, since those
  // change the very columns the select filters on.
  std::vector<std::string> ids;
  {
    auto stmt =
        sql::statement(db,
                       "SELECT id FROM signals WHERE status = 'later' AND revisit_at IS NOT "
                       "NULL AND revisit_at <= ?1",
                       now);
    if (!stmt) return core::fail(FeedError::database(stmt.error()));
    while (true) {
      auto more = sql::step(*stmt);
      if (!more) return core::fail(FeedError::database(more.error()));
      if (!*more) break;
      if (auto id = (*stmt)->column_optional_text(0)) ids.push_back(*id);
    }
    (*stmt)->reset();
  }
  for (const auto& id : ids) {
    auto r = sql::execute(db,
                          "UPDATE signals SET status = 'unseen', revisit_at = NULL, updated_at = "
                          "?1 WHERE id = ?2 AND status = 'later'",
                          now, id);
    // Each statement runs only if the one before succeeded, so r still holds the first error when
    // it is checked.
    if (r)
      r = sql::execute(db,
                       "UPDATE triage_decisions SET is_active = 0, undone_at = ?1 WHERE signal_id "
                       "= ?2 AND is_active = 1",
                       now, id);
    // The id is derived from the signal, so signal s1 always gets "td-later-expiry-s1". A second
    // expiry of the same signal replaces that row instead of clashing with it.
    if (r)
      r = sql::execute(db,
                       "INSERT OR REPLACE INTO triage_decisions (id, signal_id, action, is_active, "
                       "created_at) VALUES (?1, ?2, 'restore', 1, ?3)",
                       "td-later-expiry-" + id, id, now);
    if (!r) return core::fail(FeedError::database(r.error()));
  }
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace ostrel::feed
