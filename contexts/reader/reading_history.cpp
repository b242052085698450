// Reading history and the reading queue: where the user stopped in each
// local file, pins and recents, and the open receipt that proves an open
// intent reached the reader.
#include <cmath>
#include <functional>
#include <string>

#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/listing_snapshots.hpp"
#include "contexts/reader/sql_support.hpp"

namespace ostrel::reader {
namespace {

// Shared by save_history and update_history_state for values out of range; nothing has been locked
// or written when it is returned.
constexpr const char* kHistoryInvalid = "reader_history_invalid";

// A fraction with both ends included: 0.0 and 1.0 pass, while NaN, the infinities and 1.01 fail.
bool valid_scroll(double offset) { return std::isfinite(offset) && offset >= 0.0 && offset <= 1.0; }

// The history's columns (0 to 8), then the file's (from 9).
constexpr std::string_view kQueueColumns =
    "SELECT "
    "h.rowid,h.stable_id,h.pinned,h.in_recent,h.last_opened_at,h.last_page,h.scroll_offset,h.zoom,"
    "h.page_count,o.title,o.display_path,o.byte_size,o.modified_ms,o.revision_hint,o.locator "
    "FROM reader_history h JOIN local_file_object o ON o.stable_id=h.stable_id WHERE ";
// Completes the open WHERE of kQueueColumns. The OR has no parentheses, so a condition joined to
// it with AND would bind to one side only; queue_row_of therefore spells out its own bracketed
// form.
constexpr std::string_view kQueueOrder =
    "h.pinned=1 OR h.in_recent=1 ORDER BY h.pinned DESC,h.last_opened_at DESC";
// Index of o.title in kQueueColumns. It must move when a history column is added or removed, or
// the file fields read the wrong columns; the locator is read at 9 + 5 = 14.
constexpr int kFileColumns = 9;

// Rows are reused between listings, so each field read here must be overwritten every time, or a
// value of another file would stay behind. Pinned and last_opened_at are also kept as the stored
// integers, the values the queue is ordered by.
void read_history_columns(const core::Statement& row, KeptQueueRow& into) {
  ReadingQueueEntry& entry = into.entry;
  into.rowid = row.column_int64(0);
  entry.stable_id.assign(row.column_view(1));
  into.pinned = row.column_int64(2);
  entry.pinned = into.pinned != 0;
  entry.in_recent = row.column_int64(3) != 0;
  into.last_opened_at = row.column_int64(4);
  entry.last_opened_at = static_cast<std::uint64_t>(into.last_opened_at);
  entry.last_page = static_cast<std::uint32_t>(row.column_int64(5));
  entry.scroll_offset = row.column_double(6);
  entry.zoom = static_cast<std::uint16_t>(row.column_int64(7));
  entry.page_count = static_cast<std::uint32_t>(row.column_int64(8));
}

// Expects title, path, size, time, revision hint and locator in this order from the given column
// on. The locator stays beside the entry, not in it, so callbacks never receive it; the listing
// uses it to look up availability.
void read_file_columns(const core::Statement& row, int first, KeptQueueRow& into) {
  ReadingQueueEntry& entry = into.entry;
  entry.title.assign(row.column_view(first));
  entry.display_path.assign(row.column_view(first + 1));
  entry.byte_size = static_cast<std::uint64_t>(row.column_int64(first + 2));
  entry.modified_ms = static_cast<std::uint64_t>(row.column_int64(first + 3));
  entry.revision_hint.assign(row.column_view(first + 4));
  into.locator.assign(row.column_view(first + 5));
}

void read_queue_row(const core::Statement& row, KeptQueueRow& into) {
  read_history_columns(row, into);
  read_file_columns(row, kFileColumns, into);
}

}  // namespace

// Runs on the caller's connection, so inside a transaction it sees the writes not yet committed.
// An empty row in the answer means the file is not in the queue: it has no history, or is neither
// pinned nor recent.
ReaderResult<QueueRowChange> queue_row_of(core::Database& db, std::string_view stable_id) {
  static const std::string sql =
      std::string(kQueueColumns).append("h.stable_id=?1 AND (h.pinned=1 OR h.in_recent=1)");
  auto query = OSTREL_TRY(storage(core::bind_cached(db, sql, stable_id)));
  QueueRowChange change{.stable_id = std::string(stable_id), .row = std::nullopt};
  if (OSTREL_TRY(storage(query->step()))) read_queue_row(*query, change.row.emplace());
  return change;
}

// Copies each entry, because the references passed to the callback point into the kept snapshot,
// which a later listing overwrites.
ReaderResult<std::vector<ReadingQueueEntry>> KnowledgeReaderStore::list_history() {
  std::vector<ReadingQueueEntry> out;
  OSTREL_TRY_VOID(
      each_history_entry([&](const ReadingQueueEntry& entry) { out.push_back(entry); }));
  return out;
}

// Serves the queue from the kept snapshot while the database's change stamp is unchanged, and
// reads it again otherwise. The callback runs while the database is still held and gets entries
// only once the whole queue has been read, so a failed query delivers none.
ReaderStatus KnowledgeReaderStore::each_history_entry(
    const std::function<void(const ReadingQueueEntry&)>& each) {
  OSTREL_TRY_VOID(recover_file_renames());
  auto db = OSTREL_TRY(lock_db());
  QueueSnapshot& queue = snapshots_->queue;
  const auto stamp = OSTREL_TRY(storage(core::change_stamp(*db)));
  if (!queue.valid || queue.stamp != stamp) {
    // Cleared before the first row is overwritten: if the query fails midway, the half-replaced
    // rows are not served by the next call.
    queue.valid = false;
    // The order is that of the reader_history_queue index: no sort.
    static const std::string sql = std::string(kQueueColumns).append(kQueueOrder);
    auto query = OSTREL_TRY(storage(core::bind_cached(*db, sql)));
    // Read into the rows kept before, so their texts keep their capacity.
    std::size_t count = 0;
    while (OSTREL_TRY(storage(query->step()))) {
      if (count == queue.rows.size()) queue.rows.emplace_back();
      read_queue_row(*query, queue.rows[count++]);
    }
    // Drops rows left from a longer listing: with five kept and three read, count is 3 and the
    // last two go.
    queue.rows.resize(count);
    // This stamp was read before the query, so the rows are never marked newer than they are.
    queue.stamp = stamp;
    queue.valid = true;
  }
  // The rows as read, each with its file's availability as of now.
  FileAvailability::Listing availability(availability_);
  for (auto& row : queue.rows) {
    row.entry.availability.assign(availability.of(row.locator));
    each(row.entry);
  }
  return {};
}

// Records an opening. A first opening stores the whole reading position; a later one keeps the
// stored pin, page, scroll offset and zoom, so reopening does not lose the user's place. Zoom may
// be 1 to 200 here, while update_history_state starts at 50.
ReaderStatus KnowledgeReaderStore::save_history(const ReadingHistoryCommand& c) {
  if (c.zoom < 1 || c.zoom > 200 || c.last_page < 1 || c.page_count < 1 ||
      !valid_scroll(c.scroll_offset)) {
    return core::fail(ReaderError(kHistoryInvalid));
  }
  auto db = OSTREL_TRY(lock_db());
  // Taken before the transaction, so it describes the database without this write. It goes to
  // after_write only once the commit has succeeded.
  const auto before = stamp_before_write(*db);
  auto tx = OSTREL_TRY(begin(*db));
  {
    auto known = OSTREL_TRY(storage(
        core::bind_cached(*db, "SELECT 1 FROM local_file_object WHERE stable_id=?1", c.stable_id)));
    if (!OSTREL_TRY(storage(known->step())))
      return core::fail(ReaderError("reader_identity_missing"));
  }
  bool repeat = false;
  // A receipt already present means this open was saved before, and its time must not count again.
  if (c.intent_item_id) {
    auto receipt = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT 1 FROM reader_open_receipt WHERE intent_item_id=?1", *c.intent_item_id)));
    repeat = OSTREL_TRY(storage(receipt->step()));
  }
  std::int64_t current = 0;
  {
    auto row = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT last_opened_at FROM reader_history WHERE stable_id=?1", c.stable_id)));
    if (OSTREL_TRY(storage(row->step()))) current = row->column_int64(0);
  }
  // With 300 stored and 500 sent, a first save gives 500, but a repeat of the same intent stays at
  // 300. A new row without a time gets 0.
  const std::int64_t opened =
      (!repeat && c.opened_at) ? static_cast<std::int64_t>(*c.opened_at) : current;
  // MAX keeps a late command from moving the time back: 200 sent against 300 stored leaves 300.
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "INSERT INTO "
      "reader_history(stable_id,pinned,in_recent,last_opened_at,last_page,scroll_offset,zoom,page_"
      "count) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(stable_id) DO UPDATE SET in_recent=1,"
      "last_opened_at=MAX(last_opened_at,excluded.last_opened_at),page_count=excluded.page_count",
      c.stable_id, c.pinned ? 1 : 0, c.in_recent ? 1 : 0, opened,
      static_cast<std::int64_t>(c.last_page), c.scroll_offset, static_cast<std::int64_t>(c.zoom),
      static_cast<std::int64_t>(c.page_count))));
  // Written in the same transaction as the history, so complete_intent never finds a receipt whose
  // history was not saved. A repeat leaves the first receipt as it is.
  if (c.intent_item_id) {
    OSTREL_TRY_VOID(storage(
        core::run_cached(*db,
                         "INSERT INTO reader_open_receipt(intent_item_id,stable_id,committed_at) "
                         "VALUES(?1,?2,?3) ON CONFLICT(intent_item_id) DO NOTHING",
                         *c.intent_item_id, c.stable_id, static_cast<std::int64_t>(now_ms()))));
  }
  // Read before the commit, so that a failing read still abandons the write.
  auto change = OSTREL_TRY(queue_row_of(*db, c.stable_id));
  OSTREL_TRY_VOID(storage(tx.commit()));
  snapshots_->after_write(*db, before, {&change, 1}, std::nullopt);
  return {};
}

