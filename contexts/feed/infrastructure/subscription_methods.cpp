// Store methods on subscriptions and fetch cursors.
#include <algorithm>

#include <fmt/format.h>

#include "contexts/feed/domain/fetch_policy.hpp"
#include "contexts/feed/domain/url_policy.hpp"
#include "contexts/feed/infrastructure/input.hpp"
#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "contexts/feed/infrastructure/store.hpp"
#include "contexts/feed/infrastructure/subscription_dto.hpp"
#include "platform/core/text.hpp"

namespace ostrel::feed::methods {
namespace {

// The LEFT JOIN keeps subscriptions that have no cursor row. Their counters then become 0 through
// COALESCE, since row_to_dto refuses NULL in an integer column, while the error and time columns
// may stay NULL. The trailing space lets callers append WHERE or ORDER BY directly.
constexpr const char* kSelect =
    "SELECT s.id, s.title, s.url, s.feed_url, s.folder, s.frequency, s.paused, s.diagnosis, "
    "s.last_fetched_at, "
    "s.signal_count, s.added_at, COALESCE(s.sort_key, 0), COALESCE(fc.consecutive_failures, 0), "
    "fc.last_error, "
    "fc.last_error_at, fc.next_fetch_at FROM subscriptions s LEFT JOIN fetch_cursors fc ON "
    "fc.subscription_id = s.id ";

bool valid_frequency(std::string_view f) {
  return f == "daily" || f == "hourly" || f == "weekly" || f == "realtime";
}

// Reads one subscription back in the same form as a list entry; create and update end with it. An
// unknown id gives the kNoRow error.
JsonResult one(Database& db, const std::string& id) {
  auto stmt = OSTREL_TRY(sql::statement(db, std::string(kSelect) + "WHERE s.id=?1", id));
  if (!OSTREL_TRY(sql::step(stmt))) return core::fail(std::string(sql::kNoRow));
  auto dto = row_to_dto(*stmt);
  stmt->reset();
  return dto;
}

}  // namespace

// One row that row_to_dto refuses fails the whole list instead of being left out. Ending the sort
// with s.id breaks ties, so the order is fully determined; subscription_move compares against
// exactly this order.
JsonResult subscription_list(Database& db, const Json&) {
  auto stmt = OSTREL_TRY(
      sql::statement(db, std::string(kSelect) + "ORDER BY s.folder,s.sort_key,s.added_at,s.id"));
  Json out = Json::array();
  while (OSTREL_TRY(sql::step(stmt))) {
    auto dto = row_to_dto(*stmt);
    if (!dto) {
      stmt->reset();
      return dto;
    }
    out.push_back(std::move(*dto));
  }
  stmt->reset();
  return out;
}

// Checks the whole input before the first write, then inserts the subscription and its cursor and
// returns the stored row. A missing "input" is treated as an empty object, so it fails on the
// title like other incomplete input.
JsonResult subscription_create(Database& db, const Json& in) {
  const Json empty = Json::object();
  const Json* c = input::member(in, "input");
  const Json& create = c ? *c : empty;
  auto title_raw = input::string_at(create, "title");
  if (!title_raw || title_raw->size() > input::kTextLimit) return core::fail("feed_input_title");
  const std::string title(core::trim_white_space(*title_raw));
  const auto url = OSTREL_TRY(input::text(create, "url"));
  if (auto v = url_policy::validate_url(url); !v) return core::fail(v.error());
  // Runs on the trimmed title, so one made only of white space is refused here. The limit counts
  // bytes, not characters.
  if (title.empty() || title.size() > 512) return core::fail("feed_title_invalid");
  const std::string folder = input::string_at(create, "folder").value_or("未分组");
  const std::string frequency = input::string_at(create, "frequency").value_or("hourly");
  if (!valid_frequency(frequency)) return core::fail("feed_frequency_invalid");
  const std::string id = new_id("sub");
  // ?3 fills both url and feed_url. The new row goes to the end of its folder: with a highest
  // sort_key of 3072 it gets 4096. In a folder without rows MAX is NULL, the sum is NULL too, and
  // COALESCE gives 1024.
  OSTREL_TRY(sql::execute(
      db,
      "INSERT INTO subscriptions(id,title,url,feed_url,folder,frequency,sort_key,added_at) "
      "VALUES(?1,?2,?3,?3,?4,?5,COALESCE((SELECT MAX(sort_key)+1024 FROM subscriptions WHERE "
      "folder=?4),1024),?6)",
      id, title, url, folder, frequency, now_iso()));
  // The marker in last_error keeps fetch_due from handing out the new subscription. It holds until
  // something overwrites last_error, as fetch_begin and fetch_failure do.
  OSTREL_TRY(sql::execute(db,
                          "INSERT INTO fetch_cursors(subscription_id,last_error) "
                          "VALUES(?1,'__OSTREL_INITIAL_FETCH_OWNER__')",
                          id));
  return one(db, id);
}

// Applies the known keys of "patch" one at a time and returns the row as stored. Other keys are
// ignored, and without a patch nothing is written. An unknown id matches no row in the updates and
// shows up as kNoRow from one().
JsonResult subscription_update(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "id"));
  const Json* patch = input::member(in, "patch");
  for (const char* key : {"title", "folder", "frequency", "paused"}) {
    const Json* v = patch ? input::member(*patch, key) : nullptr;
    if (!v) continue;
    const std::string_view k = key;
    if (k == "paused") {
      if (!v->is_boolean()) return core::fail("feed_input_paused");
      OSTREL_TRY(sql::execute(db, "UPDATE subscriptions SET paused=?1 WHERE id=?2",
                              v->get<bool>() ? 1 : 0, id));
      continue;
    }
    // Comes before the general string check so that a frequency of the wrong type also reports the
    // frequency error.
    if (k == "frequency" && (!v->is_string() || !valid_frequency(v->get<std::string>())))
      return core::fail("feed_frequency_invalid");
    if (!v->is_string()) return core::fail("feed_input_patch");
    const auto value = v->get<std::string>();
    if (value.size() > 512 || core::trim_white_space(value).empty())
      return core::fail("feed_input_patch");
    // The column name is spliced into the SQL because names cannot be bound. It comes only from
    // the fixed key list above, never from the input; keep it so when adding keys. The value
    // itself is bound.
    const std::string text = fmt::format("UPDATE subscriptions SET {}=?1 WHERE id=?2", k);
    OSTREL_TRY(sql::execute(db, text, value, id));
  }
  return one(db, id);
}

