#include "contexts/dataset/state_codec.hpp"

#include "platform/core/json_text.hpp"

#include <cstdint>
#include <exception>
#include <utility>

namespace ostrel::dataset {
namespace {

constexpr std::size_t kMaxDepth = 127;

// Where a container sits in the state text; decides whether a repeated
// member name is refused (records) or the last one kept (maps and values).
enum class Pos { state, record_list, record, ledger, value };

Pos child_pos(Pos parent, const std::string& key) {
  switch (parent) {
    case Pos::state:
      if (key == "groups" || key == "objects" || key == "fields" || key == "records" ||
          key == "assets" || key == "relations" || key == "relationEdges") {
        return Pos::record_list;
      }
      if (key == "importLedger") return Pos::ledger;
      if (key == "sourceImport") return Pos::record;
      return Pos::value;
    case Pos::record_list:
    case Pos::ledger: return Pos::record;
    case Pos::record:
    case Pos::value: return Pos::value;
  }
  return Pos::value;
}

class StateSax : public nlohmann::json_sax<Json> {
 public:
  StateSax(Json& root, Pos root_pos) : root_(root), root_pos_(root_pos) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    const Frame& top = stack_.back();
    if ((top.pos == Pos::state || top.pos == Pos::record) && top.node->contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    Json* node;
    Pos pos;
  };

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    Json& slot = (*parent)[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json::value_t type) {
    if (stack_.size() >= kMaxDepth) return false;
    Pos pos = root_pos_;
    if (!stack_.empty()) {
      const Frame& parent = stack_.back();
      pos = parent.node->is_array() ? child_pos(parent.pos, std::string())
                                    : child_pos(parent.pos, key_);
    }
    Json* node = place(Json(type));
    stack_.push_back({node, pos});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  Pos root_pos_;
  std::vector<Frame> stack_;
  std::string key_;
};

std::optional<Json> parse_tree(std::string_view text, Pos root_pos) {
  Json root;
  StateSax sax(root, root_pos);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         true, false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

// ---- Decoding records from the tree ----------------------------------------

// Reads the members of one record object; any breach sets `ok` false.
class Reader {
 public:
  explicit Reader(Json& node) : node_(node), ok_(node.is_object()) {}

  bool ok() const { return ok_; }

  Reader& str(const char* name, std::string& out, bool required) {
    if (Json* v = find(name, required)) {
      if (v->is_string()) out = std::move(v->get_ref<std::string&>());
      else ok_ = false;
    }
    return *this;
  }
  Reader& opt_str(const char* name, std::optional<std::string>& out) {
    if (Json* v = find(name, false)) {
      if (v->is_string()) out = std::move(v->get_ref<std::string&>());
      else if (!v->is_null()) ok_ = false;
    }
    return *this;
  }
  Reader& boolean(const char* name, bool& out, bool required) {
    if (Json* v = find(name, required)) {
      if (v->is_boolean()) out = v->get<bool>();
      else ok_ = false;
    }
    return *this;
  }
  Reader& u64(const char* name, std::uint64_t& out, bool required) {
    if (Json* v = find(name, required)) {
      if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
      else ok_ = false;
    }
    return *this;
  }
  Reader& value(const char* name, Json& out) {
    if (Json* v = find(name, false)) out = std::move(*v);
    return *this;
  }
  Reader& object(const char* name, Json& out, bool required) {
    if (Json* v = find(name, required)) {
      if (v->is_object()) out = std::move(*v);
      else ok_ = false;
    }
    return *this;
  }
  // An array member; nullptr when absent (or already failed).
  Json* array(const char* name, bool required) {
    Json* v = find(name, required);
    if (v && !v->is_array()) {
      ok_ = false;
      return nullptr;
    }
    return v;
  }
  // An object member; nullptr when absent (or already failed).
  Json* map(const char* name, bool required) {
    Json* v = find(name, required);
    if (v && !v->is_object()) {
      ok_ = false;
      return nullptr;
    }
    return v;
  }
  Json* raw(const char* name) { return find(name, false); }

 private:
  Json* find(const char* name, bool required) {
    if (!ok_) return nullptr;
    auto it = node_.find(name);
    if (it == node_.end()) {
      if (required) ok_ = false;
      return nullptr;
    }
    return &*it;
  }
  Json& node_;
  bool ok_;
};

bool decode(Json& n, Group& g) {
  Reader r(n);
  r.str("id", g.id, true).str("datasetId", g.dataset_id, true).str("name", g.name, true);
  return r.ok();
}

bool decode(Json& n, Object& o) {
  Reader r(n);
  r.str("id", o.id, true)
      .str("groupId", o.group_id, true)
      .str("name", o.name, true)
      .boolean("hidden", o.hidden, true)
      .opt_str("icon", o.icon)
      .opt_str("role", o.role)
      .boolean("locked", o.locked, false);
  return r.ok();
}

bool decode(Json& n, Field& f) {
  Reader r(n);
  r.str("description", f.description, false)
      .str("placeholder", f.placeholder, false)
      .value("defaultValue", f.default_value)
      .object("properties", f.properties, false)
      .boolean("title", f.title, false)
      .str("id", f.id, true)
      .str("objectId", f.object_id, true)
      .str("label", f.label, true)
      .str("kind", f.kind, true)
      .boolean("hidden", f.hidden, true);
  if (Json* options = r.array("options", true)) {
    f.options.reserve(options->size());
    for (Json& option : *options) f.options.push_back(std::move(option));
  }
  r.opt_str("key", f.key)
      .value("config", f.config)
      .opt_str("format", f.format)
      .boolean("multi", f.multi, false)
      .boolean("readOnly", f.read_only, false)
      .boolean("required", f.required, false);
  return r.ok();
}

bool decode(Json& n, Record& rec) {
  Reader r(n);
  r.str("id", rec.id, true).str("objectId", rec.object_id, true).object("values", rec.values, true);
  return r.ok();
}

bool decode(Json& n, ImportReceipt& x) {
  Reader r(n);
  r.str("sourceDigest", x.source_digest, true)
      .str("targetObjectId", x.target_object_id, true)
      .u64("importedRows", x.imported_rows, true)
      .u64("skippedColumns", x.skipped_columns, true)
      .str("requestDigest", x.request_digest, true);
  return r.ok();
}

bool decode(Json& n, SourceImport& x) {
  Reader r(n);
  r.str("digest", x.digest, true).str("sourceDigest", x.source_digest, false);
  if (Json* tables = r.array("tables", false)) {
    for (Json& t : *tables) {
      if (!t.is_string()) return false;
      x.tables.push_back(std::move(t.get_ref<std::string&>()));
    }
  }
  r.str("requestKey", x.request_key, true).str("requestDigest", x.request_digest, true);
  return r.ok();
}

bool decode(Json& n, Asset& a) {
  Reader r(n);
  r.str("id", a.id, true)
      .str("objectId", a.object_id, true)
      .str("fieldId", a.field_id, true)
      .str("name", a.name, true)
      .str("mime", a.mime, true)
      .u64("size", a.size, true);
  return r.ok();
}

bool decode(Json& n, Definition& d) {
  Reader r(n);
  r.str("id", d.id, true)
      .str("fromObjectId", d.from_object_id, true)
      .str("fromFieldId", d.from_field_id, true)
      .boolean("fromMany", d.from_many, true)
      .str("toObjectId", d.to_object_id, true)
      .str("toFieldId", d.to_field_id, true)
      .boolean("toMany", d.to_many, true);
  return r.ok();
}

bool decode(Json& n, Edge& e) {
  Reader r(n);
  r.str("relationId", e.relation_id, true)
      .str("fromRecordId", e.from_record_id, true)
      .str("toRecordId", e.to_record_id, true);
  return r.ok();
}

template <class T>
bool decode_list(Json* list, std::vector<T>& out) {
  if (!list) return true;
  out.reserve(list->size());
  for (Json& item : *list) {
    T value;
    if (!decode(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// ---- Writing ---------------------------------------------------------------

using Writer = core::JsonText;

void write_value(Writer& w, const Json& v) { w.value(v); }

void write(Writer& w, const Group& g) {
  w.raw("{");
  w.key("id"), w.str(g.id), w.raw(",");
  w.key("datasetId"), w.str(g.dataset_id), w.raw(",");
  w.key("name"), w.str(g.name), w.raw("}");
}

void write(Writer& w, const Object& o) {
  w.raw("{");
  w.key("id"), w.str(o.id), w.raw(",");
  w.key("groupId"), w.str(o.group_id), w.raw(",");
  w.key("name"), w.str(o.name), w.raw(",");
  w.key("hidden"), w.boolean(o.hidden), w.raw(",");
  w.key("icon"), w.opt(o.icon), w.raw(",");
  w.key("role"), w.opt(o.role), w.raw(",");
  w.key("locked"), w.boolean(o.locked), w.raw("}");
}

void write(Writer& w, const Field& f) {
  w.raw("{");
  w.key("description"), w.str(f.description), w.raw(",");
  w.key("placeholder"), w.str(f.placeholder), w.raw(",");
  w.key("defaultValue"), write_value(w, f.default_value), w.raw(",");
  w.key("properties"), write_value(w, f.properties), w.raw(",");
  w.key("title"), w.boolean(f.title), w.raw(",");
  w.key("id"), w.str(f.id), w.raw(",");
  w.key("objectId"), w.str(f.object_id), w.raw(",");
  w.key("label"), w.str(f.label), w.raw(",");
  w.key("kind"), w.str(f.kind), w.raw(",");
  w.key("hidden"), w.boolean(f.hidden), w.raw(",");
  w.key("options"), w.raw("[");
  for (std::size_t i = 0; i < f.options.size(); ++i) {
    if (i) w.raw(",");
    write_value(w, f.options[i]);
  }
  w.raw("],");
  w.key("key"), w.opt(f.key), w.raw(",");
  w.key("config"), write_value(w, f.config), w.raw(",");
  w.key("format"), w.opt(f.format), w.raw(",");
  w.key("multi"), w.boolean(f.multi), w.raw(",");
  w.key("readOnly"), w.boolean(f.read_only), w.raw(",");
  w.key("required"), w.boolean(f.required), w.raw("}");
}

void write(Writer& w, const Record& r) {
  w.raw("{");
  w.key("id"), w.str(r.id), w.raw(",");
  w.key("objectId"), w.str(r.object_id), w.raw(",");
  w.key("values"), write_value(w, r.values.is_object() ? r.values : Json::object()), w.raw("}");
}

void write(Writer& w, const ImportReceipt& x) {
  w.raw("{");
  w.key("sourceDigest"), w.str(x.source_digest), w.raw(",");
  w.key("targetObjectId"), w.str(x.target_object_id), w.raw(",");
  w.key("importedRows"), w.u64(x.imported_rows), w.raw(",");
  w.key("skippedColumns"), w.u64(x.skipped_columns), w.raw(",");
  w.key("requestDigest"), w.str(x.request_digest), w.raw("}");
}

void write(Writer& w, const SourceImport& x) {
  w.raw("{");
  w.key("digest"), w.str(x.digest), w.raw(",");
  w.key("sourceDigest"), w.str(x.source_digest), w.raw(",");
  w.key("tables"), w.raw("[");
  for (std::size_t i = 0; i < x.tables.size(); ++i) {
    if (i) w.raw(",");
    w.str(x.tables[i]);
  }
  w.raw("],");
  w.key("requestKey"), w.str(x.request_key), w.raw(",");
  w.key("requestDigest"), w.str(x.request_digest), w.raw("}");
}

void write(Writer& w, const Asset& a) {
  w.raw("{");
  w.key("id"), w.str(a.id), w.raw(",");
  w.key("objectId"), w.str(a.object_id), w.raw(",");
  w.key("fieldId"), w.str(a.field_id), w.raw(",");
  w.key("name"), w.str(a.name), w.raw(",");
  w.key("mime"), w.str(a.mime), w.raw(",");
  w.key("size"), w.u64(a.size), w.raw("}");
}

void write(Writer& w, const Definition& d) {
  w.raw("{");
  w.key("id"), w.str(d.id), w.raw(",");
  w.key("fromObjectId"), w.str(d.from_object_id), w.raw(",");
  w.key("fromFieldId"), w.str(d.from_field_id), w.raw(",");
  w.key("fromMany"), w.boolean(d.from_many), w.raw(",");
  w.key("toObjectId"), w.str(d.to_object_id), w.raw(",");
  w.key("toFieldId"), w.str(d.to_field_id), w.raw(",");
  w.key("toMany"), w.boolean(d.to_many), w.raw("}");
}

void write(Writer& w, const Edge& e) {
  w.raw("{");
  w.key("relationId"), w.str(e.relation_id), w.raw(",");
  w.key("fromRecordId"), w.str(e.from_record_id), w.raw(",");
  w.key("toRecordId"), w.str(e.to_record_id), w.raw("}");
}

template <class T>
void write_list(Writer& w, const std::vector<T>& list) {
  w.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.raw(",");
    write(w, list[i]);
  }
  w.raw("]");
}

template <class V, class F>
void write_map(Writer& w, const std::map<std::string, V>& map, F&& each) {
  w.raw("{");
  bool first = true;
  for (const auto& [key, value] : map) {
    w.separator(first);
    w.str(key);
    w.raw(":");
    each(value);
  }
  w.raw("}");
}

}  // namespace

std::optional<State> read_state_text(std::string_view text) {
  std::optional<Json> tree = parse_tree(text, Pos::state);
  if (!tree || !tree->is_object()) return std::nullopt;
  State s;
  Reader r(*tree);
  Json* groups = r.array("groups", true);
  Json* objects = r.array("objects", true);
  Json* fields = r.array("fields", true);
  Json* records = r.array("records", true);
  Json* views = r.map("views", true);
  r.u64("revision", s.revision, false);
  Json* ledger = r.map("importLedger", false);
  Json* source = r.raw("sourceImport");
  Json* counters = r.map("nextAutoNumbers", false);
  Json* assets = r.array("assets", false);
  Json* relations = r.array("relations", false);
  Json* edges = r.array("relationEdges", false);
  if (!r.ok()) return std::nullopt;
  if (!decode_list(groups, s.groups) || !decode_list(objects, s.objects) ||
      !decode_list(fields, s.fields) || !decode_list(records, s.records) ||
      !decode_list(assets, s.assets) || !decode_list(relations, s.relations) ||
      !decode_list(edges, s.relation_edges)) {
    return std::nullopt;
  }
  for (auto& [key, view] : views->items()) s.views[key] = std::move(view);
  if (ledger) {
    for (auto& [key, node] : ledger->items()) {
      ImportReceipt receipt;
      if (!decode(node, receipt)) return std::nullopt;
      s.import_ledger[key] = std::move(receipt);
    }
  }
  if (source && !source->is_null()) {
    SourceImport x;
    if (!decode(*source, x)) return std::nullopt;
    s.source_import = std::move(x);
  }
  if (counters) {
    for (auto& [key, node] : counters->items()) {
      if (!node.is_number_unsigned()) return std::nullopt;
      s.next_auto_numbers[key] = node.get<std::uint64_t>();
    }
  }
  return s;
}

namespace {

void write_records(Writer& w, const std::vector<Record>& records, RecordTexts* texts) {
  if (!texts) return write_list(w, records);
  if (texts->size() != records.size()) texts->assign(records.size(), std::string());
  w.raw("[");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) w.raw(",");
    std::string& text = (*texts)[i];
    if (!text.empty()) {
      w.raw(text);
      continue;
    }
    std::size_t start = w.out.size();
    write(w, records[i]);
    if (w.ok) text.assign(w.out, start, std::string::npos);
  }
  w.raw("]");
}

Result<std::string> write_state(const State& s, RecordTexts* texts) {
  Writer w;
  w.raw("{");
  w.key("groups"), write_list(w, s.groups), w.raw(",");
  w.key("objects"), write_list(w, s.objects), w.raw(",");
  w.key("fields"), write_list(w, s.fields), w.raw(",");
  w.key("records"), write_records(w, s.records, texts), w.raw(",");
  w.key("views"), write_map(w, s.views, [&](const Json& v) { write_value(w, v); }), w.raw(",");
  w.key("revision"), w.u64(s.revision), w.raw(",");
  w.key("importLedger"),
      write_map(w, s.import_ledger, [&](const ImportReceipt& x) { write(w, x); }), w.raw(",");
  if (s.source_import) {
    w.key("sourceImport"), write(w, *s.source_import), w.raw(",");
  }
  w.key("nextAutoNumbers"), write_map(w, s.next_auto_numbers, [&](std::uint64_t v) { w.u64(v); }),
      w.raw(",");
  w.key("assets"), write_list(w, s.assets);
  if (!s.relations.empty()) w.raw(","), w.key("relations"), write_list(w, s.relations);
  if (!s.relation_edges.empty())
    w.raw(","), w.key("relationEdges"), write_list(w, s.relation_edges);
  w.raw("}");
  if (!w.ok) return core::fail(Error("DATASET_SERIALIZATION_FAILED"));
  return std::move(w.out);
}

}  // namespace

Result<std::string> write_state_text(const State& s) { return write_state(s, nullptr); }

Result<std::string> write_state_text(const State& s, RecordTexts& texts) {
  return write_state(s, &texts);
}

std::optional<std::vector<Definition>> read_relations_text(std::string_view text) {
  std::optional<Json> tree = parse_tree(text, Pos::record_list);
  if (!tree || !tree->is_array()) return std::nullopt;
  std::vector<Definition> out;
  if (!decode_list(&*tree, out)) return std::nullopt;
  return out;
}

}  // namespace ostrel::dataset
