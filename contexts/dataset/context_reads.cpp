/*
 * Answers read requests over one dataset by running SQL against the JSON state document and
 * shaping the rows into JSON. The record, page and aggregate reads first call identity, which
 * checks the object (and record) on a connection of its own, then open the dataset again and start
 * a transaction. The revision is the first thing read there, so it and the data that follows
 * belong to the same committed state, and it is returned with the answer. Callers hand that
 * revision back, as an expected value or inside a page cursor, to learn that the dataset has
 * changed.
 */
#include "contexts/dataset/context_reads.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "contexts/dataset/state_codec.hpp"
#include "platform/core/json.hpp"

namespace ostrel::dataset::context {
namespace {

std::unexpected<DatasetError> fail(DatasetErrorCode code) {
  return std::unexpected(DatasetError(code));
}

// The cast makes the revision a text, so it is compared and returned as digits without passing
// through a number type. A missing revision stays NULL and is refused by the type check in
// revision_text.
constexpr std::string_view kRevisionSql =
    "SELECT CAST(json_extract(data,'$.revision') AS TEXT) FROM state";

// One prepared query with bound text parameters; nothing on a prepare, bind
// or step failure.
struct Query {
  // Column reads are meaningful only after step() has returned true, since they look at the
  // current row.
  core::Statement statement;
  bool ok = false;

  // Arguments are bound in list order from ?1 upwards. A failure leaves ok false instead of
  // reporting at once, so it surfaces in the first step() and callers have a single place to
  // check.
  Query(core::Database& db, std::string_view sql, std::initializer_list<std::string_view> args) {
    auto prepared = db.prepare(sql);
    if (!prepared) return;
    statement = std::move(*prepared);
    int index = 1;
    for (std::string_view arg : args)
      if (!statement.bind(index++, arg)) return;
    ok = true;
  }
  // A row, none (end), or a failure.
  std::optional<bool> step() {
    // Three outcomes share this return type: nullopt is a failure, false the end of the rows, true
    // a row. Callers must therefore test the optional before its value, or a failure would pass
    // for an empty result.
    if (!ok) return std::nullopt;
    auto row = statement.step();
    if (!row) return std::nullopt;
    return *row;
  }
  int type(int col) const { return sqlite3_column_type(statement.handle(), col); }
  std::string text(int col) const { return statement.column_text(col); }
};

Result<std::string> revision_text(core::Database& db) {
  Query q(db, kRevisionSql, {});
  auto row = q.step();
  if (!row || !*row || q.type(0) != SQLITE_TEXT) return fail(DatasetErrorCode::StateInvalid);
  return q.text(0);
}

Json identity_of(std::string_view dataset_id, std::string_view object_id,
                 std::string_view record_id) {
  return Json{{"ownerRef", "dataset"},
              {"rootRef", root_ref(dataset_id, object_id)},
              {"objectRef", std::string(record_id)},
              {"kind", "record"}};
}

Result<std::string> compact(const Json& value) {
  auto text = core::dump_compact(value);
  if (!text) return fail(DatasetErrorCode::StateInvalid);
  return std::move(*text);
}

// A relation side of the record: its own field and the ids linked to it.
struct Side {
  std::string field_id;
  bool many = false;
  std::string other_object;
  // JSON paths into an edge: select_path picks the linked record's id, match_path the end that
  // must equal the record being read.
  const char* select_path;
  const char* match_path;
};

// Fills the record's relation fields with the linked records; false when
// a side was cut at 128.
Result<bool> resolve_relations(core::Database& db, std::string_view object_id,
                               std::string_view record_id, Json& values) {
  // State without any relations gives NULL here, which becomes an empty list; without the COALESCE
  // it would fail the text check below.
  Query q(db, "SELECT COALESCE(json_extract(data,'$.relations'),'[]') FROM state", {});
  auto row = q.step();
  if (!row || !*row || q.type(0) != SQLITE_TEXT) return fail(DatasetErrorCode::StateInvalid);
  auto definitions = read_relations_text(q.text(0));
  if (!definitions) return fail(DatasetErrorCode::StateInvalid);
  bool complete = true;
  // A relation can touch the object from either end. Seen from its "from" end, edges are matched
  // on fromRecordId and yield toRecordId; from the other end it is reversed. A relation from an
  // object to itself passes both tests and fills two fields, one for each direction.
  for (const Definition& d : *definitions) {
    std::vector<Side> sides;
    if (d.from_object_id == object_id)
      sides.push_back(
          {d.from_field_id, d.from_many, d.to_object_id, "$.toRecordId", "$.fromRecordId"});
    if (d.to_object_id == object_id)
      sides.push_back(
          {d.to_field_id, d.to_many, d.from_object_id, "$.fromRecordId", "$.toRecordId"});
    for (const Side& side : sides) {
      // The two paths are bound as parameters like the ids, so one SQL text serves both
      // directions.
      Query edges(
          db,
          "SELECT json_extract(e.value,?1) FROM state,json_each(state.data,'$.relationEdges') "
          "e WHERE json_extract(e.value,'$.relationId')=?2 AND json_extract(e.value,?3)=?4 "
          "LIMIT 129",
          {side.select_path, d.id, side.match_path, record_id});
      Json linked = Json::array();
      std::size_t rows = 0;
      for (;;) {
        auto next = edges.step();
        if (!next) return fail(DatasetErrorCode::StateInvalid);
        if (!*next) break;
        if (edges.type(0) != SQLITE_TEXT) return fail(DatasetErrorCode::StateInvalid);
        // The 129th edge is counted but not added: the field keeps 128 links and the whole record
        // is reported as incomplete.
        if (++rows > kListLimit) {
          complete = false;
          break;
        }
        linked.push_back(Json{{"objectId", side.other_object}, {"recordId", edges.text(0)}});
      }
      // Values that are not an object cannot come from the engine; they are
      // read as empty rather than refused.
      if (!values.is_object()) values = Json::object();
      // A many side gets an array, empty when nothing is linked. A single side gets the first
      // linked record itself, or null. Either way a value already stored under the field id is
      // replaced, because the edges decide what is linked.
      if (side.many) {
        values[side.field_id] = std::move(linked);
      } else {
        values[side.field_id] = linked.empty() ? Json(nullptr) : linked.front();
      }
    }
  }
  return complete;
}

// Accepts whole numbers from 0 to 100000 inclusive. The unsigned case is compared as unsigned,
// because a value such as 18446744073709551615 would turn into -1 if it were read as a signed
// number.
bool valid_offset(const Json& offset) {
  return offset.is_number_integer() && !offset.is_number_float() &&
         (offset.is_number_unsigned()
              ? offset.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxPageOffset)
              : offset.get<std::int64_t>() >= 0 && offset.get<std::int64_t>() <= kMaxPageOffset);
}

}  // namespace

