/*
 * Builds the first content of a dataset: a fresh state, a built-in sample with three objects, or
 * the presets read from a JSON document. The sample goes through seed_object, which turns rows of
 * text into typed records. Presets carry their own fields and rows, and their objects get a role
 * by which rows of other objects can refer to them. The store methods at the end hand these
 * builders to create_with_builder, and ensure_default_presets looks for a readable dataset that
 * has an object with a role before it creates a new one.
 */
#include "contexts/dataset/seeds.hpp"

#include <map>

#include "contexts/dataset/library.hpp"
#include "contexts/dataset/state_loading.hpp"
#include "contexts/dataset/typed_values.hpp"

namespace ostrel::dataset {
namespace {

// Also null when `v` is no object, so the readers below take any JSON without checking its type
// first.
const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// An empty string is refused like a missing one, and the error carries the member's name.
Result<std::string> required_text(const Json& v, const char* name) {
  const Json* m = member(v, name);
  if (!m || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return core::fail(DatasetError::input(name));
  }
  return m->get<std::string>();
}

std::optional<std::string> optional_text(const Json& v, const char* name) {
  const Json* m = member(v, name);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Only a JSON true counts; 1 or "true" read as false.
bool optional_bool(const Json& v, const char* name) {
  const Json* m = member(v, name);
  return m && m->is_boolean() && m->get<bool>();
}

// Kinds left out of this list, such as "relation" or "modified-time", make a preset field
// read-only.
bool writable_preset_kind(std::string_view kind) {
  for (std::string_view k :
       {"text",    "long-text", "rich-text",  "number",  "currency", "percent",      "rating",
        "boolean", "date",      "date-range", "select",  "status",   "multi-select", "color",
        "file",    "member",    "department", "barcode", "address",  "location"}) {
    if (k == kind) return true;
  }
  return false;
}

Status preset_fields_and_rows(State& state, const Json& preset, const std::string& object_id,
                              const std::map<std::string, std::string>& by_role) {
  const DatasetError invalid = DatasetErrorCode::PresetsInvalid;
  const Json* defs = member(preset, "fields");
  if (!defs || !defs->is_array()) return core::fail(invalid);
  std::map<std::string, const Field*> by_key;
  // state.fields already holds the fields of earlier presets; `first` marks where this one's
  // begin.
  std::size_t first = state.fields.size();
  for (const Json& def : *defs) {
    Field f;
    f.key = OSTREL_TRY(required_text(def, "key"));
    f.kind = OSTREL_TRY(required_text(def, "kind"));
    if (const Json* config = member(def, "config")) {
      f.config = *config;
      if (const Json* options = member(*config, "options"); options && options->is_array()) {
        f.options.assign(options->begin(), options->end());
      }
    }
    f.id = OSTREL_TRY(fresh_id());
    f.object_id = object_id;
    f.label = OSTREL_TRY(required_text(def, "label"));
    f.format = optional_text(def, "format");
    f.multi = optional_bool(def, "multi");
    f.required = optional_bool(def, "required");
    f.title = *f.key == "title" || *f.key == "name";
    // System fields are hidden, apart from the two modified kinds, which stay visible.
    f.hidden = optional_bool(def, "system") && f.kind != "modified-time" && f.kind != "modified-by";
    f.read_only = !writable_preset_kind(f.kind);
    state.fields.push_back(std::move(f));
  }
  // The pointers are taken only when all fields are in: a push_back in between could reallocate
  // the vector and leave them dangling.
  for (std::size_t i = first; i < state.fields.size(); ++i) {
    by_key[*state.fields[i].key] = &state.fields[i];
  }
  const Json* rows = member(preset, "rows");
  if (!rows || !rows->is_array()) return core::fail(invalid);
  for (const Json& row : *rows) {
    if (!row.is_object()) return core::fail(invalid);
    Record record;
    record.id = OSTREL_TRY(required_text(row, "id"));
    record.object_id = object_id;
    // Members without a field of that key are passed over; that is how the row's "id" stays out of
    // the values unless a field has that key.
    for (const auto& [name, value] : row.items()) {
      auto it = by_key.find(name);
      if (it == by_key.end()) continue;
      const Field& f = *it->second;
      std::optional<std::string> role;
      // The role names the preset object that the value points to: fixed for members and
      // departments, read from the config for a relation.
      if (f.kind == "member") role = "members";
      else if (f.kind == "department") role = "departments";
      else if (f.kind == "relation") role = optional_text(f.config, "targetObject");
      // A string becomes a reference: "m1" in a member field is stored as the object id of role
      // "members" with recordId "m1". Other JSON types, and strings in a relation whose config
      // names no target, are stored as they are.
      if (role && value.is_string()) {
        auto target = by_role.find(*role);
        if (target == by_role.end()) return core::fail(invalid);
        record.values[f.id] = Json{{"objectId", target->second}, {"recordId", value}};
      } else {
        record.values[f.id] = value;
      }
    }
    state.records.push_back(std::move(record));
  }
  return {};
}

Result<State> build_sample(const std::string& dataset_id) {
  State state = OSTREL_TRY(State::fresh(dataset_id));
  std::string group = state.groups.front().id;
  // Cells are text, one per column and in column order; a row of another length makes seed_object
  // fail.
  OSTREL_TRY_VOID(
      seed_object(state, group, "项目进度",
                  {{"任务标题", "text", {}},
                   {"任务说明", "long-text", {}},
                   {"状态", "select", {"待开始", "进行中", "已完成"}},
                   {"预计工时", "number", {}},
                   {"截止日期", "date", {}}},
                  {{"梳理首页信息", "列出导航和内容区的验收点", "待开始", "8", "2026-10-12"},
                   {"完成表格交互", "验证筛选、排序和记录编辑", "进行中", "12", "2026-10-16"},
                   {"整理测试反馈", "收集桌面端试用时发现的问题", "已完成", "4", "2026-10-09"}}));
  OSTREL_TRY_VOID(seed_object(state, group, "客户清单",
                              {{"客户名称", "text", {}},
                               {"跟进备注", "long-text", {}},
                               {"阶段", "select", {"线索", "沟通中", "已签约"}},
                               {"预计金额", "number", {}}},
                              {{"青禾工作室", "等待需求确认", "线索", "12000"},
                               {"远山设计", "下周安排产品演示", "沟通中", "30000"},
                               {"北岸团队", "已确认首期交付范围", "已签约", "18000"}}));
  OSTREL_TRY_VOID(
      seed_object(state, group, "内容排期",
                  {{"内容标题", "text", {}},
                   {"发布说明", "long-text", {}},
                   {"进度", "select", {"选题", "撰写中", "已发布"}},
                   {"发布日期", "date", {}}},
                  {{"工作台使用指南", "介绍数据集与三种视图", "选题", "2026-10-15"},
                   {"产品更新说明", "汇总本周体验调整", "撰写中", "2026-10-18"},
                   {"示例数据说明", "说明如何创建和删除示例库", "已发布", "2026-10-08"}}));
  return state;
}

}  // namespace

Result<State> build_presets(std::string_view document, const std::string& dataset_id) {
  auto parsed = core::parse_json(document, {.reject_duplicate_keys = false});
  if (!parsed || !parsed->is_array()) return core::fail(DatasetErrorCode::PresetsInvalid);
  State state = OSTREL_TRY(State::fresh(dataset_id));
  std::string group = state.groups.front().id;
  // Objects are made in a first pass and rows in a second, so a row may refer to the object of a
  // preset that comes later in the document.
  std::map<std::string, std::string> by_role;
  for (const Json& preset : *parsed) {
    Object o;
    std::string role = OSTREL_TRY(required_text(preset, "role"));
    o.id = OSTREL_TRY(fresh_id());
    by_role[role] = o.id;
    o.group_id = group;
    o.name = OSTREL_TRY(required_text(preset, "name"));
    o.icon = optional_text(preset, "icon");
    o.role = role;
    o.locked = optional_bool(preset, "locked");
    state.objects.push_back(std::move(o));
  }
  for (const Json& preset : *parsed) {
    auto role = by_role.find(OSTREL_TRY(required_text(preset, "role")));
    if (role == by_role.end()) return core::fail(DatasetErrorCode::PresetsInvalid);
    OSTREL_TRY_VOID(preset_fields_and_rows(state, preset, role->second, by_role));
  }
  return state;
}

// A kind other than the two named gives a fresh state and not an error.
Result<State> build_seed(std::string_view kind, const std::string& dataset_id) {
  if (kind == "sample") return build_sample(dataset_id);
  if (kind == "presets") return build_presets(presets_document(), dataset_id);
  return State::fresh(dataset_id);
}

Status seed_object(State& state, const std::string& group_id, const std::string& name,
                   const std::vector<SeedField>& fields,
                   const std::vector<std::vector<std::string>>& rows) {
  Object o;
  o.id = OSTREL_TRY(fresh_id());
  o.group_id = group_id;
  o.name = name;
  std::string object_id = o.id;
  state.objects.push_back(std::move(o));
  std::vector<std::string> ids;
  for (const SeedField& sf : fields) {
    Field f;
    f.id = OSTREL_TRY(fresh_id());
    f.object_id = object_id;
    f.label = sf.label;
    f.kind = sf.kind;
    for (const std::string& label : sf.options) f.options.push_back(Json{{"label", label}});
    ids.push_back(f.id);
    state.fields.push_back(std::move(f));
  }
  // typed_values is given only the state and the object id to find the columns, so the fields have
  // to be in the state before the first row.
  for (const std::vector<std::string>& row : rows) {
    if (row.size() != ids.size()) return core::fail(DatasetErrorCode::SampleInvalid);
    Json raw = Json::object();
    // ids and row share one index: in the first sample row, the cell at index 3, "8", goes under
    // the id of the fourth field.
    for (std::size_t i = 0; i < ids.size(); ++i) raw[ids[i]] = row[i];
    Record r;
    r.values = OSTREL_TRY(typed_values(state, object_id, raw));
    r.id = OSTREL_TRY(fresh_id());
    r.object_id = object_id;
    state.records.push_back(std::move(r));
  }
  return {};
}

Result<LibraryRef> DatasetStore::create_with_seed(std::string_view name,
                                                  std::string_view seed) const {
  // The kind is copied and captured by value, so the builder doesn't depend on how long the
  // caller's text lives.
  std::string kind(seed);
  return create_with_builder(name, [kind](const std::string& id) { return build_seed(kind, id); });
}

Result<LibraryRef> DatasetStore::create_presets(std::string_view name) const {
  return create_with_seed(name, "presets");
}

Result<LibraryRef> DatasetStore::create_sample(std::string_view name) const {
  return create_with_seed(name, "sample");
}

Result<DefaultPresets> DatasetStore::ensure_default_presets() const {
  auto entries = OSTREL_TRY(catalog());
  DefaultPresets out;
  // The first dataset in catalogue order that has an object with a role is returned, with
  // `created` left unset here. Datasets that couldn't be read are listed in `skipped` in either
  // outcome.
  for (const LibraryRef& entry : entries) {
    // A lambda, so that OSTREL_TRY returns from it and the error lands in `loaded` rather than
    // ending the whole search.
    auto loaded = [&]() -> Result<State> {
      auto db = OSTREL_TRY(open(entry.id));
      return read_state(db);
    }();
    // One missing or damaged dataset must not block the default workspace.
    if (!loaded) {
      out.skipped.push_back({entry.id, loaded.error()});
      continue;
    }
    for (const Object& o : loaded->objects) {
      if (o.role) {
        out.entry = entry;
        return out;
      }
    }
  }
  out.entry = OSTREL_TRY(create_with_seed(kPresetsName, "presets"));
  out.created = true;
  return out;
}

}  // namespace ostrel::dataset
