/*
 * Builds and runs the SQL for one page of signals and turns the rows into JSON. With a source id
 * it lists that source's signals one by one; without one it folds duplicates into one row per
 * group, with a status worked out from the group's members. Both queries select the same 20
 * columns, so a single converter that reads by position serves both. A failure at any step ends
 * the query with an error, not a partial page.
 */
#include "contexts/feed/infrastructure/queries.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "contexts/feed/domain/safe_text.hpp"
#include "contexts/feed/infrastructure/sql.hpp"

namespace ostrel::feed {
namespace {

// True for a signal with no dedup_members row as well as for one whose row names itself. It serves
// both as a selected column and as a WHERE condition, and needs the outer table to be aliased s.
constexpr const char* kCanonical =
    "NOT EXISTS(SELECT 1 FROM dedup_members self_membership WHERE self_membership.signal_id = s.id "
    "AND self_membership.canonical_signal_id != s.id)";

// The order here is a contract with row_to_signal_dto, which reads by index: status lands at 9,
// the canonical flag at 12, revisit at 14. Both arguments are spliced in as SQL expressions, so
// they must come from constants in the code, not from request values.
std::string columns(std::string_view status, std::string_view revisit) {
  return fmt::format(
      "s.id, s.title, s.summary, s.content, s.url, s.source_id, s.source_name, s.published_at, "
      "s.fetched_at, {}, "
      "s.duplicate_group, s.duplicate_count, {}, s.language, {}, s.source_type, s.snapshot_path, "
      "s.local_image_count, s.local_image_size, (SELECT revision FROM feed_signal_versions WHERE "
      "signal_id=s.id)",
      status, kCanonical, revisit);
}

// An unknown sort falls back to newest first. Request text never reaches the SQL, and the closing
// id breaks ties, so rows with equal times keep one order from page to page.
std::string_view order_by(std::string_view sort) {
  if (sort == "source-asc") return "s.source_name ASC, s.published_at DESC, s.id ASC";
  if (sort == "timestamp-asc") return "s.published_at ASC, s.id ASC";
  return "s.published_at DESC, s.id DESC";
}

bool is_text(const core::Statement& row, int col) {
  return sqlite3_column_type(row.handle(), col) == SQLITE_TEXT;
}

}  // namespace

// Stops at the first text column of the wrong type. NULL is an error in a required column and
// accepted only where opt_text reads it.
core::Result<core::Json> row_to_signal_dto(const core::Statement& row) {
  auto need_text = [&](int col) -> core::Result<std::string> {
    if (!is_text(row, col)) return core::fail(fmt::format("invalid column type at index {}", col));
    return row.column_text(col);
  };
  auto opt_text = [&](int col) -> core::Result<std::optional<std::string>> {
    if (row.column_is_null(col)) return std::optional<std::string>{};
    if (!is_text(row, col)) return core::fail(fmt::format("invalid column type at index {}", col));
    return std::optional<std::string>(row.column_text(col));
  };
  core::Json j;
  j["id"] = OSTREL_TRY(need_text(0));
  j["title"] = OSTREL_TRY(need_text(1));
  // Read ahead of its position because the handling of content below depends on it.
  const std::string source_type = OSTREL_TRY(need_text(15));
  j["summary"] = safe_feed_text(OSTREL_TRY(need_text(2)));
  std::string content = OSTREL_TRY(need_text(3));
  j["content"] = source_type == "web_clip" ? content : safe_feed_text(content);
  j["url"] = OSTREL_TRY(need_text(4));
  j["sourceId"] = OSTREL_TRY(need_text(5));
  j["sourceName"] = OSTREL_TRY(need_text(6));
  j["publishedAt"] = OSTREL_TRY(need_text(7));
  j["fetchedAt"] = OSTREL_TRY(need_text(8));
  j["status"] = OSTREL_TRY(need_text(9));
  auto group = OSTREL_TRY(opt_text(10));
  j["duplicateGroup"] = group ? core::Json(*group) : core::Json(nullptr);
  j["duplicateCount"] = row.column_int64(11);
  j["isCanonical"] = row.column_int64(12) != 0;
  j["language"] = OSTREL_TRY(need_text(13));
  // Unlike duplicateGroup and snapshotPath, which become an explicit null, this key is left out
  // when there is no value.
  if (auto revisit = OSTREL_TRY(opt_text(14))) j["revisitAt"] = *revisit;
  j["sourceType"] = source_type;
  auto snapshot = OSTREL_TRY(opt_text(16));
  j["snapshotPath"] = snapshot ? core::Json(*snapshot) : core::Json(nullptr);
  j["localImageCount"] = row.column_int64(17);
  j["localImageSize"] = row.column_int64(18);
  // The subquery yields NULL for a signal without a feed_signal_versions row, and need_text then
  // fails, so a listed signal must have one.
  j["revision"] = OSTREL_TRY(need_text(19));
  return j;
}

core::Result<core::Json, IpcError> query_signal_list(core::Database& db, const SignalListQuery& q) {
  const std::string& v = q.view;
  std::string text;
  // An empty but present source id still selects this mode.
  const bool source_mode = q.source_id.has_value();
  if (source_mode) {
    std::string filter;
    if (v == "today") filter = "AND s.status IN ('unseen','saved','later') AND s.fetched_at >= ?1";
    else if (v == "saved") filter = "AND s.status = 'saved'";
    else if (v == "later") filter = "AND s.status = 'later'";
    else if (v == "dismissed") filter = "AND s.status = 'dismissed'";
    else filter = "AND s.status IN ('unseen','saved','later')";
    // ?1 is declared by every view so the three parameters are always bound.
    text = fmt::format(
        "SELECT {} FROM signals s WHERE s.source_id = ?2 {} AND (?1 IS NULL OR 1) "
        "AND (?3 IS NULL OR EXISTS(SELECT 1 FROM subscriptions source WHERE source.id=s.source_id "
        "AND source.folder=?3)) "
        "ORDER BY {} LIMIT {} OFFSET {}",
        columns("s.status", "s.revisit_at"), filter, order_by(q.sort), q.limit + 1, q.offset);
  } else {
    // The first matching status wins for the whole group: one dismissed and one later member show
    // as 'later'.
    constexpr const char* projection_status =
        "CASE WHEN projection.has_saved THEN 'saved' WHEN projection.has_later THEN 'later' "
        "WHEN projection.has_unseen THEN 'unseen' WHEN projection.has_dismissed THEN 'dismissed' "
        "WHEN projection.has_promoted THEN 'promoted' ELSE s.status END";
    // The saved, later and dismissed views override the precedence, so a group with both saved and
    // later members shows as 'later' in the later view, with the earliest revisit time among its
    // later members.
    std::string condition, status = projection_status, revisit = "s.revisit_at";
    if (v == "today") condition = "projection.has_active_today = 1";
    else if (v == "saved") condition = "projection.has_saved = 1", status = "'saved'";
    else if (v == "later")
      condition = "projection.has_later = 1", status = "'later'",
      revisit = "projection.later_revisit_at";
    else if (v == "dismissed") condition = "projection.has_dismissed = 1", status = "'dismissed'";
    else condition = "projection.has_active = 1";
    // COALESCE makes a signal without a membership row its own group of one. MAX over 0/1
    // comparisons acts as OR across members; for has_active_today one member must meet both the
    // status and the time test. The folder is checked on the canonical row's source, not on the
    // other members'.
    text = fmt::format(
        "WITH aggregate_projection AS (SELECT COALESCE(membership.canonical_signal_id, "
        "aggregate_member.id) AS canonical_id, "
        "MAX(aggregate_member.status IN ('unseen','saved','later')) AS has_active, "
        "MAX(aggregate_member.status IN ('unseen','saved','later') AND aggregate_member.fetched_at "
        ">= ?1) AS has_active_today, "
        "MAX(aggregate_member.status = 'saved') AS has_saved, MAX(aggregate_member.status = "
        "'later') AS has_later, "
        "MAX(aggregate_member.status = 'dismissed') AS has_dismissed, MAX(aggregate_member.status "
        "= 'unseen') AS has_unseen, "
        "MAX(aggregate_member.status = 'promoted') AS has_promoted, "
        "MIN(CASE WHEN aggregate_member.status = 'later' THEN aggregate_member.revisit_at END) AS "
        "later_revisit_at "
        "FROM signals aggregate_member LEFT JOIN dedup_members membership ON membership.signal_id "
        "= aggregate_member.id "
        "GROUP BY canonical_id) "
        "SELECT {} FROM signals s JOIN aggregate_projection projection ON projection.canonical_id "
        "= s.id "
        "WHERE {} AND {} "
        "AND (?2 IS NULL OR EXISTS(SELECT 1 FROM subscriptions source WHERE source.id=s.source_id "
        "AND source.folder=?2)) "
        "ORDER BY {} LIMIT {} OFFSET {}",
        columns(status, revisit), kCanonical, condition, order_by(q.sort), q.limit + 1, q.offset);
  }
  auto internal = [](const std::string& e) { return IpcError::make(7, e); };
  auto stmt = db.prepare(text);
  if (!stmt) return core::fail(internal(stmt.error().message));
  core::Status<core::SqliteError> b;
  // Bind order follows the placeholders: the folder is ?3 here but ?2 in the grouped query, which
  // has no source id.
  if (source_mode) b = stmt->bind_all(q.day_start, *q.source_id, q.folder);
  else b = stmt->bind_all(q.day_start, q.folder);
  if (!b) return core::fail(internal(b.error().message));
  core::Json items = core::Json::array();
  std::int64_t rows = 0;
  while (true) {
    auto more = stmt->step();
    if (!more) return core::fail(internal(more.error().message));
    if (!*more) break;
    ++rows;
    // The extra row is counted but not converted, so bad data in it can't fail this page.
    if (rows > q.limit) continue;
    auto dto = row_to_signal_dto(*stmt);
    if (!dto) return core::fail(internal(dto.error()));
    items.push_back(std::move(*dto));
  }
  core::Json out;
  // With limit 50 and offset 100, up to 51 rows are fetched: 51 give hasMore and cursor "150",
  // while exactly 50 give a null cursor.
  const bool has_more = rows > q.limit;
  out["items"] = std::move(items);
  out["hasMore"] = has_more;
  out["nextCursor"] =
      has_more ? core::Json(std::to_string(q.offset + q.limit)) : core::Json(nullptr);
  return out;
}

}  // namespace ostrel::feed
