/*
 * Imports a table of text cells into the dataset state, either into an existing object or into a
 * new one created with a field for each imported column. The commit goes through the import
 * ledger, the revision and the table's shape before it touches anything, then settles which column
 * feeds which field, and finally adds one record for each row. A receipt stored under the
 * idempotency key lets a repeated request be answered without importing twice. The state is
 * changed in place and not restored on failure, so after an error the caller must discard it.
 */
#include "contexts/dataset/csv_import.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "contexts/dataset/fields.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/operation_input.hpp"
#include "contexts/dataset/record_operations.hpp"
#include "contexts/dataset/typed_values.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::dataset::csv_import {
namespace {

const DatasetError kMapping = DatasetErrorCode::CsvMappingInvalid;

// Ignores case and outer white space, so " Orders" and "orders" count as the same name.
bool same_name(std::string_view a, std::string_view b) {
  return core::to_lower_full(core::trim_white_space(a)) ==
         core::to_lower_full(core::trim_white_space(b));
}

}  // namespace

// Covers the whole operation, rows included, so any difference between two requests under one key
// shows up as a different digest.
Result<std::string> request_digest(const Json& op) {
  auto text = core::dump_compact(op);
  if (!text) return core::fail(DatasetErrorCode::SerializationFailed);
  auto hex = core::digest(*text);
  if (!hex) return core::fail(DatasetErrorCode::SerializationFailed);
  return std::move(*hex);
}

