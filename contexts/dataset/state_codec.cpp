/*
 * Turns the JSON text of a State into the struct and back. Reading first builds a whole JSON tree
 * through StateSax, which refuses repeated member names while they can still be seen, then moves
 * the values out of the tree with Reader. Writing goes straight from the struct to one output
 * buffer, without a tree. Both directions walk the same fields_of tables, so a record's names,
 * types and order are set in one place. Failures gather in a flag, in Reader or Writer, that is
 * tested at the end of a run of calls.
 */
#include "contexts/dataset/state_codec.hpp"

#include "platform/core/json_text.hpp"

#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ostrel::dataset {
namespace {

// The root container counts as level 1: 127 nested containers are read, and opening one more stops
// the parse.
constexpr std::size_t kMaxDepth = 127;

// Where a container sits in the state text; decides whether a repeated
// member name is refused (records) or the last one kept (maps and values).
enum class Pos { state, record_list, record, ledger, value };

// Gives the position of a container from its parent's position and its member name; the name
// matters only directly under the state. Under "importLedger" each entry is a record one level
// down, while "sourceImport" is itself the record. So in "records": [{"values": {...}}] the
// positions run record_list, record, value. Names not listed here, such as "views" and
// "nextAutoNumbers", give value. A new list of records in the state has to be added here, or
// repeated names inside its records would pass.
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

// Builds the tree from parser events. The stack holds the containers still open, innermost last,
// and a callback that returns false ends the parse.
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
  // The check has to happen here, since once place has stored the second value the tree no longer
  // shows that there were two. In a record, {"id":"a","id":"b"} fails at the second "id"; in a
  // value position the second simply overwrites the first.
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
  // The node points into the tree under root_. It stays valid because values are added only to the
  // innermost open container, so an array holding an open child does not grow and move it.
  struct Frame {
    Json* node;
    Pos pos;
  };

