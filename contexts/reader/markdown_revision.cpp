/*
 * Keeps revision drafts in SQLite as compact JSON text beside the content hash of that text, and
 * checks hash and shape again when a draft is read. A file's current draft is replaced only by a
 * caller who names the stored token, and only while the file has no bound owner. Drafts for
 * derived outputs go by operation id instead: staged, found again while their receipt is pending,
 * then marked ready. Serialising, hashing and parsing happen outside the store lock, which covers
 * the SQL. The tables from migrate must exist first.
 */
#include "contexts/reader/markdown_revision.hpp"

#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::reader {

// ---- RevisionDraft ---------------------------------------------------------

namespace {

// The unsigned test comes first, so a value too large for int64 is accepted without being
// converted. 0 passes; -1 and 3.0 do not, the latter being a float in JSON.
bool is_offset(const core::OrderedJson& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Checks keys and types only. Unknown keys pass, baseHash is not compared with the baseline, and
// an anchor's from may exceed its to; finer rules belong to the neighbours' validate_draft.
bool well_formed_draft(const core::OrderedJson& v) {
  if (!v.is_object()) return false;
  // The key must be known to exist before v[key], because indexing a const JSON object with a
  // missing key is undefined.
  auto has = [&](const char* key, auto check) { return v.contains(key) && check(v[key]); };
  auto is_string = [](const core::OrderedJson& x) { return x.is_string(); };
  if (!has("version", [](const core::OrderedJson& x) { return x.is_number_integer(); }))
    return false;
  if (!has("mode", [](const core::OrderedJson& x) {
        if (!x.is_string()) return false;
        const auto& m = x.get_ref<const std::string&>();
        return m == "live" || m == "suggest" || m == "source" || m == "read";
      })) {
    return false;
  }
  if (!has("baseline", is_string) || !has("draft", is_string) || !has("baseHash", is_string))
    return false;
  // Optional, but a null counts as present and is refused.
  if (v.contains("reviewedBaseline") && !v["reviewedBaseline"].is_string()) return false;
  if (!v.contains("revisionAnchors") || !v["revisionAnchors"].is_array()) return false;
  // An empty array is fine; one malformed anchor refuses the whole draft.
  for (const auto& anchor : v["revisionAnchors"]) {
    if (!anchor.is_object()) return false;
    for (const char* key : {"baseFrom", "baseTo", "from", "to"}) {
      if (!anchor.contains(key) || !is_offset(anchor[key])) return false;
    }
    if (!anchor.contains("id") || !anchor["id"].is_string() || !anchor.contains("createdAt") ||
        !anchor["createdAt"].is_string()) {
      return false;
    }
  }
  return true;
}

// The first code is for stored rows that fail a check on reading, the second for drafts a caller
// hands in.
constexpr const char* kCorrupt = "revision_draft_corrupt";
constexpr const char* kDraftInvalid = "revision_draft_invalid";

}  // namespace

// The stored hashes are taken over this exact text, so a change in key order or spacing gives the
// same draft another token.
ReaderResult<std::string> RevisionDraft::to_json_text() const {
  auto text = core::dump_compact(value);
  if (!text) return core::fail(ReaderError(kDraftInvalid));
  return *text;
}

// Broken JSON and a wrong shape share one error; the methods that read stored rows replace it with
// their own code.
ReaderResult<RevisionDraft> RevisionDraft::from_json_text(std::string_view text) {
  auto parsed = core::parse_ordered_json(text);
  if (!parsed || !well_formed_draft(*parsed))
    return core::fail(ReaderError("invalid revision draft"));
  return RevisionDraft{std::move(*parsed)};
}

namespace markdown_revision {

// Safe to repeat on each open, but IF NOT EXISTS leaves an existing table as it is: a column added
// to this text will not reach older databases.
core::Status<core::SqliteError> migrate(core::Database& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS reader_markdown_revision(stable_id TEXT PRIMARY KEY,body TEXT "
      "NOT NULL,"
      "token TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS reader_markdown_owner(stable_id TEXT PRIMARY KEY,vault_recent_id "
      "TEXT NOT NULL,"
      "vault_stable_id TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS derived_markdown_revision(operation_id TEXT PRIMARY KEY,body "
      "TEXT NOT NULL,"
      "body_digest TEXT NOT NULL,vault_recent_id TEXT,ready INTEGER NOT NULL DEFAULT 0 CHECK(ready "
      "IN (0,1)));");
}

}  // namespace markdown_revision

namespace {

// No row is an empty optional, not an error. Failures stay SQLite errors, which callers turn into
// reader errors with storage().
core::Result<std::optional<MarkdownOwner>, core::SqliteError> owner_of(core::Database& db,
                                                                       std::string_view stable_id) {
  auto query = OSTREL_TRY(core::bind_cached(
      db, "SELECT vault_recent_id,vault_stable_id FROM reader_markdown_owner WHERE stable_id=?1",
      stable_id));
  if (!OSTREL_TRY(query->step())) return std::optional<MarkdownOwner>();
  return std::optional<MarkdownOwner>(MarkdownOwner{query->column_text(0), query->column_text(1)});
}

// Validated, written and within the limit: the body text.
ReaderResult<std::string> draft_body(const RevisionDraft& draft,
                                     const ReaderNeighbours& neighbours) {
  // Without a validator no draft can be written: an unset callback is refused like a failed check.
  if (!neighbours.validate_draft || !neighbours.validate_draft(draft))
    return core::fail(ReaderError(kDraftInvalid));
  std::string body = OSTREL_TRY(draft.to_json_text());
  // The limit counts bytes of the serialised JSON, not characters of the draft; a body of exactly
  // kBodyLimit bytes passes.
  if (body.size() > markdown_revision::kBodyLimit)
    return core::fail(ReaderError("revision_draft_too_large"));
  return body;
}

}  // namespace

ReaderResult<std::optional<MarkdownOwner>> KnowledgeReaderStore::markdown_owner(
    std::string_view stable_id) {
  auto db = OSTREL_TRY(lock_db());
  return storage(owner_of(*db, stable_id));
}

ReaderStatus KnowledgeReaderStore::bind_markdown_owner(std::string_view stable_id,
                                                       std::string_view vault_recent_id,
                                                       std::string_view vault_stable_id) {
  auto db = OSTREL_TRY(lock_db());
  // The first binding wins. The insert leaves an existing row alone, and the read-back tells a
  // repeat from a clash: with (r1, v1) bound, binding (r1, v1) again succeeds, while (r1, v2)
  // fails and changes nothing.
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "INSERT INTO reader_markdown_owner(stable_id,vault_recent_id,vault_stable_id) "
      "VALUES(?1,?2,?3) ON CONFLICT(stable_id) DO NOTHING",
      stable_id, vault_recent_id, vault_stable_id)));
  const auto owner = OSTREL_TRY(storage(owner_of(*db, stable_id)));
  if (!owner || owner->vault_recent_id != vault_recent_id ||
      owner->vault_stable_id != vault_stable_id) {
    return core::fail(ReaderError("revision_draft_conflict"));
  }
  return {};
}

