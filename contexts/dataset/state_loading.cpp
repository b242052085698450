/*
 * Loads the state row of an open dataset, brings it into normal form in memory, and reads single
 * attachments. read_state parses the text and passes it to normalize_state, which checks the
 * relations before it touches fields and views. read_attachment goes through read_state as well,
 * so a dataset whose state is invalid yields no attachment.
 */
#include "contexts/dataset/state_loading.hpp"

#include <sqlite3.h>

#include <unordered_set>

#include "contexts/dataset/fields.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/relations.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "contexts/dataset/views.hpp"

namespace ostrel::dataset {
namespace {

bool is_ordinary_kind(std::string_view kind) { return fields::is_value_kind(kind); }

}  // namespace

Result<State> read_state(core::Database& db) {
  const DatasetError invalid = DatasetErrorCode::StateInvalid;
  std::optional<State> loaded;
  {
    auto stmt = db.prepare("SELECT data FROM state WHERE id=1");
    if (!stmt) return core::fail(invalid);
    auto row = stmt->step();
    if (!row || !*row || sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT) {
      return core::fail(invalid);
    }
    // The text belongs to the statement, so it is parsed inside this block, while the statement
    // lives. The size is asked for after the text, so it counts the bytes of that same UTF-8 form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 0));
    loaded = read_state_text(std::string_view(text ? text : "", size));
  }
  if (!loaded) return core::fail(invalid);
  OSTREL_TRY_VOID(normalize_state(*loaded));
  return std::move(*loaded);
}

Status normalize_state(State& state) {
  OSTREL_TRY_VOID(relations::validate(state));
  return normalize_fields_and_views(state);
}

Status normalize_fields_and_views(State& state) {
  // The views and pointers in these two tables refer into `state`, so relations, fields and their
  // ids must not be added, moved or renamed before the loop ends.
  std::unordered_set<std::string_view> endpoints;
  for (const Definition& d : state.relations) {
    endpoints.insert(d.from_field_id);
    endpoints.insert(d.to_field_id);
  }
  // Fields grouped by object once, in state order.
  std::unordered_map<std::string_view, std::vector<Field*>> by_object;
  for (Field& f : state.fields) by_object[f.object_id].push_back(&f);
  for (const Object& object : state.objects) {
    Json visibility = Json::object();
    auto it = by_object.find(object.id);
    if (it != by_object.end()) {
      for (Field* f : it->second) {
        if (fields::has_options(f->kind))
          OSTREL_TRY_VOID(fields::normalize_options(f->options, false));
        // A relation endpoint keeps the flag it has. The flag is only ever set here, never
        // cleared.
        if (!is_ordinary_kind(f->kind) && !endpoints.contains(f->id)) f->read_only = true;
        if (object.role && f->key && (*f->key == "title" || *f->key == "name")) f->title = true;
        visibility[f->id] = !f->hidden;
      }
    }
    // An existing view is kept; only an object without one gets the default.
    Json& view = state.views.try_emplace(object.id, default_view()).first->second;
    if (!view.is_object()) return core::fail(DatasetErrorCode::ViewInvalid);
    if (!view.contains("columnSettings")) {
      view["columnSettings"] = default_column_settings(visibility);
    }
  }
  return {};
}

Result<Json> DatasetStore::read_attachment(std::string_view dataset_id, std::string_view object_id,
                                           std::string_view field_id,
                                           std::string_view asset_id) const {
  auto db = OSTREL_TRY(open(dataset_id));
  State state = OSTREL_TRY(read_state(db));
  const Asset* asset = nullptr;
  for (const Asset& a : state.assets) {
    // All three ids have to match, so knowing an asset id is not enough to read it through another
    // object or field.
    if (a.id == asset_id && a.object_id == object_id && a.field_id == field_id) {
      asset = &a;
      break;
    }
  }
  if (!asset) return core::fail(DatasetErrorCode::AttachmentScopeDenied);
  const DatasetError unavailable = DatasetErrorCode::AttachmentUnavailable;
  auto stmt = db.prepare("SELECT data FROM attachment_bytes WHERE id=?1");
  if (!stmt || !stmt->bind(1, asset_id)) return core::fail(unavailable);
  auto row = stmt->step();
  if (!row || !*row || sqlite3_column_type(stmt->handle(), 0) != SQLITE_BLOB) {
    return core::fail(unavailable);
  }
  auto size = static_cast<std::uint64_t>(sqlite3_column_bytes(stmt->handle(), 0));
  // The stored bytes must be as long as the state says. A length of exactly the limit is accepted.
  if (size != asset->size || size > kMaxAttachmentReadBytes) {
    return core::fail(DatasetErrorCode::AttachmentInvalid);
  }
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->handle(), 0));
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(size);
  // Each byte becomes a JSON number, so bytes 0x00 0xFF give [0,255]. For an empty blob SQLite
  // returns a null pointer, which the loop then never reads.
  for (std::uint64_t i = 0; i < size; ++i) array.push_back(static_cast<unsigned>(bytes[i]));
  return Json{{"bytes", std::move(array)}, {"mime", asset->mime}, {"name", asset->name}};
}

}  // namespace ostrel::dataset