// Overwrites pin, recent flag and position but leaves the opening time and page count alone. A
// file without history updates no row and still succeeds; its change then carries an empty row.
ReaderStatus KnowledgeReaderStore::update_history_state(const ReadingHistoryStateCommand& c) {
  if (c.last_page < 1 || c.zoom < 50 || c.zoom > 200 || !valid_scroll(c.scroll_offset)) {
    return core::fail(ReaderError(kHistoryInvalid));
  }
  auto db = OSTREL_TRY(lock_db());
  const auto before = stamp_before_write(*db);
  auto tx = OSTREL_TRY(begin(*db));
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "UPDATE reader_history SET pinned=?2,in_recent=?3,last_page=?4,scroll_offset=?5,zoom=?6 "
      "WHERE stable_id=?1",
      c.stable_id, c.pinned ? 1 : 0, c.in_recent ? 1 : 0, static_cast<std::int64_t>(c.last_page),
      c.scroll_offset, static_cast<std::int64_t>(c.zoom))));
  auto change = OSTREL_TRY(queue_row_of(*db, c.stable_id));
  OSTREL_TRY_VOID(storage(tx.commit()));
  snapshots_->after_write(*db, before, {&change, 1}, std::nullopt);
  return {};
}

// Clears the pin too, since a pinned file would stay in the queue. The row survives with its
// position, so the next save_history brings the file back where the user stopped.
ReaderStatus KnowledgeReaderStore::remove_recent(std::string_view stable_id) {
  auto db = OSTREL_TRY(lock_db());
  const auto before = stamp_before_write(*db);
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db, "UPDATE reader_history SET in_recent=0,pinned=0 WHERE stable_id=?1", stable_id)));
  if (db->changes() != 1) return core::fail(ReaderError("reader_identity_missing"));
  // The file has left the queue.
  const QueueRowChange left{.stable_id = std::string(stable_id)};
  snapshots_->after_write(*db, before, {&left, 1}, std::nullopt);
  return {};
}

}  // namespace ostrel::reader