// Moves a subscription to a place in a folder, provided the caller still sees the current order.
// The caller sends the list of "folder:id" strings it knows, and a difference from the stored list
// refuses the move before anything is written. The whole list is returned, since a move can
// renumber several rows.
JsonResult subscription_move(Database& db, const Json& in) {
  const Json empty = Json::object();
  const Json* c = input::member(in, "input");
  const Json& move = c ? *c : empty;
  const auto id = OSTREL_TRY(input::text(move, "id"));
  const auto folder = OSTREL_TRY(input::text(move, "folder"));
  const Json old = OSTREL_TRY(subscription_list(db, Json::object()));
  const Json* expected = input::member(move, "expectedRevision");
  if (!expected || !expected->is_array()) return core::fail("feed_move_revision");
  Json revision = Json::array();
  // Rebuilds the revision in list order: subscription a in folder News followed by b in Tech gives
  // ["News:a","Tech:b"]. Array comparison is ordered, so a mere reordering by someone else also
  // counts as a conflict.
  for (const auto& s : old) {
    auto part = [&](const char* k) {
      return s.contains(k) && s[k].is_string() ? s[k].get<std::string>() : std::string();
    };
    revision.push_back(part("folder") + ":" + part("id"));
  }
  if (*expected != revision) return core::fail("feed_move_conflict");
  const bool known =
      std::any_of(old.begin(), old.end(), [&](const Json& s) { return s["id"] == id; });
  if (!known) return core::fail("feed_subscription_not_found");
  OSTREL_TRY(sql::execute(db, "UPDATE subscriptions SET folder=?1 WHERE id=?2", folder, id));
  // Built from the list read before the update, which is already in sort_key order within a
  // folder. The moved id is left out so that a move inside its own folder does not place it twice.
  std::vector<std::string> siblings;
  for (const auto& s : old)
    if (s["folder"] == folder && s["id"] != id) siblings.push_back(s["id"].get<std::string>());
  // Without beforeId the subscription goes last. A beforeId from another folder, or the moved id
  // itself, is not among the siblings and is refused.
  if (auto before = input::string_at(move, "beforeId")) {
    auto it = std::find(siblings.begin(), siblings.end(), *before);
    if (it == siblings.end()) return core::fail("feed_move_target_conflict");
    siblings.insert(it, id);
  } else {
    siblings.push_back(id);
  }
  // Renumbers the whole target folder, so three entries get 1024, 2048 and 3072 whatever they had
  // before. The step equals the one subscription_create uses when it appends.
  for (std::size_t i = 0; i < siblings.size(); ++i)
    OSTREL_TRY(sql::execute(db, "UPDATE subscriptions SET sort_key=?1 WHERE id=?2",
                            static_cast<std::int64_t>(1024 * (i + 1)), siblings[i]));
  return subscription_list(db, Json::object());
}