ReaderResult<std::optional<MarkdownRevision>> KnowledgeReaderStore::read_markdown_revision(
    std::string_view stable_id) {
  // Copied out of the row so that the lock ends with the block, before the hashing and parsing
  // below.
  std::string body, token;
  {
    auto db = OSTREL_TRY(lock_db());
    auto query = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT body,token FROM reader_markdown_revision WHERE stable_id=?1", stable_id)));
    if (!OSTREL_TRY(storage(query->step()))) return std::optional<MarkdownRevision>();
    body = query->column_text(0);
    token = query->column_text(1);
  }
  // The token is the hash of the body, so a mismatch means that the two columns no longer belong
  // together.
  if (core::content_hash(body) != token) return core::fail(ReaderError(kCorrupt));
  auto draft = RevisionDraft::from_json_text(body);
  if (!draft) return core::fail(ReaderError(kCorrupt));
  if (!neighbours_.validate_draft || !neighbours_.validate_draft(*draft))
    return core::fail(ReaderError(kCorrupt));
  return std::optional<MarkdownRevision>(MarkdownRevision{std::move(*draft), token});
}

ReaderResult<MarkdownRevision> KnowledgeReaderStore::write_markdown_revision(
    std::string_view stable_id, const RevisionDraft& draft, std::optional<std::string> expected) {
  // Body and token are made before the lock is taken, so a refused draft never reaches the
  // database.
  const std::string body = OSTREL_TRY(draft_body(draft, neighbours_));
  const std::string token = core::content_hash(body);
  auto db = OSTREL_TRY(lock_db());
  auto tx = OSTREL_TRY(begin(*db, true));
  // The owner is read inside the transaction, so a binding made meanwhile
  // cannot be overtaken by this write.
  if (OSTREL_TRY(storage(owner_of(*db, stable_id))))
    return core::fail(ReaderError("revision_owner_mismatch"));
  // Stays empty when the file has no revision yet, which the comparison below relies on.
  std::optional<std::string> stored;
  {
    auto query = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT token FROM reader_markdown_revision WHERE stable_id=?1", stable_id)));
    if (OSTREL_TRY(storage(query->step()))) stored = query->column_text(0);
  }
  // Compares and swaps: of two callers holding token A, the first stores B and the second, still
  // naming A, gets the conflict. An empty expected token matches only a file without a revision,
  // so it can create but not overwrite.
  if (stored != expected) return core::fail(ReaderError("revision_draft_conflict"));
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "INSERT INTO reader_markdown_revision(stable_id,body,token) VALUES(?1,?2,?3) ON "
      "CONFLICT(stable_id) DO UPDATE SET body=excluded.body,token=excluded.token",
      stable_id, body, token)));
  OSTREL_TRY_VOID(storage(tx.commit()));
  // The returned token is what the caller must pass as expected for its next write.
  return MarkdownRevision{draft, token};
}

