// The reader store as a consumer of cross-vault moves: the threads of the
// note's previous annotation identity follow it to the target identity,
// once per move operation (a receipt makes repeats harmless).
#include "contexts/reader/annotation_store.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"

namespace ostrel::reader {
namespace {

constexpr const char* kScopeDenied = "annotation_scope_denied";

// A receipt for another pair is the third outcome, but it is returned as an error and so has no
// value here.
enum class ReceiptCheck { none, applied };

// A receipt for the same pair means applied; for another pair, refused.
ReaderResult<ReceiptCheck> check_receipt(core::Database& db, std::string_view operation_id,
                                         std::string_view previous_id, std::string_view target_id) {
  auto query = OSTREL_TRY(storage(core::bind_cached(
      db, "SELECT previous_id,target_id FROM vault_move_receipt WHERE operation_id=?1",
      operation_id)));
  if (!OSTREL_TRY(storage(query->step()))) return ReceiptCheck::none;
  // With a receipt for op1 from a to b, asking for op1 from a to b gives applied, while op1 from a
  // to c is denied: an operation id stands for one move.
  if (query->column_text(0) == previous_id && query->column_text(1) == target_id)
    return ReceiptCheck::applied;
  return core::fail(ReaderError(kScopeDenied));
}

// A target is live when it has a source row and isn't retired; moving onto it would mix two notes'
// threads. A retired one passes, so after a move from a to b a new operation may move b back to a.
ReaderStatus refuse_live_target(core::Database& db, std::string_view target_id) {
  auto query = OSTREL_TRY(
      storage(core::bind_cached(db,
                                "SELECT 1 FROM annotation_source_object WHERE stable_id=?1 AND "
                                "stable_id NOT IN(SELECT stable_id FROM vault_annotation_retired)",
                                target_id)));
  if (OSTREL_TRY(storage(query->step())))
    return core::fail(ReaderError("annotation_identity_conflict"));
  return {};
}

}  // namespace

// The first block ends its hold on the database before lock_db() is called again below.
ReaderStatus KnowledgeReaderStore::check_vault_move(std::string_view operation_id,
                                                    std::string_view previous_id,
                                                    std::string_view target_id) {
  {
    auto db = OSTREL_TRY(lock_db());
    OSTREL_TRY_VOID(
        storage(db->exec("CREATE TABLE IF NOT EXISTS vault_move_receipt(operation_id TEXT PRIMARY "
                         "KEY,previous_id TEXT NOT "
                         "NULL,target_id TEXT NOT NULL,committed_at INTEGER NOT NULL);")));
  }
  // A move onto itself is refused as well: applying it would end by retiring the very identity
  // that holds the threads.
  if (!annotation_store::is_vault_identity(previous_id) ||
      !annotation_store::is_vault_identity(target_id) || previous_id == target_id) {
    return core::fail(ReaderError(kScopeDenied));
  }
  auto db = OSTREL_TRY(lock_db());
  // The receipt is checked before the target. Once a move is applied its target is live, so the
  // other order would report a repeat as a conflict.
  if (OSTREL_TRY(check_receipt(*db, operation_id, previous_id, target_id)) == ReceiptCheck::applied)
    return {};
  return refuse_live_target(*db, target_id);
}

// The check gives up the database before this method locks it again, so receipt and target are
// tested once more inside the transaction that does the writing.
ReaderStatus KnowledgeReaderStore::apply_vault_move(std::string_view operation_id,
                                                    std::string_view previous_id,
                                                    std::string_view target_id) {
  OSTREL_TRY_VOID(check_vault_move(operation_id, previous_id, target_id));
  auto db = OSTREL_TRY(lock_db());
  auto tx = OSTREL_TRY(begin(*db));
  if (OSTREL_TRY(check_receipt(*db, operation_id, previous_id, target_id)) == ReceiptCheck::applied)
    return {};
  OSTREL_TRY_VOID(refuse_live_target(*db, target_id));
  // The source row must exist before the threads are pointed at it, since they reference it. A
  // target used earlier keeps its row.
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db, "INSERT OR IGNORE INTO annotation_source_object VALUES(?1,'vault')", target_id)));
  OSTREL_TRY_VOID(storage(
      core::run_cached(*db, "DELETE FROM vault_annotation_retired WHERE stable_id=?1", target_id)));
  OSTREL_TRY_VOID(
      storage(core::run_cached(*db, "UPDATE annotation_thread SET stable_id=?2 WHERE stable_id=?1",
                               previous_id, target_id)));
  // The previous identity keeps its source row and counts as gone only through this entry.
  OSTREL_TRY_VOID(storage(
      core::run_cached(*db, "INSERT OR REPLACE INTO vault_annotation_retired VALUES(?1,?2,?3)",
                       previous_id, operation_id, target_id)));
  // Committed together with the moved threads, so a receipt can't exist without its move, nor a
  // move without its receipt.
  OSTREL_TRY_VOID(storage(
      core::run_cached(*db, "INSERT INTO vault_move_receipt VALUES(?1,?2,?3,?4)", operation_id,
                       previous_id, target_id, static_cast<std::int64_t>(now_ms()))));
  return storage(tx.commit());
}

}  // namespace ostrel::reader
