// Store methods on signals, triage, daily statistics, deduplication and
// maintenance.
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "contexts/feed/domain/triage.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "contexts/feed/infrastructure/input.hpp"
#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/queries.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "contexts/feed/infrastructure/triage.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed::methods {
namespace {

// Unknown ids fail here with kNoRow from scalar_text. The insert and update triggers on signals
// write a new revision, so a caller that wants the current one must read it after its own write.
core::Result<std::string> revision_of(Database& db, const std::string& id) {
  auto r = OSTREL_TRY(
      sql::scalar_text(db, "SELECT revision FROM feed_signal_versions WHERE signal_id=?1", id));
  // scalar_text gives nullopt for a NULL column; without this test the dereference below would
  // have no value behind it.
  if (!r) return core::fail("revision is NULL");
  return *r;
}

// Local midnight of today as UTC text; the earlier instant of a repeated
// time, "feed_day_invalid" for a midnight that does not exist.
core::Result<std::string> day_start() {
  const auto now = static_cast<std::time_t>(now_millis() / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  std::optional<std::time_t> best;
  // mktime is asked for midnight once as standard time and once as summer time. In summer,
  // standard midnight comes back from localtime_r as 01:00 with tm_isdst 1, so the round trip
  // below rejects it and only the reading that really shows 00:00:00 today remains.
  for (int dst : {0, 1}) {
    std::tm t{};
    t.tm_year = local.tm_year;
    t.tm_mon = local.tm_mon;
    t.tm_mday = local.tm_mday;
    t.tm_isdst = dst;
    const std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&at, &back);
    if (back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0 ||
        back.tm_mday != local.tm_mday || back.tm_isdst != dst)
      continue;
    // If clocks go back from 01:00 to 00:00, both readings pass the round trip an hour apart, and
    // the smaller instant makes the day include the whole repeated hour.
    if (!best || at < *best) best = at;
  }
  if (!best) return core::fail("feed_day_invalid");
  // The clamp to 0 comes before the unsigned cast, because a negative time would wrap to a huge
  // one. The factor 1000 turns seconds into milliseconds.
  return core::utc_text(static_cast<std::uint64_t>(std::max<std::time_t>(*best, 0)) * 1000);
}

// The cursor is a row offset sent as decimal text. Whatever cannot be read as one falls back to 0,
// the first page, instead of failing: "40" and "+40" give 40, while "-5", "+", "12x" and an
// overflowing number give 0.
std::int64_t parse_cursor(const Json& in) {
  auto s = input::string_at(in, "afterId");
  if (!s || s->empty()) return 0;
  std::string_view t = *s;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, as signed overflow is undefined. With v at 922337203685477580, a
    // next digit 7 just reaches INT64_MAX and passes; with 8 the limit drops to 922337203685477579
    // and the result is 0.
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return negative ? 0 : v;
}

Json triage_response(const std::string& id, const std::string& status,
                     const std::string& revision) {
  return Json{{"signalId", id}, {"newStatus", status}, {"revision", revision}};
}

}  // namespace

