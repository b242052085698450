/*
 * Makes ids and the first state of a dataset, turns groups, objects and receipts into JSON values,
 * and looks up objects and fields by id. Apart from making ids, which needs randomness and can
 * fail, the functions work just on their arguments.
 */
#include "contexts/dataset/state.hpp"

#include "platform/core/ids.hpp"

namespace ostrel::dataset {

Result<std::string> fresh_id() {
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(DatasetErrorCode::StorageUnavailable);
  return std::move(*id);
}

Result<State> State::fresh(const std::string& dataset_id) {
  State state;
  state.groups.push_back(Group{OSTREL_TRY(fresh_id()), dataset_id, "工作表"});
  return state;
}

Json group_json(const Group& g) {
  return Json{{"id", g.id}, {"datasetId", g.dataset_id}, {"name", g.name}};
}

Json object_json(const Object& o) {
  Json icon = o.icon ? Json(*o.icon) : Json(nullptr);
  Json role = o.role ? Json(*o.role) : Json(nullptr);
  return Json{{"id", o.id},   {"groupId", o.group_id}, {"name", o.name},    {"hidden", o.hidden},
              {"icon", icon}, {"role", role},          {"locked", o.locked}};
}

Json receipt_json(const ImportReceipt& x) {
  return Json{{"sourceDigest", x.source_digest},
              {"targetObjectId", x.target_object_id},
              {"importedRows", x.imported_rows},
              {"skippedColumns", x.skipped_columns},
              {"requestDigest", x.request_digest}};
}

// Both integer forms are tested because the JSON library may hold a non-negative number as signed
// or unsigned. 5 gives 5, while -1 and 5.0 give nothing.
std::optional<std::uint64_t> as_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The pointer leads into state.objects and may dangle once that list is changed.
const Object* find_object(const State& state, std::string_view id) {
  for (const Object& o : state.objects) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

const Field* find_field(const State& state, std::string_view id) {
  for (const Field& f : state.fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

}  // namespace ostrel::dataset
