/*
 * Remembers accepted requests in a SQLite table, so that a repeated one can be answered from the
 * stored response. Opening creates the table and prepares the three statements that later calls
 * share. A request is first reserved, which inserts its row without a response, and then
 * completed, which fills the response in. Between the two, a repeat with the same digest yields
 * Pending; afterwards it yields Replay.
 */
#include "platform/storage/request_journal.hpp"

namespace ostrel::storage {

namespace {

constexpr const char* kRequestsTable =
    "CREATE TABLE IF NOT EXISTS _ostrel_requests (generation TEXT NOT NULL,id TEXT NOT "
    "NULL,digest TEXT NOT NULL,response TEXT,PRIMARY KEY(generation,id))";

// Both letter cases are accepted, but reserve compares digests byte by byte, so the same digest in
// another case counts as a conflict.
bool hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Outcome<RequestJournal> RequestJournal::open(const std::string& path) {
  auto db = Database::open(path);
  if (!db) return code(db.error());
  if (!db->exec_own_retrying(kRequestsTable)) return code(kStorageUnavailable);
  // Prepared once: every request passes through reserve and complete.
  auto select =
      db->prepare_own("SELECT digest,response FROM _ostrel_requests WHERE generation=?1 AND id=?2");
  auto insert =
      db->prepare_own("INSERT INTO _ostrel_requests(generation,id,digest) VALUES (?1,?2,?3)");
  auto update =
      db->prepare_own("UPDATE _ostrel_requests SET response=?3 WHERE generation=?1 AND id=?2");
  if (!select || !insert || !update) return code(kStorageUnavailable);
  // The connection sits behind a unique_ptr, so moving the Database does not move what the
  // prepared statements refer to.
  RequestJournal journal(std::move(*db));
  journal.select_ = std::move(*select);
  journal.insert_ = std::move(*insert);
  journal.update_ = std::move(*update);
  return journal;
}

Outcome<Reservation> RequestJournal::reserve(std::string_view generation, std::string_view id,
                                             std::string_view digest) {
  if (!hex_digest(digest)) return code(kProtocolError);
  // IMMEDIATE takes the write lock before the lookup, so no other connection can insert the same
  // pair between the SELECT and the INSERT.
  if (!db_.exec_own("BEGIN IMMEDIATE")) return code(kStorageUnavailable);
  auto outcome = [&]() -> Outcome<Reservation> {
    // Reset on every way out, so no read stays open on the journal.
    struct Reset {
      core::Statement& s;
      ~Reset() { s.reset(); }
    } reset_select{select_}, reset_insert{insert_};
    auto* select = &select_;
    if (!select->bind_all(generation, id)) return code(kStorageUnavailable);
    auto row = select->step();
    if (!row) return code(kStorageUnavailable);
    if (*row) {
      if (select->column_text(0) != digest) return code(kCommandConflict);
      auto response = select->column_optional_text(1);
      if (!response) return Pending{};
      auto parsed = core::parse_json(*response);
      if (!parsed) return code(kStorageUnavailable);
      return Replay{std::move(*parsed)};
    }
    select_.reset();
    if (!insert_.bind_all(generation, id, digest) || !insert_.run())
      return code(kStorageUnavailable);
    insert_.reset();
    if (!db_.exec_own("COMMIT")) return code(kStorageUnavailable);
    return Reserved{};
  }();
  // Replay, Pending and a digest conflict have written nothing and end here as well. The lambda
  // has returned, so both statements are already reset.
  if (!outcome || !std::holds_alternative<Reserved>(*outcome)) {
    (void)db_.exec_own("ROLLBACK");  // failure ignored: nothing was committed
  }
  return outcome;
}

Done RequestJournal::complete(std::string_view generation, std::string_view id,
                              const Json& response) {
  auto text = canonical(response);
  if (!text) return code(kStorageUnavailable);
  // Exactly 65536 bytes still fits. A larger response is refused before the update, leaving the
  // row as it was.
  if (text->size() > kJournalResponseLimit) return code(kResourceLimit);
  auto ran = update_.bind_all(generation, id, std::string_view(*text)) && update_.run();
  update_.reset();
  if (!ran) return code(kStorageUnavailable);
  // Zero changed rows means the pair was never reserved.
  if (db_.changes() != 1) return code(kStorageUnavailable);
  return {};
}

}  // namespace ostrel::storage