std::string root_ref(std::string_view dataset_id, std::string_view object_id) {
  // The ids come from valid UTF-8 JSON; a text that is not gives no ref and
  // so matches nothing.
  auto text = core::dump_compact(Json::array({std::string(dataset_id), std::string(object_id)}));
  return text ? std::move(*text) : std::string();
}

// The object is checked before the record, so an unknown object gives ObjectMissing whatever the
// record id is. A record must match on both its id and its object: one that exists under another
// object is RecordMissing. EXISTS yields one row with 0 or 1, so getting no row at all counts as a
// failure and not as absence.
Status identity(const DatasetStore& store, std::string_view dataset_id, std::string_view object_id,
                std::optional<std::string_view> record_id) {
  auto db = store.open(dataset_id);
  if (!db) return std::unexpected(db.error());
  {
    Query q(*db,
            "SELECT EXISTS(SELECT 1 FROM state, json_each(state.data,'$.objects') AS item WHERE "
            "json_extract(item.value,'$.id')=?1)",
            {object_id});
    auto row = q.step();
    if (!row || !*row) return fail(DatasetErrorCode::StateInvalid);
    if (q.statement.column_int64(0) == 0) return fail(DatasetErrorCode::ObjectMissing);
  }
  if (!record_id) return {};
  Query q(*db,
          "SELECT EXISTS(SELECT 1 FROM state, json_each(state.data,'$.records') AS item WHERE "
          "json_extract(item.value,'$.id')=?1 AND json_extract(item.value,'$.objectId')=?2)",
          {*record_id, object_id});
  auto row = q.step();
  if (!row || !*row) return fail(DatasetErrorCode::StateInvalid);
  if (q.statement.column_int64(0) == 0) return fail(DatasetErrorCode::RecordMissing);
  return {};
}