// "id" wins over "signalId" when both are given. dedup_check builds on this method, so its key
// names and its null for a missing group must stay as they are.
JsonResult signal_get(Database& db, const Json& in) {
  std::string id;
  if (auto a = input::string_at(in, "id")) id = *a;
  else if (auto b = input::string_at(in, "signalId")) id = *b;
  else return core::fail("feed_input_id");
  // The column numbers used below follow the order of this SELECT, with the revision last at 18; a
  // column added in the middle shifts them all. The subquery gives NULL, not a missing row, when
  // the signal has no version row.
  auto stmt =
      OSTREL_TRY(sql::statement(db,
                                "SELECT id, title, summary, content, url, source_id, "
                                "source_name, published_at, fetched_at, status, "
                                "duplicate_group, duplicate_count, language, revisit_at, "
                                "source_type, snapshot_path, local_image_count, "
                                "local_image_size, (SELECT revision FROM feed_signal_versions "
                                "WHERE signal_id=signals.id) FROM signals WHERE id=?1",
                                id));
  if (!OSTREL_TRY(sql::step(stmt))) return core::fail("feed_signal_not_found");
  core::Statement* s = stmt.get();
  if (s->column_is_null(18)) {
    s->reset();
    return core::fail("invalid column type Null at index: 18, name: revision");
  }
  Json j;
  j["id"] = s->column_text(0);
  j["title"] = s->column_text(1);
  j["summary"] = s->column_text(2);
  j["content"] = s->column_text(3);
  j["url"] = s->column_text(4);
  j["sourceId"] = s->column_text(5);
  j["sourceName"] = s->column_text(6);
  j["publishedAt"] = s->column_text(7);
  j["fetchedAt"] = s->column_text(8);
  j["status"] = s->column_text(9);
  // A NULL group stays a JSON null rather than an empty string, which is what dedup_check tests
  // for.
  auto group = s->column_optional_text(10);
  j["duplicateGroup"] = group ? Json(*group) : Json(nullptr);
  j["duplicateCount"] = s->column_int64(11);
  j["language"] = s->column_text(12);
  auto revisit = s->column_optional_text(13);
  j["revisitAt"] = revisit ? Json(*revisit) : Json(nullptr);
  j["sourceType"] = s->column_text(14);
  auto snapshot = s->column_optional_text(15);
  j["snapshotPath"] = snapshot ? Json(*snapshot) : Json(nullptr);
  j["localImageCount"] = s->column_int64(16);
  j["localImageSize"] = s->column_int64(17);
  j["revision"] = s->column_text(18);
  s->reset();
  // Having no row in dedup_members is the normal state of a signal outside any group, so kNoRow is
  // let through and only other errors end the call.
  auto canonical =
      sql::scalar_text(db, "SELECT canonical_signal_id FROM dedup_members WHERE signal_id=?1", id);
  if (!canonical && canonical.error() != sql::kNoRow) return core::fail(canonical.error());
  // True without a membership row, with a NULL canonical, or when the signal is its own canonical;
  // false only when the row names another signal.
  j["isCanonical"] = !canonical || !*canonical || **canonical == id;
  return j;
}

JsonResult signal_list(Database& db, const Json& in) {
  SignalListQuery q;
  if (auto v = input::string_at(in, "view")) q.view = *v;
  if (auto s = input::string_at(in, "sort")) q.sort = *s;
  q.limit = input::limit(in);
  q.offset = parse_cursor(in);
  // The day start is computed for every view, so a day without a valid midnight fails the whole
  // listing.
  q.day_start = OSTREL_TRY(day_start());
  q.source_id = input::string_at(in, "sourceId");
  q.folder = input::string_at(in, "folder");
  auto r = query_signal_list(db, q);
  if (!r) return core::fail(FeedError::from(r.error()));
  return std::move(*r);
}

// A group that deleting left with at most one item still listed is no
// group any more: its last item is no duplicate of anything, and counts,
// checks and the group view say so (an expired member, kept because it was
// captured, leaves with it).
core::Status<> dissolve_groups_left_alone(Database& db, const std::set<std::string>& groups) {
  for (const auto& group : groups) {
    // Expired rows are left out of the count. A group with three listed items that loses one still
    // has 2 and stays; losing another leaves 1, and the group is dissolved.
    const auto listed = OSTREL_TRY(sql::scalar_int(
        db, "SELECT COUNT(*) FROM signals WHERE duplicate_group=?1 AND status!='expired'", group));
    if (listed > 1) continue;
    // There is no status filter here, so expired members are cleared together with the last listed
    // one. The update also gives each touched signal a new revision through the trigger.
    OSTREL_TRY(sql::execute(
        db, "UPDATE signals SET duplicate_group=NULL,duplicate_count=0 WHERE duplicate_group=?1",
        group));
    OSTREL_TRY(sql::execute(db, "DELETE FROM dedup_members WHERE duplicate_group=?1", group));
  }
  return {};
}

