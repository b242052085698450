// Clip history: entries known only by a UUID the UI chose, with the state
// the UI sends complete on every save.
#include <cmath>

#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::reader {
namespace {

// Both ends count as valid, so 0.0 and 1.0 pass; NaN and the infinities are refused.
bool valid_scroll(double offset) { return std::isfinite(offset) && offset >= 0.0 && offset <= 1.0; }

}  // namespace

// Returns every row, including those neither pinned nor recent, and without ORDER BY the caller
// must not rely on their order.
ReaderResult<std::vector<ClipHistoryState>> KnowledgeReaderStore::clip_history() {
  auto db = OSTREL_TRY(lock_db());
  auto query = OSTREL_TRY(storage(
      core::bind_cached(*db,
                        "SELECT stable_id,pinned,in_recent,visited_at,last_page,scroll_offset,zoom "
                        "FROM reader_clip_history")));
  std::vector<ClipHistoryState> out;
  while (OSTREL_TRY(storage(query->step()))) {
    out.push_back({query->column_text(0), query->column_int64(1) != 0, query->column_int64(2) != 0,
                   static_cast<std::uint64_t>(query->column_int64(3)),
                   static_cast<std::uint32_t>(query->column_int64(4)), query->column_double(5),
                   static_cast<std::uint16_t>(query->column_int64(6))});
  }
  return out;
}

// Checks the whole state before taking the database, so a bad field leaves the stored row as it
// was. Pages start at 1, and zoom 50 and 200 are both accepted while 49 and 201 are not.
ReaderStatus KnowledgeReaderStore::save_clip_history(const ClipHistoryState& s) {
  if (!core::parse_uuid(s.stable_id) || s.last_page < 1 || s.zoom < 50 || s.zoom > 200 ||
      !valid_scroll(s.scroll_offset)) {
    return core::fail(ReaderError("reader_history_invalid"));
  }
  auto db = OSTREL_TRY(lock_db());
  // The first save inserts and later ones overwrite every column but the key, so a caller must
  // send unchanged fields too.
  return storage(core::run_cached(
      *db,
      "INSERT INTO reader_clip_history(stable_id,pinned,in_recent,visited_at,last_page,"
      "scroll_offset,zoom) VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(stable_id) DO UPDATE SET "
      "pinned=excluded.pinned,in_recent=excluded.in_recent,visited_at=excluded.visited_at,"
      "last_page=excluded.last_page,scroll_offset=excluded.scroll_offset,zoom=excluded.zoom",
      s.stable_id, s.pinned ? 1 : 0, s.in_recent ? 1 : 0, static_cast<std::int64_t>(s.visited_at),
      static_cast<std::int64_t>(s.last_page), s.scroll_offset, static_cast<std::int64_t>(s.zoom)));
}

// Clears both flags but keeps the row, so page, scroll offset and zoom survive.
ReaderStatus KnowledgeReaderStore::remove_clip_recent(std::string_view stable_id) {
  auto db = OSTREL_TRY(lock_db());
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db, "UPDATE reader_clip_history SET pinned=0,in_recent=0 WHERE stable_id=?1 AND in_recent=1",
      stable_id)));
  // Zero changes means an unknown id or one already removed, so a second removal fails. The count
  // belongs to the latest statement, so it is read while the connection is still held.
  if (db->changes() != 1) return core::fail(ReaderError("reader_recent_missing"));
  return {};
}

}  // namespace ostrel::reader
