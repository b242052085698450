/*
 * Reads one dataset's state and writes it out as JSON text, with a display text beside every
 * record value. DatasetStore::snapshot runs first: under the cache's mutex it takes the state from
 * the cache or reads it in one transaction, then hands it on as shared data. snapshot_text later
 * walks that state without the cache's mutex, asking Display for the shown texts and the relations
 * module for links. Finished record lines are shared through RecordLines, under a mutex of its
 * own, so a later snapshot of the same state can copy them instead of formatting the values again.
 */
#include "contexts/dataset/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "contexts/dataset/field_values.hpp"
#include "contexts/dataset/relations.hpp"
#include "contexts/dataset/state_cache.hpp"
#include "contexts/dataset/state_loading.hpp"
#include "platform/core/json_text.hpp"

namespace ostrel::dataset {
namespace {

constexpr std::string_view kJoin = "、";
// Fixed-point digits shown at most; stored fields carry 0 to 4.
constexpr std::uint64_t kMaxShownPrecision = 17;

// dump throws on a string that is not valid UTF-8; the value then shows as empty text, which keeps
// display_field_value from failing.
std::string json_text(const Json& v) {
  try {
    return v.dump();
  } catch (const std::exception&) {
    return std::string();
  }
}

// A string is shown without the quotes and escapes dump would add: "a" shows as a, the number 3 as
// 3, null as null.
std::string string_or_json(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json_text(v);
}

// The pointer leads into `v` and lasts no longer than it. A member that holds JSON null still
// gives a pointer, so a caller to whom null matters tests for it, as the location case does.
const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::string member_string(const Json& v, const char* name) {
  const Json* m = member(v, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The flag, not an empty `out`, decides on the separator, so empty pieces keep their place: "a",
// "" and "b" give "a、、b".
void join(std::string& out, bool& first, std::string_view piece) {
  if (!first) out += kJoin;
  first = false;
  out += piece;
}

// Record and title-field lookups for the directory and relation rules;
// indexed when many values are shown at once.
class Display {
 public:
  // try_emplace keeps the first of several equal keys, as the scans in record() and title_field()
  // return the first match; both ways must agree. The maps point into the state's vectors, which
  // must not change while this object lives.
  Display(const State& state, bool indexed) : state_(state), indexed_(indexed) {
    if (!indexed_) return;
    for (const Record& r : state.records) records_.try_emplace(key(r.object_id, r.id), &r);
    for (const Field& f : state.fields) {
      if (f.title) titles_.try_emplace(f.object_id, &f);
    }
  }

  // The order of the tests matters. Reference and option kinds are settled before "controlStyle"
  // is looked at, so tag-input affects just the kinds below it. Null is empty text for a known
  // field, but without a field it shows as the word null.
  std::string text(const Field* field, const Json& value) const {
    if (!field) return string_or_json(value);
    if (value.is_null()) return std::string();
    const std::string& kind = field->kind;
    if (kind == "relation" || kind == "department" || kind == "member") return references(value);
    if (kind == "multi-select" || kind == "select" || kind == "status") {
      if (!value.is_array()) return option_text(*field, value);
      std::string out;
      bool first = true;
      for (const Json& item : value) join(out, first, option_text(*field, item));
      return out;
    }
    const Json& props = field->properties;
    if (const Json* style = member(props, "controlStyle"); style && *style == "tag-input") {
      std::string out;
      bool first = true;
      // For a tag input a value that is no array shows as empty text, and items that are not
      // strings are skipped without a separator.
      if (value.is_array()) {
        for (const Json& item : value) {
          if (item.is_string()) join(out, first, item.get_ref<const std::string&>());
        }
      }
      return out;
    }
    if (kind == "boolean") {
      if (!value.is_boolean()) return std::string();
      return value.get<bool>() ? "是" : "否";
    }
    if ((kind == "number" || kind == "currency" || kind == "percent") && value.is_number()) {
      if (auto shown = number(kind, props, value.get<double>())) return *shown;
      return string_or_json(value);
    }
    if (kind == "file" || kind == "image") {
      std::string out;
      bool first = true;
      if (value.is_array()) {
        for (const Json& item : value) {
          const Json* name = member(item, "name");
          if (name && name->is_string()) join(out, first, name->get_ref<const std::string&>());
        }
      }
      return out;
    }
    if (kind == "address") {
      std::string out;
      for (const char* part : {"country", "province", "city", "detail"}) {
        std::string s = member_string(value, part);
        if (s.empty()) continue;
        if (!out.empty()) out += ' ';
        out += s;
      }
      return out;
    }
    if (kind == "location") {
      std::string label = member_string(value, "label");
      const Json* lat = member(value, "latitude");
      // The latitude decides whether coordinates are shown; a missing longitude is then printed as
      // null, so label "A" with latitude 1.5 alone gives "A (1.5, null)".
      if (!lat || lat->is_null()) return label;
      const Json* lon = member(value, "longitude");
      return fmt::format("{} ({}, {})", label, json_text(*lat), lon ? json_text(*lon) : "null");
    }
    if (kind == "rich-text") return field_values::rich_text(value);
    if (kind == "date-range") {
      return member_string(value, "start") + " 至 " + member_string(value, "end");
    }
    return string_or_json(value);
  }

 private:
  // The NUL between the ids keeps pairs apart that would join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  static std::string key(std::string_view object_id, std::string_view id) {
    std::string k(object_id);
    k += '\0';
    k += id;
    return k;
  }

  const Record* record(const std::string& object_id, const std::string& id) const {
    if (indexed_) {
      auto it = records_.find(key(object_id, id));
      return it == records_.end() ? nullptr : it->second;
    }
    for (const Record& r : state_.records) {
      if (r.id == id && r.object_id == object_id) return &r;
    }
    return nullptr;
  }

  const Field* title_field(const std::string& object_id) const {
    if (indexed_) {
      auto it = titles_.find(object_id);
      return it == titles_.end() ? nullptr : it->second;
    }
    for (const Field& f : state_.fields) {
      if (f.object_id == object_id && f.title) return &f;
    }
    return nullptr;
  }

  // Shows the title of the record referred to, or its bare id when the record or title field is
  // gone or the title value is not a string. The title is taken as stored and not passed back
  // through text(), so records that refer to each other cannot loop.
  std::string reference(const Json& item) const {
    std::string object_id = member_string(item, "objectId");
    std::string record_id = member_string(item, "recordId");
    const Record* r = record(object_id, record_id);
    const Field* title = title_field(object_id);
    if (r && title && r->values.is_object()) {
      auto it = r->values.find(title->id);
      if (it != r->values.end() && it->is_string()) return it->get<std::string>();
    }
    return record_id;
  }

  std::string references(const Json& value) const {
    if (!value.is_array()) return reference(value);
    std::string out;
    bool first = true;
    for (const Json& item : value) join(out, first, reference(item));
    return out;
  }

  // Option values are searched through before labels, so a value match further down wins over an
  // earlier label match: with options a/"b" and b/"c", the element "b" shows "c". An unmatched
  // string shows itself, other unmatched elements show nothing.
  static std::string option_text(const Field& field, const Json& element) {
    const Json* found = nullptr;
    for (const Json& o : field.options) {
      if (const Json* v = member(o, "value"); v && strict_equal(*v, element)) {
        found = &o;
        break;
      }
    }
    if (!found) {
      for (const Json& o : field.options) {
        if (const Json* l = member(o, "label"); l && strict_equal(*l, element)) {
          found = &o;
          break;
        }
      }
    }
    if (found) {
      if (const Json* label = member(*found, "label"); label && label->is_string()) {
        return label->get<std::string>();
      }
    }
    return element.is_string() ? element.get<std::string>() : std::string();
  }

  // JSON equality that keeps integers and floats apart.
  static bool strict_equal(const Json& a, const Json& b) {
    // The library's == converts between number types and would call 1 and 1.0 equal.
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }

  // No result means a plain number without a usable precision, which text() then shows as stored.
  // Percent values are fractions: 0.125 with precision 1 gives "12.5%". A currency value 3.5
  // without settings gives "CNY 3.50".
  static std::optional<std::string> number(const std::string& kind, const Json& props, double v) {
    std::optional<std::uint64_t> precision;
    if (const Json* p = member(props, "precision")) precision = as_count(*p);
    if (!precision) {
      if (kind == "number") return std::nullopt;
      precision = 2;
    }
    // The limit is applied before the cast; a huge stored precision would otherwise not fit an
    // int.
    int digits = static_cast<int>(std::min(*precision, kMaxShownPrecision));
    if (kind == "percent") return fmt::format("{:.{}f}%", v * 100, digits);
    if (kind == "currency") {
      const Json* code = member(props, "currency");
      std::string currency = code && code->is_string() ? code->get<std::string>() : "CNY";
      return fmt::format("{} {:.{}f}", currency, v, digits);
    }
    return fmt::format("{:.{}f}", v, digits);
  }

  const State& state_;
  bool indexed_;
  std::unordered_map<std::string, const Record*> records_;
  // Keys are views of the fields' own object_id strings, while records_ must own its keys, since
  // each is built from two ids.
  std::unordered_map<std::string_view, const Field*> titles_;
};

using Out = core::JsonText;

// Members come out in the order of these calls, so a new one has to be put in at its sorted place.
// "relation" is not stored in the field but worked out from the state.
void write_field(Out& o, const State& state, const Field& f) {
  o.raw("{").key("config").value(f.config);
  o.raw(",").key("defaultValue").value(f.default_value);
  o.raw(",").key("description").str(f.description);
  o.raw(",").key("format").opt(f.format);
  o.raw(",").key("hidden").boolean(f.hidden);
  o.raw(",").key("id").str(f.id);
  o.raw(",").key("key").opt(f.key);
  o.raw(",").key("kind").str(f.kind);
  o.raw(",").key("label").str(f.label);
  o.raw(",").key("multi").boolean(f.multi);
  o.raw(",").key("options").raw("[");
  for (std::size_t i = 0; i < f.options.size(); ++i) {
    if (i) o.raw(",");
    o.value(f.options[i]);
  }
  o.raw("],").key("placeholder").str(f.placeholder);
  o.raw(",").key("properties").value(f.properties);
  o.raw(",").key("readOnly").boolean(f.read_only);
  o.raw(",").key("relation").value(relations::projection(state, f.id));
  o.raw(",").key("required").boolean(f.required);
  o.raw(",").key("title").boolean(f.title).raw("}");
}

void write_object(Out& o, const Object& x) {
  o.raw("{").key("groupId").str(x.group_id);
  o.raw(",").key("hidden").boolean(x.hidden);
  o.raw(",").key("icon").opt(x.icon);
  o.raw(",").key("id").str(x.id);
  o.raw(",").key("locked").boolean(x.locked);
  o.raw(",").key("name").str(x.name);
  o.raw(",").key("role").opt(x.role).raw("}");
}

// Items grouped under their object id, ids in byte order, items in state order.
template <class T>
std::map<std::string_view, std::vector<const T*>> by_object(const std::vector<T>& items) {
  // The pointers must lead into the state's own vector: snapshot_text subtracts the start of
  // state.records from them to find a record's line.
  std::map<std::string_view, std::vector<const T*>> out;
  for (const T& item : items) out[item.object_id].push_back(&item);
  return out;
}

// Whether each record's line depends on that record alone: not so while a
// value can show another record (relations, departments, members), whose
// edit would change this record's line too.
bool lines_stand_alone(const State& state) {
  // One reference field anywhere rules out kept lines for the whole dataset, not just for its own
  // object.
  if (!state.relations.empty() || !state.relation_edges.empty()) return false;
  for (const Field& f : state.fields) {
    if (f.kind == "relation" || f.kind == "department" || f.kind == "member") return false;
  }
  return true;
}

}  // namespace

// A single value does not repay indexing every record, so the lookups scan the state.
std::string display_field_value(const State& state, const Field* field, const Json& value) {
  return Display(state, false).text(field, value);
}

// `snap.state` must not be null. Writing goes on after a failure, and `o.ok` is tested once at the
// end, so no partial text is returned.
Result<std::string> snapshot_text(const Snapshot& snap) {
  const State& state = *snap.state;
  Out o;
  o.raw("{").key("activeDatasetId").str(snap.active_dataset_id);
  o.raw(",").key("datasets").raw("[");
  for (std::size_t i = 0; i < snap.datasets.size(); ++i) {
    if (i) o.raw(",");
    o.raw("{")
        .key("id")
        .str(snap.datasets[i].id)
        .raw(",")
        .key("name")
        .str(snap.datasets[i].name)
        .raw("}");
  }
  o.raw("],").key("fieldsByObject").raw("{");
  bool first = true;
  for (const auto& [object_id, fields] : by_object(state.fields)) {
    o.separator(first);
    o.key(object_id).raw("[");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) o.raw(",");
      write_field(o, state, *fields[i]);
    }
    o.raw("]");
  }
  o.raw("},").key("groups").raw("[");
  for (std::size_t i = 0; i < state.groups.size(); ++i) {
    const Group& g = state.groups[i];
    if (i) o.raw(",");
    o.raw("{")
        .key("datasetId")
        .str(g.dataset_id)
        .raw(",")
        .key("id")
        .str(g.id)
        .raw(",")
        .key("name")
        .str(g.name)
        .raw("}");
  }
  o.raw("],").key("lastImport").value(snap.last_import);
  o.raw(",").key("objects").raw("[");
  for (std::size_t i = 0; i < state.objects.size(); ++i) {
    if (i) o.raw(",");
    write_object(o, state.objects[i]);
  }
  o.raw("],").key("recordsByObject").raw("{");

