/*
 * Builds a new dataset from already parsed tables and keeps one source from entering the library
 * twice. A request is checked and reduced to a SourceImport record of digests, the record is
 * compared with those stored in existing datasets, and then a state is built table by table
 * through csv.import.commit operations. The record is stored in that state, where the searches of
 * later requests find it. The searches share one walk over the catalog and differ in the test they
 * hand to it.
 */
#include "contexts/dataset/local_import.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "contexts/dataset/engine.hpp"
#include "contexts/dataset/external.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/state_loading.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::dataset::local_import {
namespace {

// What a scan test decides for one dataset: go on, stop with an answer, or
// stop with an error.
struct Verdict {
  // scan looks at error first and then at decided, so a decided verdict with an empty found ends
  // the search with no dataset.
  bool decided = false;
  std::optional<LibraryRef> found;
  std::optional<DatasetError> error;
};

using Test = std::function<Verdict(const LibraryRef&, const State&)>;

Result<std::optional<LibraryRef>> scan(const DatasetStore& store, const Test& test) {
  auto entries = OSTREL_TRY(store.catalog());
  for (const LibraryRef& entry : entries) {
    // Declared outside the inner block so that db is destroyed before the test runs and before the
    // next dataset is opened.
    std::optional<State> state;
    {
      auto db = OSTREL_TRY(store.open(entry.id));
      state = OSTREL_TRY(read_state(db));
    }
    Verdict verdict = test(entry, *state);
    if (verdict.error) return core::fail(*verdict.error);
    if (verdict.decided) return verdict.found;
  }
  return std::optional<LibraryRef>();
}

// Compares bytes, so case matters; an empty list overlaps nothing, not even another empty list.
bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  return false;
}

// A value that is not an object, a missing key, a non-string and an empty string all give the same
// error, which names the key. Nothing is trimmed, so a single space passes.
Result<std::string> required_text(const Json& object, const char* key) {
  if (object.is_object())
    if (auto it = object.find(key);
        it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  return core::fail(DatasetError::input(key));
}

bool same_name(std::string_view a, std::string_view b) {
  return core::to_lower_full(core::trim_white_space(a)) ==
         core::to_lower_full(core::trim_white_space(b));
}

}  // namespace

Result<std::string> canonical_digest(const Json& value) {
  auto text = core::dump_compact(value);
  if (!text) return core::fail(DatasetErrorCode::SerializationFailed);
  auto hex = core::digest(*text);
  if (!hex) return core::fail(DatasetErrorCode::SerializationFailed);
  return std::move(*hex);
}

// The list is taken by value, so sorting leaves the caller's order alone. Tables {"b", "a"} and
// {"a", "b"} of one source give the same digest.
std::string scope_digest(std::string_view source_digest, std::vector<std::string> tables) {
  std::sort(tables.begin(), tables.end());
  Json scope = Json::array({std::string(source_digest), tables});
  // Strings that are not UTF-8 cannot come this far: both callers checked
  // them; the digest of the lossy form stands in all the same.
  auto text = core::dump_compact(scope);
  if (!text) {
    Json lossy = Json::array({core::utf8_lossy(source_digest), Json::array()});
    for (const auto& t : tables) lossy[1].push_back(core::utf8_lossy(t));
    text = core::dump_compact(lossy);
  }
  core::Sha256 hash;
  hash.update(text.value_or(""));
  return hash.finish_hex();
}

Result<std::optional<LibraryRef>> check_source_import(const DatasetStore& store,
                                                      const SourceImport& candidate) {
  return scan(store, [&](const LibraryRef& entry, const State& state) -> Verdict {
    if (!state.source_import) return {};
    const SourceImport& e = *state.source_import;
    const DatasetError refused =
        DatasetError::with_detail(DatasetErrorCode::SourceAlreadyImported, entry.id);
    // The request key is tested first because a true repeat also shares source and tables, and the
    // tests below would refuse it. The same key with a different request digest is a conflict. Two
    // empty keys do not count as a match.
    if (!candidate.request_key.empty() && candidate.request_key == e.request_key) {
      if (e.digest == candidate.digest && e.request_digest == candidate.request_digest)
        return {true, entry, std::nullopt};
      return {true, std::nullopt, DatasetError(DatasetErrorCode::SourceIdempotencyConflict)};
    }
    // With "s1" and "s2" stored from a source, a candidate for "s2" and "s3" of that source is
    // refused because "s2" is shared; one for "s3" alone passes.
    if (!candidate.source_digest.empty() && candidate.source_digest == e.source_digest &&
        (overlap(candidate.tables, e.tables) || e.digest == candidate.digest))
      return {true, std::nullopt, refused};
    // Still catches an equal digest when the candidate has no source digest to compare.
    if (e.digest == candidate.digest) return {true, std::nullopt, refused};
    return {};
  });
}

Result<std::optional<LibraryRef>> find_source_import(const DatasetStore& store,
                                                     std::string_view digest) {
  return scan(store, [&](const LibraryRef& entry, const State& state) -> Verdict {
    if (state.source_import && state.source_import->digest == digest) return {true, entry, {}};
    return {};
  });
}

Result<std::optional<LibraryRef>> find_legacy_csv_import(const DatasetStore& store,
                                                         std::string_view source_digest) {
  return scan(store, [&](const LibraryRef& entry, const State& state) -> Verdict {
    // Datasets with a source record are left to the other searches; here only the import ledger
    // can tell where the data came from. A receipt counts only while its target object is still
    // found in the state.
    if (state.source_import) return {};
    for (const auto& [key, receipt] : state.import_ledger)
      if (receipt.source_digest == source_digest && find_object(state, receipt.target_object_id))
        return {true, entry, {}};
    return {};
  });
}