Result<Json> commit(State& s, const Json& op) {
  std::string key = OSTREL_TRY(required(op, "idempotencyKey"));
  std::string source = OSTREL_TRY(required(op, "sourceDigest"));
  std::string digest = OSTREL_TRY(request_digest(op));
  // Comes before the revision check on purpose. A first attempt sent with revision 5 moves the
  // dataset on, and its retry still says 5; checked in the other order, the retry would get a
  // conflict instead of its receipt. The same key with other content is refused.
  if (auto it = s.import_ledger.find(key); it != s.import_ledger.end()) {
    if (it->second.source_digest == source && it->second.request_digest == digest) {
      return receipt_json(it->second);
    }
    return core::fail(DatasetErrorCode::CsvIdempotencyConflict);
  }
  std::optional<std::string> target;
  if (const std::string* id = string_member(op, "objectId"); id && !id->empty()) target = *id;
  // The same source under a new key is refused while an object it went into still exists. With a
  // target only imports into that object count; without one, an import into any object does. Once
  // the object is deleted the source may be imported again.
  for (const auto& [k, receipt] : s.import_ledger) {
    if (receipt.source_digest != source) continue;
    if (target && receipt.target_object_id != *target) continue;
    if (find_object(s, receipt.target_object_id)) {
      return core::fail(DatasetErrorCode::CsvSourceAlreadyImported);
    }
  }
  auto expected = op.find("expectedRevision");
  if (expected == op.end() || !as_count(*expected)) {
    return core::fail(DatasetErrorCode::CsvRevisionRequired);
  }
  if (*as_count(*expected) != s.revision) return core::fail(DatasetErrorCode::CsvRevisionConflict);
  auto columns = op.find("columns");
  if (columns == op.end() || !columns->is_array()) {
    return core::fail(DatasetErrorCode::CsvColumnsInvalid);
  }
  auto rows = op.find("rows");
  if (rows == op.end() || !rows->is_array()) return core::fail(DatasetErrorCode::CsvRowsInvalid);
  const DatasetError limit = DatasetErrorCode::CsvLimit;
  // At least one column is needed, but a table with no rows passes and can create an empty object.
  if (columns->empty() || columns->size() > kMaxColumns || rows->size() > kMaxRows) {
    return core::fail(limit);
  }
  std::size_t total = 0;
  for (const Json& row : *rows) {
    // Equal widths and string cells are established here for the whole table; the record loop
    // below indexes cells by column and reads them as strings without checking again.
    if (!row.is_array() || row.size() != columns->size()) {
      return core::fail(DatasetErrorCode::CsvRowsInvalid);
    }
    for (const Json& cell : row) {
      if (!cell.is_string()) return core::fail(DatasetErrorCode::CsvRowsInvalid);
      std::size_t size = cell.get_ref<const std::string&>().size();
      if (size > kMaxCellBytes) return core::fail(DatasetErrorCode::CsvCellLimit);
      total += size;
      if (total > kMaxTableBytes) return core::fail(limit);
    }
  }
  std::string object_id;
  bool created = !target;
  if (target) {
    if (!find_object(s, *target)) return core::fail(DatasetErrorCode::ObjectUnknown);
    object_id = *target;
  } else {
    std::string group;
    if (const std::string* g = string_member(op, "groupId")) {
      auto it = std::find_if(s.groups.begin(), s.groups.end(),
                             [&](const Group& x) { return x.id == *g; });
      if (it == s.groups.end()) return core::fail(DatasetErrorCode::GroupUnknown);
      group = *g;
    } else {
      // Without a groupId the first group is used. An unknown groupId is an error and does not
      // fall back to it.
      if (s.groups.empty()) return core::fail(DatasetErrorCode::GroupUnknown);
      group = s.groups.front().id;
    }
    object_id = OSTREL_TRY(fresh_id());
    std::string name = OSTREL_TRY(required_name(op, "newObjectName"));
    // The name must be free across all groups, not just the chosen one.
    for (const Object& o : s.objects) {
      if (same_name(o.name, name)) return core::fail(DatasetErrorCode::ObjectNameExists);
    }
    Object o;
    o.id = object_id;
    o.group_id = group;
    o.name = std::move(name);
    o.icon = "table";
    s.objects.push_back(std::move(o));
  }
  // One entry for each column, in column order, empty for a skipped one, so that position c here
  // matches cell c of every row.
  std::vector<std::optional<std::string>> mapping;
  std::unordered_set<std::string> mapped;
  std::uint64_t skipped = 0;
  for (const Json& column : *columns) {
    auto skip = column.is_object() ? column.find("skip") : column.end();
    if (column.is_object() && skip != column.end() && *skip == true) {
      mapping.emplace_back();
      ++skipped;
      continue;
    }
    if (created) {
      std::string kind = "text";
      if (const std::string* k = string_member(column, "kind")) kind = *k;
      // A new field can have only these four kinds, with text as the default when the column gives
      // none.
      if (kind != "text" && kind != "date" && kind != "number" && kind != "boolean") {
        return core::fail(DatasetErrorCode::CsvKindInvalid);
      }
      const std::string* header = string_member(column, "header");
      if (!header) return core::fail(DatasetErrorCode::CsvColumnsInvalid);
      Field f;
      f.label = OSTREL_TRY(names::name(*header));
      f.id = OSTREL_TRY(fresh_id());
      f.object_id = object_id;
      f.kind = std::move(kind);
      mapping.emplace_back(f.id);
      s.fields.push_back(std::move(f));
      continue;
    }
    const std::string* field_id = string_member(column, "fieldId");
    // For an existing object, a column without a field is skipped and counted like one marked
    // skip, not refused.
    if (!field_id || field_id->empty()) {
      mapping.emplace_back();
      ++skipped;
      continue;
    }
    auto it = std::find_if(s.fields.begin(), s.fields.end(), [&](const Field& f) {
      return f.id == *field_id && f.object_id == object_id;
    });
    // Refuses a field that is unknown to this object, read-only, or already taken by another
    // column; with two columns on one field, the later cell would overwrite the earlier.
    if (it == s.fields.end() || it->read_only || !mapped.insert(*field_id).second) {
      return core::fail(kMapping);
    }
    mapping.emplace_back(*field_id);
  }
  // Columns of a new object are entered only in mapping, never in mapped, so an empty set alone
  // does not mean that nothing would be imported.
  if (mapped.empty() &&
      std::none_of(mapping.begin(), mapping.end(), [](const auto& m) { return m.has_value(); })) {
    return core::fail(kMapping);
  }
  // Kinds of the mapped fields, looked up once.
  std::vector<bool> multi_select(mapping.size(), false);
  for (std::size_t c = 0; c < mapping.size(); ++c) {
    if (!mapping[c]) continue;
    for (const Field& f : s.fields) {
      if (f.id == *mapping[c] && f.object_id == object_id) {
        multi_select[c] = f.kind == "multi-select";
        break;
      }
    }
  }
  // Built once before the loop and extended after each row, so the next row is handed the values
  // of earlier rows of this import along with those already stored.
  fields::UniqueIndex unique(s, object_id);
  s.records.reserve(s.records.size() + rows->size());
  for (const Json& row : *rows) {
    Json raw = Json::object();
    for (std::size_t c = 0; c < mapping.size(); ++c) {
      if (!mapping[c]) continue;
      const std::string& cell = row[c].get_ref<const std::string&>();
      // A multi-select cell holds JSON text, for example ["a","b"], and is parsed first. An empty
      // cell is not valid JSON, so it is passed on as an empty string like any other cell.
      if (multi_select[c] && !cell.empty()) {
        auto parsed = core::parse_json(cell);
        if (!parsed) return core::fail(DatasetErrorCode::CsvMultiSelectInvalid);
        raw[*mapping[c]] = std::move(*parsed);
      } else {
        raw[*mapping[c]] = cell;
      }
    }
    Json typed = OSTREL_TRY(typed_values(s, object_id, raw));
    std::string id = OSTREL_TRY(fresh_id());
    Json values = OSTREL_TRY(
        record_operations::new_record_values(s, object_id, id, std::move(typed), unique));
    // Must run before the record is built, because that moves id and values away.
    for (const auto& [field, v] : values.items()) unique.add(field, v, id);
    s.records.push_back(Record{std::move(id), object_id, std::move(values)});
  }
  // Here skipped counts columns, not rows; the row count is the whole table, since a row that
  // fails ends the import.
  ImportReceipt receipt{source, object_id, rows->size(), skipped, digest};
  Json out = receipt_json(receipt);
  s.import_ledger.emplace(key, std::move(receipt));
  return out;
}

}  // namespace ostrel::dataset::csv_import