  // First field per id (over all objects), and each object's relation fields.
  std::unordered_map<std::string_view, const Field*> first_field;
  std::unordered_map<std::string_view, std::vector<const Field*>> relation_fields;
  for (const Field& f : state.fields) {
    first_field.try_emplace(f.id, &f);
    if (relations::is_endpoint(state, f.id)) relation_fields[f.object_id].push_back(&f);
  }
  // Without reference fields no value looks another record up, so the index
  // of every record would go unused.
  const bool stand_alone = lines_stand_alone(state);
  Display display(state, !stand_alone);
  relations::ValuesIndex links(state);
  // Stands in for record values that are not an object; `raw` may point to it during the loop
  // below.
  const Json empty = Json::object();
  // Declared outside the block so that the mutex stays locked until the function returns: `kept`
  // points into the guarded vector and is read and filled throughout the loop.
  std::unique_lock<std::mutex> hold;
  std::vector<std::string>* kept = nullptr;
  if (snap.lines && stand_alone) {
    hold = std::unique_lock(snap.lines->mutex);
    // When `live` is not set, `kept` stays null and lines are neither reused nor stored.
    if (snap.lines->live) {
      kept = &snap.lines->lines;
      // Lines are matched to records by position, so a list of another length is replaced by
      // blanks. An empty string marks a line not yet written; a written one has at least its
      // braces.
      if (kept->size() != state.records.size()) kept->assign(state.records.size(), std::string());
    }
  }
  first = true;
  for (const auto& [object_id, records] : by_object(state.records)) {
    o.raw("\n").separator(first);
    o.key(object_id).raw("[");
    auto overlay = relation_fields.find(object_id);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Record& r = *records[i];
      // The line break and comma go out before the kept line is looked up and are not part of it,
      // so the stored text does not depend on the record's place in its object.
      o.raw(i ? "\n," : "\n");
      // The slot is the position in state.records, not `i`: with records of objects B, A, B the
      // last one has `i` 1 but slot 2.
      std::string* line = kept ? &(*kept)[records[i] - state.records.data()] : nullptr;
      if (line && !line->empty()) {
        o.raw(*line);
        continue;
      }
      std::size_t start = o.out.size();
      const Json* raw = r.values.is_object() ? &r.values : &empty;
      Json linked;
      if (overlay != relation_fields.end()) {
        // The shared state must not change, so the links are laid over a copy, replacing whatever
        // the record itself stores under those field ids. Objects without relation fields skip the
        // copy.
        linked = *raw;
        for (const Field* f : overlay->second) linked[f->id] = links.values(f->id, r.id);
        raw = &linked;
      }
      o.raw("{")
          .key("id")
          .str(r.id)
          .raw(",")
          .key("rawValues")
          .value(*raw)
          .raw(",")
          .key("values")
          .raw("{");
      bool first_value = true;
      for (const auto& [key, value] : raw->items()) {
        o.separator(first_value);
        // A value whose field no longer exists is still written, shown as its plain string or
        // JSON.
        auto it = first_field.find(key);
        o.key(key).str(display.text(it == first_field.end() ? nullptr : it->second, value));
      }
      o.raw("}}");
      // Text written after a failure must not be kept, or later snapshots would copy it without
      // noticing.
      if (line && o.ok) line->assign(o.out, start, std::string::npos);
    }
    o.raw("\n]");
  }
  o.raw("\n},").key("revision").raw(std::to_string(state.revision));
  o.raw(",").key("viewsByObject").raw("{");
  first = true;
  for (const auto& [id, view] : state.views) {
    o.separator(first);
    o.key(id).value(view);
  }
  o.raw("}}");
  if (!o.ok) return core::fail(DatasetErrorCode::SerializationFailed);
  return std::move(o.out);
}