// Builds the record's text in three steps inside one transaction: the stored values, then the
// relation fields written over them, then one entry for each field of the object. The field
// definitions drive the output, so a stored value whose field no longer exists is left out.
Result<Json> record(const DatasetStore& store, std::string_view dataset_id,
                    std::string_view object_id, std::string_view record_id,
                    std::optional<std::string_view> expected_revision) {
  OSTREL_TRY_VOID(identity(store, dataset_id, object_id, record_id));
  auto db = store.open(dataset_id);
  if (!db) return std::unexpected(db.error());
  auto transaction = core::Transaction::begin(*db, false);
  if (!transaction) return fail(DatasetErrorCode::ReadUnavailable);
  auto revision = OSTREL_TRY(revision_text(*db));
  // Compared as text, so "7" matches only "7". The check comes before any value is read, and a
  // caller holding an older revision gets the conflict and no data.
  if (expected_revision && *expected_revision != revision)
    return fail(DatasetErrorCode::RevisionConflict);

  Json values;
  {
    Query q(
        *db,
        "SELECT json_extract(item.value,'$.values') FROM state, json_each(state.data,'$.records') "
        "AS item WHERE json_extract(item.value,'$.id')=?1 AND "
        "json_extract(item.value,'$.objectId')=?2",
        {record_id, object_id});
    auto row = q.step();
    // Checked again although identity found the record: that lookup ran outside this transaction,
    // and the record may have been removed in between. A record without a values object ends here
    // too.
    if (!row || !*row || q.type(0) != SQLITE_TEXT) return fail(DatasetErrorCode::RecordMissing);
    std::string text = q.text(0);
    // Tests the stored size before parsing. The finished text is measured again below, since
    // labels and linked records can make it larger than what was stored.
    if (text.size() > kTextLimitBytes) return fail(DatasetErrorCode::ContextLimit);
    auto parsed = core::parse_json(text);
    if (!parsed) return fail(DatasetErrorCode::StateInvalid);
    values = std::move(*parsed);
  }
  // Must come before the field loop, which looks relation fields up in values like any other
  // field.
  bool complete = OSTREL_TRY(resolve_relations(*db, object_id, record_id, values));

  Json entries = Json::array();
  std::size_t field_rows = 0;
  {
    Query q(
        *db,
        "SELECT json_extract(item.value,'$.id'),json_extract(item.value,'$.label'),"
        "json_extract(item.value,'$.kind'),json_extract(item.value,'$.properties.controlStyle') "
        "FROM state, json_each(state.data,'$.fields') AS item WHERE "
        "json_extract(item.value,'$.objectId')=?1 LIMIT 129",
        {object_id});
    for (;;) {
      auto row = q.step();
      if (!row) return fail(DatasetErrorCode::StateInvalid);
      if (!*row) break;
      if (q.type(0) != SQLITE_TEXT || q.type(1) != SQLITE_TEXT)
        return fail(DatasetErrorCode::StateInvalid);
      // Stops at the 129th field without adding it. The counter is then 129, which is what later
      // turns complete to false.
      if (++field_rows > kListLimit) break;
      const std::string id = q.text(0);
      const std::string kind = q.type(2) == SQLITE_TEXT ? q.text(2) : std::string();
      // The control style counts only for the two text kinds. A kind that is not a text reads as
      // empty and so matches neither.
      const bool secret = (kind == "text" || kind == "long-text") && q.type(3) == SQLITE_TEXT &&
                          q.text(3) == "secret";
      // A field with no stored value is still listed, with null.
      Json value = nullptr;
      if (values.is_object()) {
        auto it = values.find(id);
        if (it != values.end()) value = *it;
      }
      // A secret stays with the person: an agent learns only whether one is set.
      if (secret && !value.is_null()) value = std::string(kSecretRedacted);
      // Entries form an array of label and value pairs and not an object keyed by label, so two
      // fields with the same label both survive.
      entries.push_back(Json{{"field", q.text(1)}, {"value", std::move(value)}});
    }
  }
  std::string text = OSTREL_TRY(compact(entries));
  if (text.size() > kTextLimitBytes) return fail(DatasetErrorCode::ContextLimit);
  complete = complete && field_rows <= kListLimit;
  Json segment{{"segmentRef", "record"}, {"text", std::move(text)}, {"sourceRevision", revision}};
  return Json{{"identity", identity_of(dataset_id, object_id, record_id)},
              {"sourceRevision", revision},
              {"segments", Json::array({std::move(segment)})},
              {"complete", complete}};
}

