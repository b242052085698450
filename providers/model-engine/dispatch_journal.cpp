/*
 * Keeps a durable SQLite record of each model call, so that a repeat can be recognised and an
 * interrupted call is not taken for a running one. A call's row is inserted as 'dispatching' and
 * later moved to its final state by set_state; opening the journal rewrites rows still
 * 'dispatching'. The class takes no lock itself: ModelEngine makes its calls under its state
 * mutex.
 */
#include "providers/model-engine/dispatch_journal.hpp"

#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "providers/model-engine/request_body.hpp"

namespace ostrel::models {

namespace {
// FULL makes each commit reach the disk before it returns, so a row survives a power cut once
// insert has succeeded. The key on ticket and the UNIQUE on identity each reject a second row. The
// update comes last because it needs the table.
constexpr const char* kPrepare =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS model_dispatch(ticket TEXT PRIMARY KEY, identity TEXT UNIQUE NOT "
    "NULL, payload TEXT NOT NULL, state TEXT NOT NULL);"
    "UPDATE model_dispatch SET state='unknown' WHERE state='dispatching'";
}  // namespace

core::Result<std::string, Code> canonical_payload_text(const core::Json& payload) {
  core::Result<std::string> text;
  // Wrapping puts the policy revision into the digest: the same payload sent again under another
  // revision no longer equals the stored one, and ModelEngine::open answers with a conflict.
  if (payload.is_object() && payload.contains("reasoningPreference")) {
    text = core::canonical_json(
        core::Json{{"reasoningPolicyRevision", kReasoningPolicyRevision}, {"request", payload}});
  } else {
    text = core::canonical_json(payload);
  }
  if (!text) return core::fail(Code::protocol_error);
  return std::move(*text);
}

std::string payload_digest(std::string_view canonical_text) {
  return core::content_hash(canonical_text);
}

core::Result<DispatchJournal, Code> DispatchJournal::open(const std::string& path) {
  auto db = core::Database::open(path);
  if (!db) return core::fail(Code::storage_unavailable);
  if (!db->exec(kPrepare)) return core::fail(Code::storage_unavailable);
  return DispatchJournal(std::move(*db));
}

core::Result<std::optional<DispatchRow>, Code> DispatchJournal::find(std::string_view ticket,
                                                                     std::string_view identity) {
  // OR also finds a ticket reused under another identity; the caller compares identity and digest
  // to tell a repeat from a conflict.
  auto stmt = db_.cached(
      "SELECT identity,payload,state FROM model_dispatch WHERE ticket=?1 OR identity=?2");
  if (!stmt || !(*stmt)->bind_all(ticket, identity)) return core::fail(Code::storage_unavailable);
  auto row = (*stmt)->step();
  if (!row) return core::fail(Code::storage_unavailable);
  // Three outcomes are kept apart: a failed step is an error, no row is an empty optional, and a
  // row is returned.
  if (!*row) return std::optional<DispatchRow>();
  // The columns are copied out before the reset, which ends the row and the read held by the
  // cached statement.
  DispatchRow out{(*stmt)->column_text(0), (*stmt)->column_text(1), (*stmt)->column_text(2)};
  (*stmt)->reset();
  return std::optional<DispatchRow>(std::move(out));
}

core::Status<Code> DispatchJournal::insert(std::string_view ticket, std::string_view identity,
                                           std::string_view digest) {
  auto stmt = db_.cached("INSERT INTO model_dispatch VALUES(?1,?2,?3,'dispatching')");
  if (!stmt || !(*stmt)->bind_all(ticket, identity, digest) || !(*stmt)->run()) {
    return core::fail(Code::storage_unavailable);
  }
  return {};
}

// An empty optional means that no row has this identity, which control reports as "not_found".
core::Result<std::optional<std::string>, Code> DispatchJournal::state(std::string_view identity) {
  auto stmt = db_.cached("SELECT state FROM model_dispatch WHERE identity=?1");
  if (!stmt || !(*stmt)->bind_all(identity)) return core::fail(Code::storage_unavailable);
  auto row = (*stmt)->step();
  if (!row) return core::fail(Code::storage_unavailable);
  if (!*row) return std::optional<std::string>();
  auto state = (*stmt)->column_text(0);
  (*stmt)->reset();
  return std::optional<std::string>(std::move(state));
}

core::Status<Code> DispatchJournal::set_state(std::string_view identity, std::string_view state) {
  auto stmt = db_.cached("UPDATE model_dispatch SET state=?1 WHERE identity=?2");
  if (!stmt || !(*stmt)->bind_all(state, identity) || !(*stmt)->run()) {
    return core::fail(Code::storage_unavailable);
  }
  return {};
}

}  // namespace ostrel::models