  // Stores a value where the parse now stands: as the root, at the end of the open array, or under
  // the last key seen. Returns its address in the tree, which open needs for the new frame.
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
    // operator[] finds the slot of an earlier member of that name, if there is one, and the
    // assignment replaces it; this is how the last occurrence wins.
    Json& slot = (*parent)[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  // Array elements have no name, so they pass an empty one. For a member, key_ is still its own
  // name here, because names inside the new container arrive only after it is opened.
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

// The two flags ask for the end of input after the value and for comments to be refused.
// Exceptions, running out of memory included, come out as nullopt like bad text.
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
  // A node that is not an object fails at once, and all later reads then do nothing. Strings and
  // JSON values are moved out of the node, so it can be decoded only once.
  explicit Reader(Json& node) : node_(node), ok_(node.is_object()) {}

  bool ok() const { return ok_; }

  Reader& str(const char* name, std::string& out, bool required) {
    if (Json* v = find(name, required)) {
      if (v->is_string()) out = std::move(v->get_ref<std::string&>());
      else ok_ = false;
    }
    return *this;
  }
  // A missing member and an explicit null both leave `out` as it was; any other type but a string
  // is a breach.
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
  // The parser marks an integer as unsigned only when it has no minus sign and fits 64 bits. So 7
  // is taken, while -1, 7.0 and 18446744073709551616 (which becomes a float) are refused.
  Reader& u64(const char* name, std::uint64_t& out, bool required) {
    if (Json* v = find(name, required)) {
      if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
      else ok_ = false;
    }
    return *this;
  }
  // Takes null as a value too, and leaves `out` at its default when the member is missing.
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
    // Not being required excuses only absence: a member that is there with another type still
    // fails the record.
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
  // Leaves the type to the caller, for members where null has to be told apart from a wrong type.
  Json* raw(const char* name) { return find(name, false); }
  void fail() { ok_ = false; }

 private:
  // Every read goes through here. After the first breach it returns nullptr, so a chain of reads
  // can run on without tests in between and one look at ok() at the end is enough.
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

using Writer = core::JsonText;

void write_value(Writer& w, const Json& v) { w.value(v); }

// ---- One field table per record --------------------------------------------
//
// Each record names its members once, in the order they are written; the
// reader walks the same table. How a member is read and written follows
// from its type, and for Json members from its kind.

struct Plain {};         // by the member's type
struct AnyValue {};      // any JSON value, read when present
struct ObjectValue {};   // a JSON object, written as it is
struct ValuesObject {};  // a JSON object, written as {} while it is none

// Ties a JSON name to a struct member. Kind is carried only as a type and picks the overloads of
// read and write_member.
template <class R, class T, class Kind>
struct Member {
  const char* name;
  T R::*field;
  bool required;
};

// Kind stands first so that a call can name it alone, as in required<ValuesObject>(...), while R
// and T are deduced from the member pointer.
template <class Kind = Plain, class R, class T>
constexpr Member<R, T, Kind> required(const char* name, T R::*field) {
  return {name, field, true};
}
template <class Kind = Plain, class R, class T>
constexpr Member<R, T, Kind> optional(const char* name, T R::*field) {
  return {name, field, false};
}

// The argument is an empty tag that selects the table by record type. A member added as required
// makes each stored text without it unreadable; added as optional, it keeps its default when such
// a text is read. Moving an entry changes the text that is written.
constexpr auto fields_of(std::type_identity<Group>) {
  return std::make_tuple(required("id", &Group::id), required("datasetId", &Group::dataset_id),
                         required("name", &Group::name));
}

constexpr auto fields_of(std::type_identity<Object>) {
  return std::make_tuple(required("id", &Object::id), required("groupId", &Object::group_id),
                         required("name", &Object::name), required("hidden", &Object::hidden),
                         optional("icon", &Object::icon), optional("role", &Object::role),
                         optional("locked", &Object::locked));
}

constexpr auto fields_of(std::type_identity<Field>) {
  // These members are written in this mixed order, so it is part of the output. The defaultValue
  // and config members take any JSON value, whereas properties, when present, has to be an object.
  return std::make_tuple(
      optional("description", &Field::description), optional("placeholder", &Field::placeholder),
      optional<AnyValue>("defaultValue", &Field::default_value),
      optional<ObjectValue>("properties", &Field::properties), optional("title", &Field::title),
      required("id", &Field::id), required("objectId", &Field::object_id),
      required("label", &Field::label), required("kind", &Field::kind),
      required("hidden", &Field::hidden), required("options", &Field::options),
      optional("key", &Field::key), optional<AnyValue>("config", &Field::config),
      optional("format", &Field::format), optional("multi", &Field::multi),
      optional("readOnly", &Field::read_only), optional("required", &Field::required));
}

constexpr auto fields_of(std::type_identity<Record>) {
  return std::make_tuple(required("id", &Record::id), required("objectId", &Record::object_id),
                         required<ValuesObject>("values", &Record::values));
}

constexpr auto fields_of(std::type_identity<ImportReceipt>) {
  return std::make_tuple(required("sourceDigest", &ImportReceipt::source_digest),
                         required("targetObjectId", &ImportReceipt::target_object_id),
                         required("importedRows", &ImportReceipt::imported_rows),
                         required("skippedColumns", &ImportReceipt::skipped_columns),
                         required("requestDigest", &ImportReceipt::request_digest));
}

constexpr auto fields_of(std::type_identity<SourceImport>) {
  return std::make_tuple(required("digest", &SourceImport::digest),
                         optional("sourceDigest", &SourceImport::source_digest),
                         optional("tables", &SourceImport::tables),
                         required("requestKey", &SourceImport::request_key),
                         required("requestDigest", &SourceImport::request_digest));
}

constexpr auto fields_of(std::type_identity<Asset>) {
  return std::make_tuple(required("id", &Asset::id), required("objectId", &Asset::object_id),
                         required("fieldId", &Asset::field_id), required("name", &Asset::name),
                         required("mime", &Asset::mime), required("size", &Asset::size));
}

constexpr auto fields_of(std::type_identity<Definition>) {
  return std::make_tuple(
      required("id", &Definition::id), required("fromObjectId", &Definition::from_object_id),
      required("fromFieldId", &Definition::from_field_id),
      required("fromMany", &Definition::from_many),
      required("toObjectId", &Definition::to_object_id),
      required("toFieldId", &Definition::to_field_id), required("toMany", &Definition::to_many));
}

constexpr auto fields_of(std::type_identity<Edge>) {
  return std::make_tuple(required("relationId", &Edge::relation_id),
                         required("fromRecordId", &Edge::from_record_id),
                         required("toRecordId", &Edge::to_record_id));
}

// ---- Reading a member ------------------------------------------------------

void read(Reader& r, const char* name, bool required, std::string& out, Plain) {
  r.str(name, out, required);
}
// The required flag is ignored here: a std::optional string may be missing or null whatever its
// table entry says. The AnyValue overload below ignores it too.
void read(Reader& r, const char* name, bool, std::optional<std::string>& out, Plain) {
  r.opt_str(name, out);
}
void read(Reader& r, const char* name, bool required, bool& out, Plain) {
  r.boolean(name, out, required);
}
void read(Reader& r, const char* name, bool required, std::uint64_t& out, Plain) {
  r.u64(name, out, required);
}
void read(Reader& r, const char* name, bool, Json& out, AnyValue) { r.value(name, out); }
void read(Reader& r, const char* name, bool required, Json& out, ObjectValue) {
  r.object(name, out, required);
}
void read(Reader& r, const char* name, bool required, Json& out, ValuesObject) {
  r.object(name, out, required);
}
void read(Reader& r, const char* name, bool required, std::vector<Json>& out, Plain) {
  if (Json* items = r.array(name, required)) {
    // The elements are moved out unchecked, whatever their JSON type.
    out.reserve(items->size());
    for (Json& item : *items) out.push_back(std::move(item));
  }
}
void read(Reader& r, const char* name, bool required, std::vector<std::string>& out, Plain) {
  if (Json* items = r.array(name, required)) {
    for (Json& item : *items) {
      // Strings read before the bad element stay in `out`, but decode then returns false and its
      // callers discard the record.
      if (!item.is_string()) return r.fail();
      out.push_back(std::move(item.get_ref<std::string&>()));
    }
  }
}

// Recovers the Kind tag of a table entry as an empty value, so that overloads can be chosen by it.
template <class R, class T, class Kind>
constexpr Kind kind_of(const Member<R, T, Kind>&) {
  return {};
}

// The fold reads the members in table order. Names the table lacks are never looked up, which is
// why they are lost at the next write. On false the record may be partly filled and must not be
// used.
template <class T>
bool decode(Json& n, T& record) {
  Reader r(n);
  std::apply(
      [&](const auto&... m) { (read(r, m.name, m.required, record.*m.field, kind_of(m)), ...); },
      fields_of(std::type_identity<T>{}));
  return r.ok();
}

template <class T>
bool decode_list(Json* list, std::vector<T>& out) {
  // A null pointer stands for an optional list that is absent, which is valid and leaves `out`
  // empty.
  if (!list) return true;
  out.reserve(list->size());
  for (Json& item : *list) {
    T value;
    if (!decode(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// ---- Writing a member ------------------------------------------------------

void write_member(Writer& w, const std::string& v, Plain) { w.str(v); }
void write_member(Writer& w, const std::optional<std::string>& v, Plain) { w.opt(v); }
void write_member(Writer& w, bool v, Plain) { w.boolean(v); }
void write_member(Writer& w, std::uint64_t v, Plain) { w.u64(v); }
void write_member(Writer& w, const Json& v, AnyValue) { write_value(w, v); }
void write_member(Writer& w, const Json& v, ObjectValue) { write_value(w, v); }
void write_member(Writer& w, const Json& v, ValuesObject) {
  // A record whose values were never set holds no object; writing {} instead keeps the text
  // readable, since the reader demands an object here.
  write_value(w, v.is_object() ? v : Json::object());
}
void write_member(Writer& w, const std::vector<Json>& items, Plain) {
  w.raw("[");
  bool first = true;
  for (const Json& item : items) w.separator(first), write_value(w, item);
  w.raw("]");
}
void write_member(Writer& w, const std::vector<std::string>& items, Plain) {
  w.raw("[");
  bool first = true;
  for (const std::string& item : items) w.separator(first), w.str(item);
  w.raw("]");
}

// The required flag is not consulted here, so optional members are written as well, whether or not
// they were in the text that was read.
template <class T>
void write(Writer& w, const T& record) {
  w.raw("{");
  bool first = true;
  std::apply(
      [&](const auto&... m) {
        ((w.separator(first), w.key(m.name), write_member(w, record.*m.field, kind_of(m))), ...);
      },
      fields_of(std::type_identity<T>{}));
  w.raw("}");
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

// std::map iterates in byte order of its keys, so equal maps give equal text whatever order the
// entries were added in.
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

// Works in two passes: first it finds the top-level members and checks their types, then it
// decodes their contents. The state is built in a local and returned only at the end, so any
// breach on the way yields nullopt.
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
  // Without a "revision" member the default from State stays.
  r.u64("revision", s.revision, false);
  Json* ledger = r.map("importLedger", false);
  Json* source = r.raw("sourceImport");
  Json* counters = r.map("nextAutoNumbers", false);
  Json* assets = r.array("assets", false);
  Json* relations = r.array("relations", false);
  Json* edges = r.array("relationEdges", false);
  // Past this check the pointers of required members, `views` among them, are not null. Those of
  // optional members may still be, and each is tested before use or by decode_list.
  if (!r.ok()) return std::nullopt;
  if (!decode_list(groups, s.groups) || !decode_list(objects, s.objects) ||
      !decode_list(fields, s.fields) || !decode_list(records, s.records) ||
      !decode_list(assets, s.assets) || !decode_list(relations, s.relations) ||
      !decode_list(edges, s.relation_edges)) {
    return std::nullopt;
  }
  // A view may have any JSON type at this stage; normalize_fields_and_views is what refuses one
  // that is not an object.
  for (auto& [key, view] : views->items()) s.views[key] = std::move(view);
  if (ledger) {
    for (auto& [key, node] : ledger->items()) {
      ImportReceipt receipt;
      if (!decode(node, receipt)) return std::nullopt;
      s.import_ledger[key] = std::move(receipt);
    }
  }
  // An explicit null counts as no source import.
  if (source && !source->is_null()) {
    SourceImport x;
    if (!decode(*source, x)) return std::nullopt;
    s.source_import = std::move(x);
  }
  if (counters) {
    for (auto& [key, node] : counters->items()) {
      // One counter that is not an unsigned integer refuses the whole text.
      if (!node.is_number_unsigned()) return std::nullopt;
      s.next_auto_numbers[key] = node.get<std::uint64_t>();
    }
  }
  return s;
}

namespace {

// Writes the records array, copying each text already known and writing only the empty ones. With
// three records and texts {A, "", C}, only the second record is serialised and its text stored. A
// known text is not compared with its record, so whoever changes a record has to empty its text,
// and whoever inserts, removes or moves records has to do the same to `texts`.
void write_records(Writer& w, const std::vector<Record>& records, RecordTexts* texts) {
  if (!texts) return write_list(w, records);
  // With another length the indexes can no longer be matched to records, so all texts are dropped:
  // 3 records with 2 texts give 3 empty ones.
  if (texts->size() != records.size()) texts->assign(records.size(), std::string());
  w.raw("[");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) w.raw(",");
    std::string& text = (*texts)[i];
    // Empty can mean "not written yet" because a written record has at least its braces.
    if (!text.empty()) {
      w.raw(text);
      continue;
    }
    std::size_t start = w.out.size();
    write(w, records[i]);
    // The record's text is what was appended since `start`. It is kept only while the writer is
    // ok, so that output of a failed write is not reused later.
    if (w.ok) text.assign(w.out, start, std::string::npos);
  }
  w.raw("]");
}

// Both write_state_text overloads end here; `texts` is null when no record texts are kept.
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
  // Each part up to here ends with its own comma, and so does this one, so leaving it out needs no
  // other change.
  if (s.source_import) {
    w.key("sourceImport"), write(w, *s.source_import), w.raw(",");
  }
  w.key("nextAutoNumbers"), write_map(w, s.next_auto_numbers, [&](std::uint64_t v) { w.u64(v); }),
      w.raw(",");
  // "assets" is written even when empty and has no comma after it. The two optional lists that
  // follow bring a leading comma instead, so the object closes properly with both, either or
  // neither.
  w.key("assets"), write_list(w, s.assets);
  if (!s.relations.empty()) w.raw(","), w.key("relations"), write_list(w, s.relations);
  if (!s.relation_edges.empty())
    w.raw(","), w.key("relationEdges"), write_list(w, s.relation_edges);
  w.raw("}");
  // Tested once for the whole text. Record texts stored before a failure remain in `texts`, and
  // they still match their records.
  if (!w.ok) return core::fail(DatasetErrorCode::SerializationFailed);
  return std::move(w.out);
}

}  // namespace

Result<std::string> write_state_text(const State& s) { return write_state(s, nullptr); }

Result<std::string> write_state_text(const State& s, RecordTexts& texts) {
  return write_state(s, &texts);
}

std::optional<std::vector<Definition>> read_relations_text(std::string_view text) {
  // Starting at record_list makes each array element a record, so repeated names are refused just
  // as they are under "relations" in a state text.
  std::optional<Json> tree = parse_tree(text, Pos::record_list);
  if (!tree || !tree->is_array()) return std::nullopt;
  std::vector<Definition> out;
  if (!decode_list(&*tree, out)) return std::nullopt;
  return out;
}

}  // namespace ostrel::dataset