// Pages through the records of one object in id order. With 300 records the first page holds 128
// and points to offset 128, the second points to 256, and the third holds the last 44 with a null
// cursor.
Result<Json> records_page(const DatasetStore& store, std::string_view dataset_id,
                          std::string_view object_id, std::optional<std::string_view> cursor) {
  OSTREL_TRY_VOID(identity(store, dataset_id, object_id, std::nullopt));
  auto db = store.open(dataset_id);
  if (!db) return std::unexpected(db.error());
  auto transaction = core::Transaction::begin(*db, false);
  if (!transaction) return fail(DatasetErrorCode::StateInvalid);
  auto revision = OSTREL_TRY(revision_text(*db));
  std::int64_t offset = 0;
  if (cursor) {
    auto parsed = core::parse_json(*cursor);
    // An unreadable cursor, one with a bad offset and one from another revision all get the same
    // answer. An offset counts positions in one revision's ordering: after a record is added or
    // removed, going on from 128 could skip or repeat records, so paging has to start again.
    if (!parsed || !parsed->is_object()) return fail(DatasetErrorCode::SourceStale);
    auto rev = parsed->find("revision");
    auto off = parsed->find("offset");
    if (rev == parsed->end() || !rev->is_string() || rev->get_ref<const std::string&>() != revision)
      return fail(DatasetErrorCode::SourceStale);
    if (off == parsed->end() || !valid_offset(*off)) return fail(DatasetErrorCode::SourceStale);
    offset = off->get<std::int64_t>();
  }
  // Prepared directly because Query binds only texts and the offset is an integer. The ORDER BY is
  // what makes offsets agree from one call to the next.
  auto prepared = db->prepare(
      "SELECT json_extract(item.value,'$.id') FROM state, json_each(state.data,'$.records') AS "
      "item WHERE json_extract(item.value,'$.objectId')=?1 ORDER BY "
      "json_extract(item.value,'$.id') "
      "LIMIT 129 OFFSET ?2");
  if (!prepared || !prepared->bind(1, object_id) || !prepared->bind(2, offset))
    return fail(DatasetErrorCode::StateInvalid);
  std::vector<std::string> ids;
  for (;;) {
    auto row = prepared->step();
    if (!row) return fail(DatasetErrorCode::StateInvalid);
    if (!*row) break;
    if (sqlite3_column_type(prepared->handle(), 0) != SQLITE_TEXT)
      return fail(DatasetErrorCode::StateInvalid);
    ids.push_back(prepared->column_text(0));
  }
  const bool truncated = ids.size() > kListLimit;
  // Drops the extra row that only showed there is more; the next page begins with it.
  if (truncated) ids.resize(kListLimit);
  Json objects = Json::array();
  for (const std::string& id : ids)
    objects.push_back(Json{{"identity", identity_of(dataset_id, object_id, id)},
                           {"title", id},
                           {"revision", revision}});
  Json next = nullptr;
  if (truncated) {
    core::OrderedJson cursor_value{{"offset", offset + static_cast<std::int64_t>(kListLimit)},
                                   {"revision", revision}};
    auto text = core::dump_compact(cursor_value);
    if (!text) return fail(DatasetErrorCode::StateInvalid);
    next = std::move(*text);
  }
  return Json{{"objects", std::move(objects)}, {"truncated", truncated}, {"nextCursor", next}};
}