Result<std::optional<LibraryRef>> lookup_source_import(const DatasetStore& store,
                                                       std::string_view source_digest,
                                                       const std::vector<std::string>& tables) {
  // An exact match of the whole table set wins over a partial overlap, even when the overlapping
  // dataset comes earlier in the catalog. Each further stage walks the catalog again.
  auto found = OSTREL_TRY(find_source_import(store, scope_digest(source_digest, tables)));
  if (found) return found;
  found = OSTREL_TRY(scan(store, [&](const LibraryRef& entry, const State& state) -> Verdict {
    if (state.source_import && state.source_import->source_digest == source_digest &&
        overlap(state.source_import->tables, tables))
      return {true, entry, {}};
    return {};
  }));
  if (found) return found;
  if (tables.size() == 1 && tables[0] == "csv") return find_legacy_csv_import(store, source_digest);
  return std::optional<LibraryRef>();
}

Result<LibraryRef> import_tables(const DatasetStore& store, const Json& request) {
  std::string wanted = OSTREL_TRY(required_text(request, "name"));
  std::string name = OSTREL_TRY(names::name(wanted));
  std::string key = OSTREL_TRY(required_text(request, "idempotencyKey"));
  std::string source = OSTREL_TRY(required_text(request, "sourceDigest"));
  // Requires the 64 hex digits of a SHA-256. The text is not normalised, and later comparisons are
  // byte by byte.
  if (source.size() != 64 ||
      !std::all_of(source.begin(), source.end(), [](char c) { return core::hex_value(c) >= 0; }))
    return core::fail(DatasetErrorCode::SourceInvalid);
  auto items = request.find("tables");
  if (items == request.end() || !items->is_array() || items->empty() || items->size() > kMaxTables)
    return core::fail(DatasetErrorCode::SourceTablesInvalid);
  std::vector<std::string> ids;
  for (const Json& item : *items) ids.push_back(OSTREL_TRY(required_text(item, "sourceId")));
  // A set drops repeats, so ids "a", "b", "a" give 2 against 3 and are refused.
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size())
    return core::fail(DatasetErrorCode::SourceTablesInvalid);

  // The initialisers are positional and must follow the field order of SourceImport. The last one
  // digests the entire request, so a changed name or cell under the same key shows up as a
  // conflict.
  SourceImport record{scope_digest(source, ids), source, ids, key,
                      OSTREL_TRY(canonical_digest(request))};
  // Must come before the name check: a repeated request would otherwise fail on the name of the
  // dataset it created the first time.
  if (auto earlier = OSTREL_TRY(check_source_import(store, record))) return *earlier;
  if (ids.size() == 1 && ids[0] == "csv")
    if (auto legacy = OSTREL_TRY(find_legacy_csv_import(store, source)))
      return core::fail(
          DatasetError::with_detail(DatasetErrorCode::SourceAlreadyImported, legacy->id));
  for (const LibraryRef& entry : OSTREL_TRY(store.catalog()))
    if (same_name(entry.name, name)) return core::fail(DatasetErrorCode::LibraryNameExists);

  return store.create_with_builder(name, [&](const std::string& id) -> Result<State> {
    State state = OSTREL_TRY(State::fresh(id));
    std::size_t total = 0;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Json& item = (*items)[i];
      auto text = core::dump_compact(item);
      if (!text) return core::fail(DatasetErrorCode::SerializationFailed);
      total += text->size();
      // The limit covers all tables together, measured as compact JSON. Two tables of 20,000,000
      // bytes each fail at the second, since 40,000,000 exceeds 33,554,432.
      if (total > kMaxRequestBytes) return core::fail(DatasetErrorCode::CsvLimit);
      auto columns = item.find("columns");
      if (columns == item.end() || !columns->is_array())
        return core::fail(DatasetErrorCode::CsvColumnsInvalid);
      std::vector<std::string> headers;
      for (const Json& column : *columns) {
        // Only the boolean true skips a column, and a skipped column needs no header.
        if (column.is_object() && column.value("skip", Json()) == Json(true)) continue;
        std::string header = OSTREL_TRY(required_text(column, "header"));
        std::string checked = OSTREL_TRY(names::name(header));
        std::string lowered = core::to_lower_full(checked);
        // Headers are compared trimmed and in lower case within one table, so "Name" and " name"
        // clash.
        if (std::find(headers.begin(), headers.end(), lowered) != headers.end())
          return core::fail(DatasetErrorCode::FieldNameExists);
        headers.push_back(std::move(lowered));
      }
      // The index keeps the keys of one request apart: key "k" gives "k:0", "k:1" and so on. A
      // missing name or missing rows are passed on as null.
      Json op = {{"type", "csv.import.commit"},
                 {"idempotencyKey", key + ":" + std::to_string(i)},
                 {"sourceDigest", scope_digest(source, {ids[i]})},
                 {"expectedRevision", 0},
                 {"newObjectName", item.value("name", Json())},
                 {"columns", *columns},
                 {"rows", item.value("rows", Json())}};
      OSTREL_TRY(apply(state, id, op));
    }
    // Set after the last table, so the readability check below sees the state complete with its
    // record.
    state.source_import = record;
    OSTREL_TRY_VOID(check_readable(state));
    return state;
  });
}

}  // namespace ostrel::dataset::local_import