ReaderStatus KnowledgeReaderStore::stage_markdown_output(
    std::string_view operation_id, const RevisionDraft& draft,
    std::optional<std::string> vault_recent_id) {
  const std::string body = OSTREL_TRY(draft_body(draft, neighbours_));
  const std::string digest = core::content_hash(body);
  auto db = OSTREL_TRY(lock_db());
  // Staging may be retried under the same operation id: the insert keeps an existing row, and the
  // read-back accepts it only if digest and vault id both match, an absent id matching only an
  // absent one. The ready flag is not compared, so a retry after completion also succeeds.
  OSTREL_TRY_VOID(storage(
      core::run_cached(*db,
                       "INSERT INTO derived_markdown_revision(operation_id,body,body_digest,"
                       "vault_recent_id) VALUES(?1,?2,?3,?4) ON CONFLICT(operation_id) DO NOTHING",
                       operation_id, body, digest, vault_recent_id)));
  auto query = OSTREL_TRY(storage(core::bind_cached(
      *db,
      "SELECT body_digest,vault_recent_id FROM derived_markdown_revision WHERE operation_id=?1",
      operation_id)));
  if (!OSTREL_TRY(storage(query->step())) || query->column_text(0) != digest ||
      query->column_optional_text(1) != vault_recent_id) {
    return core::fail(ReaderError("derived_idempotency_conflict"));
  }
  return {};
}

ReaderResult<std::optional<PendingMarkdownOutput>> KnowledgeReaderStore::pending_markdown_output(
    std::string_view operation_id) {
  PendingMarkdownOutput out;
  std::string body;
  {
    auto db = OSTREL_TRY(lock_db());
    // The join needs both rows: a staged draft without a receipt, a receipt no longer pending and
    // an output already marked ready all come back as none.
    auto query = OSTREL_TRY(storage(core::bind_cached(
        *db,
        "SELECT r.target_locator,m.body,m.body_digest,m.vault_recent_id FROM derived_docx_receipt "
        "r JOIN "
        "derived_markdown_revision m ON m.operation_id=r.operation_id WHERE r.operation_id=?1 AND "
        "r.status='pending' AND m.ready=0",
        operation_id)));
    if (!OSTREL_TRY(storage(query->step()))) return std::optional<PendingMarkdownOutput>();
    out.target_locator = query->column_text(0);
    body = query->column_text(1);
    out.body_digest = query->column_text(2);
    out.vault_recent_id = query->column_optional_text(3);
  }
  // Digest and shape are checked again here, but validate_draft is not run; it was applied when
  // the draft was staged.
  if (core::content_hash(body) != out.body_digest) return core::fail(ReaderError(kCorrupt));
  auto draft = RevisionDraft::from_json_text(body);
  if (!draft) return core::fail(ReaderError(kCorrupt));
  out.draft = std::move(*draft);
  return std::optional<PendingMarkdownOutput>(std::move(out));
}

ReaderStatus KnowledgeReaderStore::complete_markdown_output(std::string_view operation_id) {
  auto db = OSTREL_TRY(lock_db());
  // The row is kept, only hidden from pending_markdown_output. An unknown operation id matches no
  // row, which SQLite does not treat as an error, and repeating the call changes nothing.
  return storage(core::run_cached(
      *db, "UPDATE derived_markdown_revision SET ready=1 WHERE operation_id=?1", operation_id));
}

}  // namespace ostrel::reader