// Counts an object's records, or sums one field over them, leaving out the excluded ids. The
// request is checked after identity, so an unknown object is reported ahead of a malformed
// request.
Result<Json> aggregate(const DatasetStore& store, std::string_view dataset_id,
                       std::string_view object_id, const Json& request) {
  OSTREL_TRY_VOID(identity(store, dataset_id, object_id, std::nullopt));
  if (!request.is_object()) return fail(DatasetErrorCode::ContextInvalid);
  auto op = request.find("operation");
  if (op == request.end() || !op->is_string()) return fail(DatasetErrorCode::ContextInvalid);
  const std::string& operation = op->get_ref<const std::string&>();
  if (operation != "count" && operation != "sum") return fail(DatasetErrorCode::ContextInvalid);
  auto excluded = request.find("excluded");
  // The list is required even when nothing is excluded; an empty array is accepted.
  if (excluded == request.end() || !excluded->is_array() || excluded->size() > kMaxExcluded)
    return fail(DatasetErrorCode::ContextInvalid);
  // Strings only, which also keeps null out: a NULL in the NOT IN list below would make the test
  // true for no record, and the result would be zero.
  for (const Json& entry : *excluded)
    if (!entry.is_string() || entry.get_ref<const std::string&>().size() > kMaxExcludedBytes)
      return fail(DatasetErrorCode::ContextInvalid);

  auto db = store.open(dataset_id);
  if (!db) return std::unexpected(db.error());
  auto transaction = core::Transaction::begin(*db, false);
  if (!transaction) return fail(DatasetErrorCode::StateInvalid);
  auto revision = OSTREL_TRY(revision_text(*db));
  std::string field;
  if (auto f = request.find("field"); f != request.end() && f->is_string())
    field = f->get_ref<const std::string&>();
  // A sum needs a field that occurs exactly once in this object; a count works without one.
  if (operation == "sum") {
    Query q(*db,
            "SELECT COUNT(*) FROM state,json_each(state.data,'$.fields') f WHERE "
            "json_extract(f.value,'$.objectId')=?1 AND json_extract(f.value,'$.id')=?2 ",
            {object_id, field});
    auto row = q.step();
    if (!row || !*row) return fail(DatasetErrorCode::StateInvalid);
    if (q.statement.column_int64(0) != 1) return fail(DatasetErrorCode::ContextInvalid);
    // The id is placed between quotes in a JSON path, where a quote or backslash would change its
    // meaning. The quotes in turn let an id contain a dot and still name a single key.
    if (field.find_first_of("\"\\") != std::string::npos)
      return fail(DatasetErrorCode::ContextInvalid);
  }
  const std::string path = "$.values.\"" + field + "\"";
  // The ids travel as one JSON text that json_each unpacks, so the query keeps three parameters
  // however many are excluded.
  std::string excluded_text = OSTREL_TRY(compact(*excluded));
  // Only JSON numbers are added and counted as numeric. For values 2, 3.5, the text "4" and a
  // missing one, rows is 4, numericRows 2 and the sum 5.5. SUM over no rows is NULL, hence the
  // COALESCE to 0.
  Query q(*db,
          "SELECT COUNT(*),COALESCE(SUM(CASE WHEN json_type(r.value,?3) IN ('integer','real') THEN "
          "json_extract(r.value,?3) ELSE 0 END),0),COALESCE(SUM(CASE WHEN json_type(r.value,?3) IN "
          "('integer','real') THEN 1 ELSE 0 END),0) FROM state,json_each(state.data,'$.records') r "
          "WHERE json_extract(r.value,'$.objectId')=?1 AND json_extract(r.value,'$.id') NOT IN "
          "(SELECT value FROM json_each(?2))",
          {object_id, excluded_text, path});
  auto row = q.step();
  if (!row || !*row) return fail(DatasetErrorCode::StateInvalid);
  const std::int64_t rows = q.statement.column_int64(0);
  const double sum = q.statement.column_double(1);
  const std::int64_t numeric = q.statement.column_int64(2);
  // JSON has no form for infinity or NaN, so such a sum is refused here.
  if (!std::isfinite(sum)) return fail(DatasetErrorCode::ContextInvalid);
  const double value = operation == "count" ? static_cast<double>(rows) : sum;
  return Json{{"revision", revision}, {"rows", rows}, {"numericRows", numeric}, {"value", value}};
}

}  // namespace ostrel::dataset::context
