// Database::batch, apply_json_delta and operation_status: registered writes in
// one transaction with an idempotency receipt under the operation id.
#include <sqlite3.h>

#include <set>

#include "platform/core/text.hpp"
#include "platform/storage/database.hpp"
#include "platform/storage/sql_binding.hpp"
#include "platform/storage/text.hpp"

namespace ostrel::storage {

// One registered write of a batch. expected_changes is the exact number of rows it must report, so
// 0 demands that nothing changes; it does not switch the check off.
struct Operation {
  std::string statement_id;
  Json params;
  std::uint64_t expected_changes = 0;
};

// The deltas point into statements by index. Database::batch checks those indexes before
// batch_with_hooks relies on them.
struct BatchPayload {
  std::string operation_id;
  std::vector<Operation> statements;
  std::vector<JsonParameterDelta> deltas;
};

namespace {

// Checks only the shape; sizes, field names and the base statement are left to apply_json_delta.
// Field values arrive as strings holding JSON text: the number 5 is sent as the one-character
// string 5, and a JSON string carries its own quotes inside.
Outcome<JsonParameterDelta> read_delta(const Json& d) {
  // Keys come before values because operator[] on a const Json requires the key to exist.
  if (!has_exact_keys(
          d, {"statementIndex", "parameterIndex", "baseStatementId", "baseColumn", "fields"})) {
    return code(kProtocolError);
  }
  auto statement_index = unsigned_value(d["statementIndex"]);
  auto parameter_index = unsigned_value(d["parameterIndex"]);
  if (!statement_index || !parameter_index || !d["baseStatementId"].is_string() ||
      !d["baseColumn"].is_string() || !d["fields"].is_object()) {
    return code(kProtocolError);
  }
  JsonParameterDelta out;
  out.statement_index = *statement_index;
  out.parameter_index = *parameter_index;
  out.base_statement_id = d["baseStatementId"].get<std::string>();
  out.base_column = d["baseColumn"].get<std::string>();
  for (const auto& [name, value] : d["fields"].items()) {
    if (!value.is_string()) return code(kProtocolError);
    out.fields.emplace(name, value.get<std::string>());
  }
  return out;
}

Outcome<BatchPayload> read_batch(const Json& payload) {
  bool with_deltas = payload.is_object() && payload.contains("jsonDeltas");
  bool shape = with_deltas ? has_exact_keys(payload, {"operationId", "statements", "jsonDeltas"})
                           : has_exact_keys(payload, {"operationId", "statements"});
  if (!shape || !payload["operationId"].is_string() || !payload["statements"].is_array()) {
    return code(kProtocolError);
  }
  BatchPayload out;
  out.operation_id = payload["operationId"].get<std::string>();
  for (const Json& s : payload["statements"]) {
    if (!has_exact_keys(s, {"statementId", "params", "expectedChanges"}) ||
        !s["statementId"].is_string() || !s["params"].is_array() ||
        !unsigned_value(s["expectedChanges"])) {
      return code(kProtocolError);
    }
    out.statements.push_back(
        {s["statementId"].get<std::string>(), s["params"], *unsigned_value(s["expectedChanges"])});
  }
  if (with_deltas) {
    if (!payload["jsonDeltas"].is_array()) return code(kProtocolError);
    for (const Json& d : payload["jsonDeltas"]) {
      auto delta = read_delta(d);
      if (!delta) return code(delta.error());
      out.deltas.push_back(std::move(*delta));
    }
  }
  return out;
}

// The name is appended to "$." to form a json_set path, so path syntax must not get in. With "a.b"
// the path would reach a member b inside a instead of one top-level field.
bool valid_field_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxDeltaFieldName) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Refuses what it can before taking the write lock, then runs batch_with_hooks between BEGIN and
// COMMIT. Writes and receipt commit or roll back together, so a caller that repeats an operation
// with the same payload gets the stored result and nothing is written twice.
Outcome<Json> Database::batch(const Json& payload) {
  if (!bootstrapped_) return code(kProtocolError);
  auto parsed = read_batch(payload);
  if (!parsed) return code(parsed.error());
  if (parsed->statements.empty() || parsed->statements.size() > kMaxBatchStatements) {
    return code(kResourceLimit);
  }
  if (parsed->deltas.size() > kMaxJsonDeltas) return code(kResourceLimit);
  if (!parsed->deltas.empty() && !delta_query_validator_) return code(kProtocolError);
  // One delta per parameter: a second one for the same pair, say (0, 1) twice, would overwrite the
  // merged text of the first.
  std::set<std::pair<std::uint64_t, std::uint64_t>> targets;
  for (const JsonParameterDelta& d : parsed->deltas) {
    if (d.statement_index >= parsed->statements.size()) return code(kProtocolError);
    if (!targets.emplace(d.statement_index, d.parameter_index).second) return code(kProtocolError);
    const Json& params = parsed->statements[d.statement_index].params;
    // The parameter a delta fills must be sent as null, so a value given by the caller is never
    // silently replaced.
    if (d.parameter_index >= params.size() || !params[d.parameter_index].is_null()) {
      return code(kProtocolError);
    }
  }
  // The identity covers the whole payload, deltas included, so reusing an operation id with other
  // content can be told from a repeat.
  auto identity = operation_identity(payload);
  if (!identity) return code(kProtocolError);

  // IMMEDIATE takes the write lock now, so no other connection can commit the same operation
  // between the receipt lookup and the insert.
  if (!exec_own("BEGIN IMMEDIATE")) return code(kStorageUnavailable);
  auto result = batch_with_hooks(
      *parsed, *identity, [this] { restricted(true); }, [this] { restricted(false); });
  if (!result) {
    rollback();
    return result;
  }
  if (!exec_own("COMMIT")) {
    rollback();
    return code(kStorageUnavailable);
  }
  return result;
}

// Expects the caller to have opened the transaction and to roll back on any error returned here.
// before and after bracket just the registered statements, because the receipt table is closed to
// SQL that runs under the authorizer.
Outcome<Json> Database::batch_with_hooks(const BatchPayload& batch, const std::string& identity,
                                         const Hook& before, const Hook& after) {
  {
    auto lookup = prepare_own("SELECT payload,result FROM _ostrel_operations WHERE id=?1");
    if (!lookup || !lookup->bind(1, std::string_view(batch.operation_id))) {
      return code(kStorageUnavailable);
    }
    auto row = lookup->step();
    if (!row) return code(kStorageUnavailable);
    if (*row) {
      // Same id but another payload: a conflict. A matching receipt returns the stored result
      // below without running any statement.
      if (!receipt_matches(lookup->column_text(0), identity)) return code(kCommandConflict);
      auto stored = core::parse_json(lookup->column_text(1));
      if (!stored) return code(kStorageUnavailable);
      return std::move(*stored);
    }
  }

  Json results = Json::array();
  before();
  // The lambda gathers the early returns so that after() runs on failure as well. With the
  // authorizer still set, the caller's ROLLBACK would itself be denied.
  Done ran = [&]() -> Done {
    for (std::size_t i = 0; i < batch.statements.size(); ++i) {
      const Operation& op = batch.statements[i];
      if (op.expected_changes > kMaxSafeInteger) return code(kProtocolError);
      auto found = registry_.find(op.statement_id);
      if (found == registry_.end() || found->second.kind != "execute") return code(kProtocolError);
      auto bound = values(op.params);
      if (!bound) return code(kProtocolError);
      // The delta is applied just before its own statement, inside the transaction, so it merges
      // into what earlier statements of this batch have already written. If statement 0 rewrites
      // the base column, a delta of statement 1 starts from that new text.
      for (const JsonParameterDelta& d : batch.deltas) {
        if (d.statement_index != i) continue;
        auto text = apply_json_delta(d);
        if (!text) return code(text.error());
        (*bound)[d.parameter_index] = std::move(*text);
      }
      auto stmt = prepare_first(raw(), found->second.sql, nullptr);
      if (!stmt || !bind_values(*stmt, *bound)) return code(kStorageUnavailable);
      auto row = stmt->step();
      if (!row || *row) return code(kStorageUnavailable);  // a statement returning rows too
      // Counts the rows this statement changed directly, without those changed by triggers or
      // foreign key actions. An UPDATE that expects 1 row but whose WHERE clause matches none
      // gives 0, hence a revision conflict that undoes the whole batch.
      auto changed = sqlite3_changes64(raw());
      if (changed < 0 || static_cast<std::uint64_t>(changed) != op.expected_changes) {
        return code(kRevisionConflict);
      }
      results.push_back(Json{{"changes", changed}});
    }
    return {};
  }();
  after();
  if (!ran) return code(ran.error());

  Json result{{"operationId", batch.operation_id},
              {"results", std::move(results)},
              {"status", "committed"}};

  // With the writes done but not committed, each base query is run again and its result handed to
  // the validator, so a rejected merge is still rolled back. Deltas sharing a base statement cause
  // one check between them.
  std::set<std::string> validated;
  for (const JsonParameterDelta& d : batch.deltas) {
    if (!validated.insert(d.base_statement_id).second) continue;
    auto base = query_with_budget(
        Json{{"statementId", d.base_statement_id}, {"params", Json::array()}}, kMaxQueryBudget);
    if (!base) return code(base.error());
    OSTREL_TRY_VOID(delta_query_validator_(*base));
  }

  auto text = canonical(result);
  if (!text) return code(kStorageUnavailable);
  auto insert = prepare_own("INSERT INTO _ostrel_operations VALUES (?1,?2,?3)");
  if (!insert || !insert->bind(1, std::string_view(batch.operation_id)) ||
      !insert->bind(2, std::string_view(identity)) || !insert->bind(3, std::string_view(*text)) ||
      !insert->run()) {
    return code(kStorageUnavailable);
  }
  return result;
}

// Reads the current JSON text from a registered query and returns it with the given top-level
// fields set. The query must take no parameters and yield exactly one row, and the named column
// must hold TEXT.
Outcome<std::string> Database::apply_json_delta(const JsonParameterDelta& delta) {
  if (delta.fields.empty() || delta.fields.size() > kMaxDeltaFields) return code(kProtocolError);
  if (delta.base_column.empty() || delta.base_column.size() > kMaxBaseColumn) {
    return code(kProtocolError);
  }
  std::size_t all = 0;
  for (const auto& [name, value] : delta.fields) {
    if (!valid_field_name(name) || value.size() > kMaxDeltaText) return code(kProtocolError);
    // The limit holds for the sum of the values as well as for each one, and is tested after each
    // addition.
    all += value.size();
    if (all > kMaxDeltaText) return code(kProtocolError);
  }
  auto found = registry_.find(delta.base_statement_id);
  if (found == registry_.end() || found->second.kind != "query") return code(kProtocolError);

  auto stmt = prepare_first(raw(), found->second.sql, nullptr);
  if (!stmt) return code(kProtocolError);
  if (sqlite3_bind_parameter_count(stmt->handle()) != 0) return code(kProtocolError);
  auto row = stmt->step();
  if (!row) return code(kStorageUnavailable);
  if (!*row) return code(kProtocolError);
  // Column names are compared in lower case, and the first match wins if two columns share a name.
  std::string wanted = ascii_lower(delta.base_column);
  int column = -1;
  for (int c = 0; c < sqlite3_column_count(stmt->handle()); ++c) {
    const char* name = sqlite3_column_name(stmt->handle(), c);
    if (name && ascii_lower(name) == wanted) {
      column = c;
      break;
    }
  }
  if (column < 0 || sqlite3_column_type(stmt->handle(), column) != SQLITE_TEXT) {
    return code(kProtocolError);
  }
  // The text is fetched before its byte count, so the count describes the UTF-8 form. It is copied
  // because the next step invalidates the pointer.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), column));
  std::string base(data ? data : "",
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), column)));
  if (!core::is_valid_utf8(base)) return code(kProtocolError);
  // This step must find no further row; with two rows it would be unclear which one is the base.
  auto second = stmt->step();
  if (!second) return code(kStorageUnavailable);
  if (*second || base.size() > kMaxDeltaText) return code(kProtocolError);

  // Fixed fragments repeated once per field: no input reaches the SQL text.
  std::string sql = "SELECT json_set(?";
  // Two fields give SELECT json_set(?, ?, json(?), ?, json(?)): parameter 1 is the base, 2 and 3
  // the first path and value, 4 and 5 the second. json() makes the value a JSON value instead of a
  // quoted string.
  for (std::size_t i = 0; i < delta.fields.size(); ++i) sql += ", ?, json(?)";
  sql += ")";
  auto set = prepare_first(raw(), sql, nullptr);
  if (!set) return code(kProtocolError);
  int index = 1;
  if (!set->bind(index++, std::string_view(base))) return code(kProtocolError);
  for (const auto& [name, value] : delta.fields) {
    if (!set->bind(index++, "$." + name) || !set->bind(index++, std::string_view(value))) {
      return code(kProtocolError);
    }
  }
  auto out = set->step();
  // A base or field value that is not valid JSON shows up here as a failed step.
  if (!out || !*out || sqlite3_column_type(set->handle(), 0) == SQLITE_NULL) {
    return code(kProtocolError);
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(set->handle(), 0));
  std::string merged(text ? text : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(set->handle(), 0)));
  if (merged.size() > kMaxDeltaText) return code(kResourceLimit);
  OSTREL_TRY_VOID(json_string_budget(merged));
  return merged;
}

// Receipts commit together with their writes, so "unknown" means no commit is visible to this
// connection. A batch still running on another connection reads the same way.
Outcome<Json> Database::operation_status(std::string_view operation_id) {
  auto stmt = prepare_own("SELECT result FROM _ostrel_operations WHERE id=?1");
  if (!stmt || !stmt->bind(1, operation_id)) return code(kStorageUnavailable);
  auto row = stmt->step();
  if (!row) return code(kStorageUnavailable);
  if (!*row) return Json{{"operationId", std::string(operation_id)}, {"status", "unknown"}};
  auto stored = core::parse_json(stmt->column_text(0));
  if (!stored) return code(kStorageUnavailable);
  return std::move(*stored);
}

}  // namespace ostrel::storage