// Removes a subscription and its cursor in one of two modes. With rollback_create it undoes a
// creation and refuses once a signal refers to the subscription; otherwise the signals stay in the
// table and are marked expired. An id without rows is not reported as an error by a check here.
JsonResult subscription_delete(Database& db, const Json& in, bool rollback_create) {
  const auto id = OSTREL_TRY(input::text(in, "id"));
  if (rollback_create) {
    if (OSTREL_TRY(sql::scalar_int(db, "SELECT COUNT(*) FROM signals WHERE source_id=?1", id)) > 0)
      return core::fail("feed_create_already_used");
  } else {
    // Promoted signals keep their status, and those already expired keep their old updated_at.
    OSTREL_TRY(sql::execute(db,
                            "UPDATE signals SET status='expired',updated_at=?1 WHERE source_id=?2 "
                            "AND status NOT IN ('promoted','expired')",
                            now_iso(), id));
  }
  OSTREL_TRY(sql::execute(db, "DELETE FROM fetch_cursors WHERE subscription_id=?1", id));
  OSTREL_TRY(sql::execute(db, "DELETE FROM subscriptions WHERE id=?1", id));
  return Json(nullptr);
}

// Lists the ids of unpaused subscriptions whose next fetch time has come, earliest first.
JsonResult fetch_due(Database& db, const Json&) {
  // COALESCE is needed because comparing NULL with != yields NULL, which would drop each row
  // without an error. A missing next_fetch_at counts as due and sorts first, as SQLite orders NULL
  // before other values.
  auto stmt = OSTREL_TRY(sql::statement(
      db,
      "SELECT s.id FROM subscriptions s LEFT JOIN fetch_cursors c ON c.subscription_id=s.id "
      "WHERE s.paused=0 AND COALESCE(c.last_error,'')!='__OSTREL_INITIAL_FETCH_OWNER__' AND "
      "(c.next_fetch_at IS NULL OR c.next_fetch_at<=?1) ORDER BY c.next_fetch_at ASC",
      now_iso()));
  Json out = Json::array();
  while (OSTREL_TRY(sql::step(stmt))) out.push_back(stmt->column_text(0));
  stmt->reset();
  return out;
}

// Collects what a fetch needs to know about one subscription. The inner join and the paused test
// mean that an unknown id, a paused subscription and one without a cursor all end in the same
// kNoRow error.
JsonResult fetch_cursor(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "subscriptionId"));
  auto stmt = OSTREL_TRY(sql::statement(
      db,
      "SELECT s.feed_url,s.title,s.frequency,c.etag,c.last_modified,c.consecutive_failures "
      "FROM subscriptions s JOIN fetch_cursors c ON c.subscription_id=s.id WHERE s.id=?1 AND "
      "s.paused=0",
      id));
  if (!OSTREL_TRY(sql::step(stmt))) return core::fail(std::string(sql::kNoRow));
  auto opt = [&](int col) {
    auto v = stmt->column_optional_text(col);
    return v ? Json(*v) : Json(nullptr);
  };
  Json j{{"url", stmt->column_text(0)},
         {"title", stmt->column_text(1)},
         {"frequency", stmt->column_text(2)},
         {"etag", opt(3)},
         {"lastModified", opt(4)},
         {"failures", stmt->column_int64(5)}};
  stmt->reset();
  return j;
}

// Records a failed fetch in both tables: the diagnosis on the subscription, and the code, times
// and counter on the cursor.
JsonResult fetch_failure(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "subscriptionId"));
  const auto code = OSTREL_TRY(input::text(in, "code"));
  // Works out the count including this failure, because the diagnosis depends on it. With 2
  // stored, fetch_policy::diagnosis gets 3; the later UPDATE then raises the stored 2 to 3.
  // Reading after that UPDATE would count the failure twice.
  const auto failures = OSTREL_TRY(sql::scalar_int(
      db, "SELECT consecutive_failures+1 FROM fetch_cursors WHERE subscription_id=?1", id));
  OSTREL_TRY(sql::execute(db, "UPDATE subscriptions SET diagnosis=?1 WHERE id=?2",
                          fetch_policy::diagnosis(code, failures), id));
  const auto next = OSTREL_TRY(input::text(in, "nextFetchAt"));
  OSTREL_TRY(
      sql::execute(db,
                   "UPDATE fetch_cursors SET "
                   "consecutive_failures=consecutive_failures+1,last_error=?1,last_error_at=?2,"
                   "next_fetch_at=?3 WHERE subscription_id=?4",
                   code, now_iso(), next, id));
  return Json(nullptr);
}

// Marks a fetch as started by putting kRefreshMarker into last_error, replacing the previous text,
// including the marker left by subscription_create. Setting next_fetch_at here keeps fetch_due
// from listing the id again before that time. The failure counter is untouched.
JsonResult fetch_begin(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "subscriptionId"));
  const auto next = OSTREL_TRY(input::text(in, "nextFetchAt"));
  OSTREL_TRY(sql::execute(db,
                          "UPDATE fetch_cursors SET last_error=?1,next_fetch_at=?2 WHERE "
                          "subscription_id=?3",
                          std::string(kRefreshMarker), next, id));
  return Json(nullptr);
}

}  // namespace ostrel::feed::methods