// A signal without a capture receipt is removed with its dependent rows; one with a receipt is
// only marked expired, because the receipt references it by foreign key. Both outcomes add to
// "deleted".
JsonResult signal_delete(Database& db, const Json& in) {
  auto ids = OSTREL_TRY(input::rows(in));
  std::int64_t deleted = 0;
  // Groups are noted before their rows disappear and looked at once after the loop, so removing
  // several members of one group is judged by the final count.
  std::set<std::string> groups;
  // MAX without GROUP BY returns one row even when nothing matches. An unknown id therefore gives
  // NULL and is passed over, where a plain SELECT would fail with kNoRow and end the loop.
  for (const auto& id : ids) {
    // An id that names no signal deletes nothing, as before.
    if (auto group = OSTREL_TRY(
            sql::scalar_text(db, "SELECT MAX(duplicate_group) FROM signals WHERE id=?1", id)))
      groups.insert(*group);
    auto receipts = OSTREL_TRY(
        sql::scalar_int(db, "SELECT COUNT(*) FROM capture_receipts WHERE signal_id=?1", id));
    if (receipts == 0) {
      // SQL cannot bind a table name, so the text is formatted, with names from this fixed list
      // only. These rows reference signals(id) and must go before the signal itself, or the
      // foreign key refuses the delete.
      for (const char* table : {"triage_decisions", "dedup_index"}) {
        const std::string text = fmt::format("DELETE FROM {} WHERE signal_id=?1", table);
        OSTREL_TRY(sql::execute(db, text, id));
      }
      // Rows of other members that name this signal as canonical go as well, since that column is
      // also a foreign key to signals.
      OSTREL_TRY(sql::execute(
          db, "DELETE FROM dedup_members WHERE signal_id=?1 OR canonical_signal_id=?1", id));
      // owner_id has no foreign key, so nothing would stop or clean up orphaned assets if this
      // step were dropped.
      OSTREL_TRY(sql::execute(db, "DELETE FROM feed_assets WHERE owner_id=?1", id));
      OSTREL_TRY(sql::execute(db, "DELETE FROM feed_image_sources WHERE owner_id=?1", id));
      deleted += OSTREL_TRY(sql::execute(db, "DELETE FROM signals WHERE id=?1", id));
    } else {
      // A captured signal loses its image source rows but keeps its feed_assets rows.
      OSTREL_TRY(sql::execute(db, "DELETE FROM feed_image_sources WHERE owner_id=?1", id));
      deleted += OSTREL_TRY(sql::execute(
          db, "UPDATE signals SET status='expired',updated_at=?1 WHERE id=?2", now_iso(), id));
    }
  }
  OSTREL_TRY_VOID(dissolve_groups_left_alone(db, groups));
  return Json{{"deleted", deleted}};
}

// Applies one action to one signal or to a list. In a batch a refused id is skipped and missing
// from "affected", so three ids with one refusal give a total of 2; a single call passes the
// refusal on.
JsonResult triage_apply(Database& db, const Json& in, bool batch) {
  // The revision check is optional and compares one signal, read from "signalId" even in a batch.
  // It runs before anything is written, so a mismatch leaves the store unchanged.
  if (input::string_at(in, "expectedRevision")) {
    const auto expected = *input::string_at(in, "expectedRevision");
    const auto id = OSTREL_TRY(input::text(in, "signalId"));
    if (OSTREL_TRY(revision_of(db, id)) != expected) return core::fail("feed_agent_source_changed");
  }
  const auto action_text = OSTREL_TRY(input::text(in, "action"));
  const auto action = parse_action(action_text);
  if (!action) return core::fail("feed_triage_invalid");
  std::vector<std::string> ids;
  if (batch) ids = OSTREL_TRY(input::rows(in));
  else ids.push_back(OSTREL_TRY(input::text(in, "signalId")));
  const auto revisit = input::string_at(in, "revisitAt");
  Json affected = Json::array();
  for (const auto& id : ids) {
    auto applied = apply_triage(db, id, *action, revisit);
    if (!applied) {
      if (!batch) return core::fail(FeedError::from(applied.error()));
      continue;
    }
    // The revision is read after apply_triage, so that the caller gets the one to send as its next
    // expectedRevision.
    affected.push_back(
        triage_response(applied->signal_id, applied->status, OSTREL_TRY(revision_of(db, id))));
  }
  // Braced initialisers are evaluated left to right, so the size is taken before the array is
  // moved away; swapping the two entries would break the total.
  if (batch) return Json{{"total", affected.size()}, {"affected", std::move(affected)}};
  if (affected.empty()) return core::fail("feed_triage_failed");
  return affected.front();
}

