#pragma once
// The whole content of one dataset: one State value, stored as one JSON text
// in the dataset file. Records of all objects share one list, fields of all
// objects another; list order is display order. The JSON text is read and
// written by state_codec.hpp; the agent reads query it with SQLite's JSON
// functions, so its member names are fixed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contexts/dataset/dataset_error.hpp"
#include "platform/core/json.hpp"

namespace ostrel::dataset {

using core::Json;

struct Group {
  std::string id;
  std::string dataset_id;
  std::string name;
};

struct Object {
  std::string id;
  std::string group_id;  // empty: the object belongs to no group
  std::string name;
  bool hidden = false;
  std::optional<std::string> icon;
  std::optional<std::string> role;
  bool locked = false;
};

struct Field {
  std::string description;
  std::string placeholder;
  Json default_value = nullptr;
  Json properties = Json::object();
  bool title = false;
  std::string id;
  std::string object_id;
  std::string label;
  std::string kind;
  bool hidden = false;
  std::vector<Json> options;
  std::optional<std::string> key;
  Json config = nullptr;
  std::optional<std::string> format;
  bool multi = false;
  bool read_only = false;
  bool required = false;
};

struct Record {
  std::string id;
  std::string object_id;
  Json values = Json::object();  // field id -> stored value
};

struct ImportReceipt {
  std::string source_digest;
  std::string target_object_id;
  std::uint64_t imported_rows = 0;
  std::uint64_t skipped_columns = 0;
  std::string request_digest;
};

struct SourceImport {
  std::string digest;
  std::string source_digest;
  std::vector<std::string> tables;
  std::string request_key;
  std::string request_digest;
};

// One stored attachment; its bytes live in attachment_bytes under `id`.
struct Asset {
  std::string id;
  std::string object_id;
  std::string field_id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
};

// One relation between two objects, each side through a "relation" field.
struct Definition {
  std::string id;
  std::string from_object_id;
  std::string from_field_id;
  bool from_many = false;
  std::string to_object_id;
  std::string to_field_id;
  bool to_many = false;
};

struct Edge {
  std::string relation_id;
  std::string from_record_id;
  std::string to_record_id;
  friend bool operator==(const Edge&, const Edge&) = default;
};

struct State {
  std::vector<Group> groups;
  std::vector<Object> objects;
  std::vector<Field> fields;
  std::vector<Record> records;
  std::map<std::string, Json> views;  // object id -> view settings
  std::uint64_t revision = 0;
  std::map<std::string, ImportReceipt> import_ledger;
  std::optional<SourceImport> source_import;
  std::map<std::string, std::uint64_t> next_auto_numbers;
  std::vector<Asset> assets;
  std::vector<Definition> relations;
  std::vector<Edge> relation_edges;

  // A new empty state for dataset `dataset_id`: one group "工作表".
  // Fails only when no random id can be made.
  static Result<State> fresh(const std::string& dataset_id);
};

// A new version 4 UUID in lower-case hyphenated text; "DATASET_STORAGE_UNAVAILABLE"
// when the random device fails.
Result<std::string> fresh_id();

// Value writers: members named as in the state text, keys in byte order.
Json group_json(const Group& group);
Json object_json(const Object& object);
Json receipt_json(const ImportReceipt& receipt);

// A JSON integer (no fraction or exponent) that is not negative.
std::optional<std::uint64_t> as_count(const Json& value);

const Object* find_object(const State& state, std::string_view id);
const Field* find_field(const State& state, std::string_view id);

}  // namespace ostrel::dataset
