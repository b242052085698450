// Open intents: files handed to the application before the UI can show
// them wait as durable rows until the reader opened them (completed, after
// the open receipt exists) or gave up on them (failed).
#include "contexts/reader/default_handler.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/text.hpp"

namespace ostrel::reader {
namespace fs = std::filesystem;

// The whole batch is one transaction: a path that fails returns before the commit, so none of the
// batch is recorded. Skipped paths add nothing to the answer, which can therefore be shorter than
// the input and cannot be matched to it by position. Two spellings of one file in a batch give the
// same item id twice, because the second finds the row the first has just inserted.
ReaderResult<std::vector<OpenIntentItem>> KnowledgeReaderStore::enqueue_open_paths(
    const std::vector<fs::path>& paths, std::string_view origin) {
  auto db = OSTREL_TRY(lock_db());
  auto tx = OSTREL_TRY(begin(*db));
  const auto received_at = static_cast<std::int64_t>(now_ms());
  std::vector<OpenIntentItem> out;
  for (const auto& path : paths) {
    const auto ext = path_extension(path);
    if (!ext || !core::is_valid_utf8(*ext) || !reader_supported_extension(*ext)) continue;
    // A relative path means nothing here: it was relative to its sender's
    // working directory, which the forwarder resolves before sending.
    if (!path.is_absolute()) continue;
    std::error_code ec;
    // Links and dot segments are resolved so that the lookup below sees one locator per file. A
    // path that cannot be resolved, for example because the file is gone, is queued as it was
    // given.
    const fs::path canonical = fs::canonical(path, ec);
    const std::string locator = path_text(ec ? path : canonical);
    const std::string name = path.filename().string();
    // Taken from the path as sent, so a link shows its own name and not its target's.
    const std::string display = (!name.empty() && core::is_valid_utf8(name)) ? name : "PDF";
    {
      auto existing = OSTREL_TRY(
          storage(core::bind_cached(*db,
                                    "SELECT intent_item_id,received_at,origin FROM "
                                    "reader_open_intent WHERE locator=?1 AND status='received' "
                                    "ORDER BY rowid ASC LIMIT 1",
                                    locator)));
      // A file already waiting keeps its row: id, arrival time and origin are the stored ones, and
      // only the display name is this call's. Completed and failed rows do not match, so a file
      // handled earlier can be queued again.
      if (OSTREL_TRY(storage(existing->step()))) {
        out.push_back({existing->column_text(0), existing->column_int64(1),
                       existing->column_text(2), display});
        continue;
      }
    }
    OpenIntentItem item{OSTREL_TRY(random_uuid_v4()), received_at, std::string(origin), display};
    OSTREL_TRY_VOID(storage(core::run_cached(
        *db,
        "INSERT INTO reader_open_intent(intent_item_id,locator,display_name,origin,"
        "received_at,status,failure_code) VALUES(?1,?2,?3,?4,?5,'received',NULL)",
        item.intent_item_id, locator, display, item.origin, received_at)));
    // Moved only here, since the insert above still binds the item's id and origin.
    out.push_back(std::move(item));
  }
  OSTREL_TRY_VOID(storage(tx.commit()));
  return out;
}

ReaderResult<std::vector<PendingIntent>> KnowledgeReaderStore::pending_intents() {
  auto db = OSTREL_TRY(lock_db());
  auto query = OSTREL_TRY(storage(
      core::bind_cached(*db,
                        "SELECT intent_item_id,received_at,origin,display_name,locator FROM "
                        "reader_open_intent WHERE status='received' AND locator IS NOT NULL "
                        "ORDER BY rowid ASC")));
  std::vector<PendingIntent> out;
  while (OSTREL_TRY(storage(query->step()))) {
    // The stored text, or the one file it stands for when its path was not UTF-8.
    std::string locator = query->column_text(4);
    // If nothing resolves, the item is still returned, with its stored text.
    if (auto real = locator_path(locator, std::nullopt)) locator = real->native();
    out.push_back({{query->column_text(0), query->column_int64(1), query->column_text(2),
                    query->column_text(3)},
                   std::move(locator)});
  }
  return out;
}

// Uses the same filter as pending_intents, so the number agrees with that list. COUNT gives a row
// even for an empty table, so getting none is taken as a storage failure.
ReaderResult<std::uint64_t> KnowledgeReaderStore::pending_intent_count() {
  auto db = OSTREL_TRY(lock_db());
  auto query = OSTREL_TRY(storage(core::bind_cached(
      *db,
      "SELECT COUNT(*) FROM reader_open_intent WHERE status='received' AND locator IS NOT NULL")));
  if (!OSTREL_TRY(storage(query->step()))) return core::fail(ReaderError(kStorageUnavailable));
  return static_cast<std::uint64_t>(query->column_int64(0));
}

// Needs the receipt that save_history writes, so that call must come first. Completing an already
// completed intent passes again, because SQLite counts matched rows even when their values stay
// the same.
ReaderStatus KnowledgeReaderStore::complete_intent(std::string_view intent_item_id) {
  auto db = OSTREL_TRY(lock_db());
  auto tx = OSTREL_TRY(begin(*db));
  OSTREL_TRY_VOID(storage(default_handler::count_completed_intent(*db, intent_item_id)));
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "UPDATE reader_open_intent SET locator=NULL,status='completed',failure_code=NULL "
      "WHERE intent_item_id=?1 AND status IN ('received','completed') AND EXISTS "
      "(SELECT 1 FROM reader_open_receipt WHERE intent_item_id=?1)",
      intent_item_id)));
  // Reads the count of the latest write, so nothing may write between the update and this check.
  // Returning here skips the commit, which also drops what count_completed_intent did.
  if (db->changes() != 1) return core::fail(ReaderError("reader_intent_not_committed"));
  return storage(tx.commit());
}

// Goes by id alone, so an id without a row still reports success. Clearing the locator takes the
// intent out of both pending queries.
ReaderStatus KnowledgeReaderStore::fail_intent(std::string_view intent_item_id,
                                               std::string_view failure_code) {
  auto db = OSTREL_TRY(lock_db());
  return storage(core::run_cached(
      *db,
      "UPDATE reader_open_intent SET locator=NULL,status='failed',failure_code=?2 WHERE "
      "intent_item_id=?1",
      intent_item_id, failure_code));
}

}  // namespace ostrel::reader