// Goes through the text so that both forms have the same content, at the cost of a full parse.
Result<Json> snapshot_json(const Snapshot& snap) {
  std::string text = OSTREL_TRY(snapshot_text(snap));
  auto value = core::parse_json(text);
  if (!value) return core::fail(DatasetErrorCode::SerializationFailed);
  return std::move(*value);
}

Result<Snapshot> DatasetStore::snapshot(std::string_view id) const {
  std::lock_guard lock(cache_->mutex);
  auto opened = OSTREL_TRY(open_with_cache(*this, *cache_, id));
  core::Database& db = opened.db;
  // One read transaction: while it lasts no other connection can commit, so
  // the data_version and the file seen belong to the state used.
  bool read_lock = static_cast<bool>(db.exec("BEGIN"));
  // A failed BEGIN does not stop the read; the state is then returned but not kept.
  std::optional<std::int64_t> seen;
  if (read_lock) seen = data_version(db);
  std::shared_ptr<State> state;
  std::vector<std::string> record_texts;
  std::shared_ptr<RecordLines> lines;
  if (opened.kept && opened.kept->unchanged(seen, opened.path)) {
    state = std::move(opened.kept->state);
    record_texts = std::move(opened.kept->record_texts);
    lines = std::move(opened.kept->record_lines);
  } else {
    auto loaded = read_state(db);
    if (!loaded) {
      // Its result is ignored because the read error is the one to report.
      if (read_lock) (void)db.exec("ROLLBACK");
      return std::unexpected(std::move(loaded).error());
    }
    state = std::make_shared<State>(std::move(*loaded));
  }
  // A state read afresh starts with its own line store, since older lines may show values that
  // have changed.
  if (!lines) lines = record_lines();
  // Taken before COMMIT: afterwards another connection could write, and the stamp would then
  // describe content this state does not have.
  std::optional<FileStamp> stamp = stamp_of(opened.path);
  // Without a version, a stamp and a clean commit, a later call could not tell whether the file
  // has changed, so nothing is kept. Keeping moves the connection away; `db` must not be used
  // after this.
  if (read_lock && db.exec("COMMIT") && seen && stamp) {
    // Kept for the next command or snapshot, which check the file again.
    cache_->keep(
        CachedState{std::string(id), std::move(db),
                    KeptState{*stamp, seen.value(), state, std::move(record_texts), lines}});
  }
  auto entries = OSTREL_TRY(catalog());
  // State and lines are shared with the cache entry, so lines filled by snapshot_text can serve
  // the next snapshot too.
  return Snapshot{std::move(entries), std::string(id), std::move(state), nullptr, std::move(lines)};
}

}  // namespace ostrel::dataset