JsonResult triage_undo(Database& db, const Json&) {
  // A decision whose signal no longer accepts a restore (captured since, or
  // expired) is marked undone and the next one is taken, so one stale
  // decision never blocks undo for good.
  while (true) {
    // The inner block lets go of the SELECT before the writes below. Equal created_at values are
    // ordered by rowid, so the later inserted decision is undone first.
    std::string decision, signal;
    {
      auto stmt = OSTREL_TRY(sql::statement(
          db,
          "SELECT id, signal_id FROM triage_decisions WHERE is_active=1 AND undone_at IS NULL "
          "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
      if (!OSTREL_TRY(sql::step(stmt))) return Json(nullptr);
      decision = stmt->column_text(0);
      signal = stmt->column_text(1);
      stmt->reset();
    }
    auto applied = apply_triage(db, signal, TriageAction::Restore, std::nullopt);
    // The decision is marked before the result of the restore is examined. That takes it out of
    // the SELECT above, so each pass has one candidate fewer and the loop ends.
    OSTREL_TRY(sql::execute(db, "UPDATE triage_decisions SET undone_at=?1, is_active=0 WHERE id=?2",
                            now_iso(), decision));
    if (!applied) {
      // Only this kind of error moves on to the next decision; any other is returned, with the
      // decision already marked undone.
      if (applied.error().kind == 1) continue;
      return core::fail(FeedError::from(applied.error()));
    }
    return triage_response(applied->signal_id, applied->status,
                           OSTREL_TRY(revision_of(db, signal)));
  }
}

// Only active decisions count, so undoing one of five saves made today lowers "saved" to 4, and
// "processed" with it. The order of the actions array must match the keys of the answer.
JsonResult stats_today(Database& db, const Json&) {
  std::int64_t counts[3] = {};
  const char* actions[3] = {"save", "dismiss", "later"};
  // Today from the feed's clock, in the local time SQLite's 'localtime' uses.
  const std::string today = local_day_now();
  for (int i = 0; i < 3; ++i)
    counts[i] = OSTREL_TRY(
        sql::scalar_int(db,
                        "SELECT COUNT(*) FROM triage_decisions WHERE action=?1 AND is_active=1 AND "
                        "date(created_at,'localtime')=?2",
                        actions[i], today));
  return Json{{"saved", counts[0]},
              {"dismissed", counts[1]},
              {"later", counts[2]},
              {"processed", counts[0] + counts[1] + counts[2]}};
}

// A signal without a group answers JSON null, which is distinct from a failed lookup.
JsonResult dedup_group(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "signalId"));
  auto group = get_duplicate_group(db, id);
  if (!group) return core::fail(std::move(group).error());
  if (!*group) return Json(nullptr);
  return to_json(**group);
}

JsonResult dedup_stats(Database& db, const Json&) { return to_json(get_dedup_stats(db)); }

// "duplicate" is true for any signal that carries a group. An unknown id fails with the error of
// signal_get.
JsonResult dedup_check(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "signalId"));
  auto signal = OSTREL_TRY(signal_get(db, Json{{"id", id}}));
  return Json{{"duplicate", !signal["duplicateGroup"].is_null()},
              {"canonicalSignalId", signal["id"]}};
}

JsonResult maintenance(Database& db, const Json&) {
  auto restored = restore_expired_later(db, now_iso());
  if (!restored) return core::fail(std::move(restored).error());
  const std::uint64_t now = now_millis();
  // The cutoff is one hour back. The values are unsigned, so the test keeps a clock below
  // 3,600,000 ms from wrapping round to a far future time that would match every preview.
  const std::string cutoff = core::utc_text(now > 3'600'000 ? now - 3'600'000 : 0);
  // Image sources and assets are found through feed_previews, so both deletes must run before the
  // previews go. All three share one cutoff, so that a preview cannot expire between them and
  // leave its assets behind.
  OSTREL_TRY(sql::execute(db,
                          "DELETE FROM feed_image_sources WHERE owner_id IN (SELECT id FROM "
                          "feed_previews WHERE created_at < ?1)",
                          cutoff));
  OSTREL_TRY(sql::execute(db,
                          "DELETE FROM feed_assets WHERE owner_id IN (SELECT id FROM feed_previews "
                          "WHERE created_at < ?1)",
                          cutoff));
  OSTREL_TRY(sql::execute(db, "DELETE FROM feed_previews WHERE created_at < ?1", cutoff));
  return Json{{"restored", *restored}};
}

}  // namespace ostrel::feed::methods
