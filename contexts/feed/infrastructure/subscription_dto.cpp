/*
 * Turns the current row of the subscription select into the JSON object handed to callers. Each
 * column is read by position through a small type-checking reader, and the first column of an
 * unexpected SQLite type ends the conversion with an error that names its index. The positions
 * must match the column order of kSelect in subscription_methods.cpp, so a column added there
 * shifts the numbers here.
 */
#include "contexts/feed/infrastructure/subscription_dto.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace ostrel::feed {

core::Result<core::Json> row_to_dto(const core::Statement& row) {
  using core::Json;
  // Asks for the stored type before the value is read, because SQLite converts silently on reading
  // and would turn an integer into text.
  auto kind = [&](int col) { return sqlite3_column_type(row.handle(), col); };
  auto text = [&](int col) -> core::Result<Json> {
    if (kind(col) != SQLITE_TEXT)
      return core::fail(fmt::format("invalid column type at index {}", col));
    return Json(row.column_text(col));
  };
  auto opt_text = [&](int col) -> core::Result<Json> {
    if (kind(col) == SQLITE_NULL) return Json(nullptr);
    return text(col);
  };
  auto integer = [&](int col) -> core::Result<std::int64_t> {
    if (kind(col) != SQLITE_INTEGER)
      return core::fail(fmt::format("invalid column type at index {}", col));
    return row.column_int64(col);
  };
  Json j;
  j["id"] = OSTREL_TRY(text(0));
  j["title"] = OSTREL_TRY(text(1));
  j["url"] = OSTREL_TRY(text(2));
  j["feedUrl"] = OSTREL_TRY(text(3));
  j["folder"] = OSTREL_TRY(text(4));
  j["frequency"] = OSTREL_TRY(text(5));
  j["paused"] = OSTREL_TRY(integer(6)) != 0;
  const Json diagnosis = OSTREL_TRY(text(7));
  j["diagnosis"] = diagnosis;
  j["lastFetchedAt"] = OSTREL_TRY(opt_text(8));
  j["signalCount"] = OSTREL_TRY(integer(9));
  j["addedAt"] = OSTREL_TRY(text(10));
  j["sortKey"] = OSTREL_TRY(integer(11));
  j["consecutiveFailures"] = OSTREL_TRY(integer(12));
  j["lastError"] = OSTREL_TRY(opt_text(13));
  j["lastErrorAt"] = OSTREL_TRY(opt_text(14));
  j["nextFetchAt"] = OSTREL_TRY(opt_text(15));
  // These three keys are null for each row, but stay present in the object.
  j["initialFetchStatus"] = nullptr;
  j["initialFetchCode"] = nullptr;
  j["initialFetchRetryable"] = nullptr;
  const auto d = diagnosis.get<std::string>();
  // The retention follows from the diagnosis alone: "auth_required" gives "retained_blocked", and
  // a string not listed here falls through to "retained_failed".
  if (d == "normal") j["initialFetchRetention"] = nullptr;
  else if (d == "content_too_large" || d == "auth_required")
    j["initialFetchRetention"] = "retained_blocked";
  else j["initialFetchRetention"] = "retained_failed";
  return j;
}

}  // namespace ostrel::feed
