// Database::bootstrap: the agent host's schema and statement registration.
#include <sqlite3.h>

#include "platform/storage/database.hpp"
#include "platform/storage/sql_binding.hpp"
#include "platform/storage/text.hpp"

namespace ostrel::storage {

namespace {

struct BootstrapPayload {
  std::uint64_t schema_version = 0;
  std::vector<std::string> schema;
  std::vector<Registered> statements;
};

// Checks shape and types only; the version range, the SQL prefixes and the ids are judged later,
// in bootstrap and register_statement.
Outcome<BootstrapPayload> read_bootstrap(const Json& payload) {
  if (!has_exact_keys(payload, {"schemaVersion", "schema", "statements"})) {
    return code(kProtocolError);
  }
  BootstrapPayload out;
  const Json& version = payload["schemaVersion"];
  auto number = unsigned_value(version);
  if (!number) return code(kProtocolError);
  out.schema_version = *number;
  const Json& schema = payload["schema"];
  if (!schema.is_array()) return code(kProtocolError);
  for (const Json& entry : schema) {
    if (!entry.is_string()) return code(kProtocolError);
    out.schema.push_back(entry.get<std::string>());
  }
  const Json& statements = payload["statements"];
  if (!statements.is_array()) return code(kProtocolError);
  for (const Json& s : statements) {
    if (!has_exact_keys(s, {"id", "sql", "kind"})) return code(kProtocolError);
    if (!s["id"].is_string() || !s["sql"].is_string() || !s["kind"].is_string()) {
      return code(kProtocolError);
    }
    out.statements.push_back(
        {s["id"].get<std::string>(), s["sql"].get<std::string>(), s["kind"].get<std::string>()});
  }
  return out;
}

// Each prefix ends in a space, so CREATE TEMP TABLE, CREATE VIEW or a line break straight after
// TABLE is refused. Callers strip leading white space first.
bool allowed_schema_prefix(std::string_view entry) {
  std::string upper = ascii_upper(entry);
  for (std::string_view prefix : {"CREATE TABLE ", "CREATE INDEX ", "CREATE UNIQUE INDEX "}) {
    if (upper.starts_with(prefix)) return true;
  }
  return false;
}

// Ties the first keyword to the declared kind. A SELECT that starts with a WITH clause is refused,
// as is any kind other than "execute" and "query".
bool allowed_statement_prefix(std::string_view sql, std::string_view kind) {
  std::string upper = ascii_upper(sql);
  if (kind == "execute") {
    return upper.size() >= 7 && (upper.starts_with("INSERT ") || upper.starts_with("UPDATE ") ||
                                 upper.starts_with("DELETE "));
  }
  if (kind == "query") return upper.starts_with("SELECT ");
  return false;
}

// Trailing semicolons (and the white space after the last one) may close the
// statement; any other ';', even inside a literal, could start a second one.
bool semicolons_only_trailing(std::string_view sql) {
  // "SELECT 1;; " is reduced to "SELECT 1" and passes, while "SELECT 1; ;" keeps an inner
  // semicolon and fails.
  std::string_view body = trim_trailing_space(sql);
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  return body.find(';') == std::string_view::npos;
}

bool only_space_and_semicolons(std::string_view text) {
  for (char c : text) {
    if (c != ';' && !is_ascii_space(c)) return false;
  }
  return true;
}

// Runs every statement of a schema entry in turn.
Done run_schema_entry(sqlite3* db, std::string_view entry) {
  // Each statement runs before the next one is compiled, since an index can only be compiled once
  // its table exists. For "CREATE TABLE a(x); CREATE INDEX i ON a(x);" the second pass starts
  // right after the first semicolon.
  std::string_view rest = entry;
  while (!rest.empty()) {
    std::string_view next;
    auto stmt = prepare_first(db, rest, &next);
    if (!stmt) {
      if (stmt.error() == SQLITE_EMPTY) break;  // only white space or comments left
      return code(kProtocolError);
    }
    if (!stmt->run()) return code(kProtocolError);
    rest = next;
  }
  return {};
}

// Compiles the statement against the current schema to prove that it is valid, then drops the
// compiled form; batch prepares the SQL again for each use. so_far holds the ids accepted earlier
// in the same payload, which makes a duplicate an error.
Outcome<Registered> register_statement(sqlite3* db, const Registered& s,
                                       const std::map<std::string, Registered>& so_far) {
  if (s.id.empty() || so_far.contains(s.id)) return code(kProtocolError);
  std::string_view trimmed = trim_leading_space(s.sql);
  if (!allowed_statement_prefix(trimmed, s.kind)) return code(kProtocolError);
  if (!semicolons_only_trailing(s.sql)) return code(kProtocolError);
  std::string_view rest;
  auto stmt = prepare_first(db, s.sql, &rest);
  if (!stmt || !only_space_and_semicolons(rest)) return code(kProtocolError);
  // SQLite's own verdict must agree with the declared kind, so a query cannot write and an execute
  // statement cannot be a mere read.
  bool read_only = sqlite3_stmt_readonly(stmt->handle()) != 0;
  if (read_only != (s.kind == "query")) return code(kProtocolError);
  return s;
}

}  // namespace

// Succeeds at most once per object. The first bootstrap of a file creates the schema and stores
// version and registration; later ones must present the same version and the same canonical
// payload, and then only rebuild the registry in memory.
Outcome<Json> Database::bootstrap(const Json& payload) {
  if (bootstrapped_) return code(kProtocolError);
  auto parsed = read_bootstrap(payload);
  if (!parsed) return code(parsed.error());
  if (parsed->schema_version < 1 || parsed->schema_version > kMaxSafeInteger) {
    return code(kUnsupportedSchema);
  }
  auto registration = canonical(payload);
  if (!registration) return code(kProtocolError);

  // The stored version is read inside the write transaction: two first
  // bootstraps at once then see each other, and the later one renews.
  if (!exec_own("BEGIN IMMEDIATE")) return code(kStorageUnavailable);
  // Yields true when no registration is stored yet and false when the stored one matches. The
  // version is compared first, so another version reports an unsupported schema, and a conflict
  // means the same version with different content.
  auto stored = [&]() -> Outcome<bool> {
    auto stmt = prepare_own("SELECT version,registration FROM _ostrel_meta WHERE id=1");
    if (!stmt) return code(kStorageUnavailable);
    auto row = stmt->step();
    if (!row) return code(kStorageUnavailable);
    if (!*row) return true;
    auto stored_version = stmt->column_int64(0);
    if (stored_version < 0 ||
        static_cast<std::uint64_t>(stored_version) != parsed->schema_version) {
      return code(kUnsupportedSchema);
    }
    if (stmt->column_text(1) != *registration) return code(kProtocolConflict);
    return false;
  }();
  if (!stored) {
    rollback();
    return code(stored.error());
  }
  const bool first = *stored;
  std::map<std::string, Registered> fresh;
  Done body = [&]() -> Done {
    restricted(true);
    // Lifts the authorizer on each way out of the lambda. It has to be gone before the code below,
    // because authorize denies both transaction commands and access to _ostrel_meta.
    struct Unrestrict {
      Database* db;
      ~Unrestrict() { db->restricted(false); }
    } unrestrict{this};
    // The schema runs on the first bootstrap only; its CREATE statements would fail on tables that
    // already exist. The statements are registered each time, as the registry lives in memory.
    if (first) {
      for (const std::string& entry : parsed->schema) {
        std::string_view trimmed = trim_leading_space(entry);
        if (trimmed.empty() || !allowed_schema_prefix(trimmed)) return code(kProtocolError);
        OSTREL_TRY_VOID(run_schema_entry(raw(), entry));
      }
    }
    for (const Registered& s : parsed->statements) {
      auto reg = register_statement(raw(), s, fresh);
      if (!reg) return code(reg.error());
      fresh.emplace(reg->id, std::move(*reg));
    }
    return {};
  }();
  if (!body) {
    rollback();
    return code(body.error());
  }
  if (first) {
    auto insert = prepare_own("INSERT INTO _ostrel_meta VALUES (1,?1,?2)");
    if (!insert || !insert->bind(1, static_cast<std::int64_t>(parsed->schema_version)) ||
        !insert->bind(2, std::string_view(*registration)) || !insert->run()) {
      rollback();
      return code(kStorageUnavailable);
    }
  }
  if (!exec_own("COMMIT")) {
    rollback();
    return code(kStorageUnavailable);
  }
  // Published only after COMMIT, so a failed bootstrap leaves the registry untouched and the
  // object ready for another attempt.
  registry_ = std::move(fresh);
  bootstrapped_ = true;
  return Json{{"schemaVersion", parsed->schema_version}};
}

}  // namespace ostrel::storage
