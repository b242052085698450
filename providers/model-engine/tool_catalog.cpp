/*
 * Admits the tool catalog of a "model.open" payload and translates tool names to and from the form
 * a provider accepts. dynamic_tools drives the work: it matches the catalog's digest against the
 * stated revision, checks the definitions, then renders the selected tools. The shape of a tool's
 * version string decides whether its schema is held to a narrow subset or to a wider JSON Schema
 * keyword list. Both paths add to one property counter passed by reference, so its limit covers
 * the whole catalog. restore_tool_names repeats the name derivation to map streamed calls back, so
 * provider_tool_name must stay deterministic.
 */
#include "providers/model-engine/tool_catalog.hpp"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::models {
namespace {

using core::Json;

constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxVersionBytes = 256;
constexpr std::size_t kMaxDescriptionBytes = 1'024;
constexpr std::size_t kMaxProviderNameBytes = 64;
// A derived name is "ostrel_" (7), up to 39 characters, "_" (1) and 16 digest digits: 7 + 39 + 1 +
// 16 = 63, just under kMaxProviderNameBytes. Changing either length must keep that sum at 64 or
// less.
constexpr std::size_t kDerivedPrefixChars = 39;
constexpr std::size_t kDerivedDigestChars = 16;
constexpr std::size_t kMaxEnumValues = 64;
constexpr std::size_t kMaxPatternBytes = 256;
constexpr std::size_t kMaxPropertyNameBytes = 128;
// Exclusive limit: 4294967295 passes and 4294967296 does not. The shift is done in 64 bits because
// the result needs 33.
constexpr std::uint64_t kBoundLimit = std::uint64_t{1} << 32;

// Adds no newline, so each caller ends its text with one.
void stderr_line(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

// Compares ASCII ranges directly, so the locale has no influence and the bytes of a multi-byte
// UTF-8 character fail.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hex64(const Json& value, bool lower_only) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool low = c >= 'a' && c <= 'f';
    bool up = c >= 'A' && c <= 'F';
    if (!(digit || low || (up && !lower_only))) return false;
  }
  return true;
}

// Dots are allowed here but not in provider names, so a valid catalog name such as "fs.read" still
// needs a derived one. So does a name of 65 to 128 bytes.
bool valid_tool_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Equal size plus the presence of each key rules out extra members, provided the caller lists no
// key twice.
bool exact_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool unsigned_below_2_32(const Json& value) {
  if (!value.is_number_integer()) return false;  // unsigned values are integers too
  // A non-negative number may be held in signed form, so the sign is tested rather than the
  // storage type alone. A float such as 3.0 has already been refused above.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return false;
  return value.get<std::uint64_t>() < kBoundLimit;
}

// at() throws for a type outside this table, so subset_type must accept the type first, and both
// lists have to name the same types. "type", "enum" and "const" are absent because subset_schema
// allows them for every type.
const std::set<std::string_view>& subset_keys(std::string_view type) {
  static const std::map<std::string_view, std::set<std::string_view>> keys = {
      {"object", {"properties", "required", "additionalProperties"}},
      {"array", {"items", "minItems", "maxItems"}},
      {"string", {"minLength", "maxLength", "pattern"}},
      {"number", {"minimum", "maximum"}},
      {"integer", {"minimum", "maximum"}},
      {"boolean", {}},
      {"null", {}},
  };
  return keys.at(type);
}

// Only a single type name passes; a list such as ["string", "null"] is not a string and is
// refused.
bool subset_type(const Json& type) {
  static const std::set<std::string_view> types = {"object",  "array",   "string", "number",
                                                   "integer", "boolean", "null"};
  return type.is_string() && types.contains(type.get_ref<const std::string&>());
}

// A closed list: mcp_definition refuses a schema with any other key. A new keyword that holds
// schemas must also be added to the dispatch in mcp_definition, or the schemas under it are not
// visited.
const std::set<std::string_view>& mcp_keywords() {
  static const std::set<std::string_view> words = {
      "$schema",
      "$id",
      "$comment",
      "$anchor",
      "$dynamicAnchor",
      "$ref",
      "$dynamicRef",
      "$recursiveRef",
      "$recursiveAnchor",
      "$defs",
      "definitions",
      "type",
      "title",
      "description",
      "default",
      "examples",
      "deprecated",
      "readOnly",
      "writeOnly",
      "enum",
      "const",
      "multipleOf",
      "maximum",
      "exclusiveMaximum",
      "minimum",
      "exclusiveMinimum",
      "maxLength",
      "minLength",
      "pattern",
      "format",
      "contentEncoding",
      "contentMediaType",
      "contentSchema",
      "items",
      "prefixItems",
      "additionalItems",
      "contains",
      "minContains",
      "maxContains",
      "maxItems",
      "minItems",
      "uniqueItems",
      "properties",
      "patternProperties",
      "additionalProperties",
      "unevaluatedProperties",
      "propertyNames",
      "required",
      "dependentRequired",
      "dependentSchemas",
      "dependencies",
      "maxProperties",
      "minProperties",
      "allOf",
      "anyOf",
      "oneOf",
      "not",
      "if",
      "then",
      "else",
      "unevaluatedItems",
  };
  return words;
}

// The total is raised before the test, so 4096 passes and 4097 fails. The count is not rolled back
// on failure.
core::Status<Code> add_properties(std::size_t& count, std::size_t more) {
  count += more;
  if (count > kMaxSchemaProperties) return core::fail(Code::resource_limit);
  return {};
}

// Counts values from the root at depth 1 and checks references and $async.
core::Status<Code> mcp_data_pass(const Json& value, std::size_t depth, std::size_t& values) {
  // 32 nested levels pass and the 33rd fails before its members are visited, which bounds the
  // recursion. Scalars count towards the value limit as well as objects and arrays.
  if (depth > kMaxSchemaDepth || ++values > kMaxMcpSchemaValues) {
    return core::fail(Code::resource_limit);
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Only references within the same document pass: "#/$defs/a" is accepted, "other.json#/a" is
      // not. This walk sees plain data rather than schema positions, so the rule also applies
      // inside values such as "default".
      if (key == "$ref" || key == "$dynamicRef" || key == "$recursiveRef") {
        if (!member.is_string() || !member.get_ref<const std::string&>().starts_with('#')) {
          return core::fail(Code::protocol_error);
        }
      }
      if (key == "$async") return core::fail(Code::protocol_error);
      OSTREL_TRY_VOID(mcp_data_pass(member, depth + 1, values));
    }
  } else if (value.is_array()) {
    for (const auto& member : value) OSTREL_TRY_VOID(mcp_data_pass(member, depth + 1, values));
  }
  return {};
}

core::Status<Code> mcp_definition(const Json& schema, std::size_t& properties);

core::Status<Code> mcp_schema_array(const Json& value, std::size_t& properties) {
  if (!value.is_array()) return core::fail(Code::protocol_error);
  for (const auto& s : value) OSTREL_TRY_VOID(mcp_definition(s, properties));
  return {};
}

core::Status<Code> mcp_schema_map(const Json& value, std::size_t& properties) {
  if (!value.is_object()) return core::fail(Code::protocol_error);
  for (const auto& [k, s] : value.items()) OSTREL_TRY_VOID(mcp_definition(s, properties));
  return {};
}

// Has no depth limit of its own and relies on mcp_data_pass having run first, as mcp_model_schema
// arranges. In JSON Schema true and false are complete schemas, hence the early return.
core::Status<Code> mcp_definition(const Json& schema, std::size_t& properties) {
  if (schema.is_boolean()) return {};
  if (!schema.is_object()) return core::fail(Code::protocol_error);
  static const std::set<std::string_view> single = {"not",
                                                    "if",
                                                    "then",
                                                    "else",
                                                    "contains",
                                                    "propertyNames",
                                                    "contentSchema",
                                                    "additionalItems",
                                                    "additionalProperties",
                                                    "unevaluatedItems",
                                                    "unevaluatedProperties"};
  static const std::set<std::string_view> arrays = {"allOf", "anyOf", "oneOf", "prefixItems"};
  static const std::set<std::string_view> maps = {"$defs", "definitions", "dependentSchemas",
                                                  "patternProperties"};
  // Every keyword of this level is checked before any nested schema is entered. Keys under
  // "properties" or "$defs" are names, not keywords; only their values come back here, so they
  // never meet this test.
  for (const auto& [key, value] : schema.items()) {
    if (!mcp_keywords().contains(key)) return core::fail(Code::protocol_error);
  }
  for (const auto& [key, value] : schema.items()) {
    if (single.contains(key)) {
      OSTREL_TRY_VOID(mcp_definition(value, properties));
    } else if (key == "items") {
      // "items" may be one schema or, in the tuple form, an array with a schema for each position.
      if (value.is_array()) {
        OSTREL_TRY_VOID(mcp_schema_array(value, properties));
      } else {
        OSTREL_TRY_VOID(mcp_definition(value, properties));
      }
    } else if (arrays.contains(key)) {
      OSTREL_TRY_VOID(mcp_schema_array(value, properties));
    } else if (maps.contains(key)) {
      OSTREL_TRY_VOID(mcp_schema_map(value, properties));
    } else if (key == "properties") {
      if (!value.is_object()) return core::fail(Code::protocol_error);
      OSTREL_TRY_VOID(add_properties(properties, value.size()));
      for (const auto& [name, s] : value.items()) {
        // Same name limits as in subset_schema, but reported as resource_limit where that function
        // answers protocol_error.
        if (name.empty() || name.size() > kMaxPropertyNameBytes) {
          return core::fail(Code::resource_limit);
        }
        OSTREL_TRY_VOID(mcp_definition(s, properties));
      }
    } else if (key == "dependencies" && value.is_object()) {
      for (const auto& [name, s] : value.items()) {
        // An array here lists the names of required properties and holds no schema to descend
        // into.
        if (!s.is_array()) OSTREL_TRY_VOID(mcp_definition(s, properties));
      }
    }
  }
  return {};
}

}  // namespace

// dynamic_tools takes the same two steps, canonical text and then digest, so the result for a
// definitions array is the revision it expects. The two failures stay distinct: protocol_error for
// the text, resource_limit for the digest.
core::Result<std::string, Code> catalog_revision(const Json& value) {
  auto text = core::canonical_json(value);
  if (!text) return core::fail(Code::protocol_error);
  auto hex = core::digest(*text);
  if (!hex) return core::fail(Code::resource_limit);
  return *hex;
}

// "read_file" is returned unchanged, while "fs.read" becomes "ostrel_fs_read_" plus 16 digest
// digits. The digest covers the whole original name, which tells apart names whose prefixes
// coincide: "a.b_c" and "a_b.c" both give "a_b_c".
std::string provider_tool_name(std::string_view name) {
  bool conforming = !name.empty() && name.size() <= kMaxProviderNameBytes;
  for (char c : name) {
    if (!alnum(c) && c != '_' && c != '-') conforming = false;
  }
  if (conforming) return std::string(name);
  std::string out = "ostrel_";
  // Characters, not bytes: a non-ASCII character becomes one "_".
  std::size_t taken = 0;
  for (std::size_t i = 0; i < name.size() && taken < kDerivedPrefixChars; ++taken) {
    const std::size_t width = core::decode_utf8_at(name, i).length;
    out += width == 1 && (alnum(name[i]) || name[i] == '-') ? name[i] : '_';
    i += width;
  }
  out += '_';
  auto hex = core::digest(name);
  // If the digest fails, zeros keep the length the same, but names with equal prefixes then come
  // out equal. dynamic_tools refuses such a pair through provider_names.
  out += hex ? hex->substr(0, kDerivedDigestChars) : std::string(kDerivedDigestChars, '0');
  return out;
}

bool is_mcp_tool_version(std::string_view v) {
  auto hex16 = [](std::string_view s) {
    if (s.size() != 16) return false;
    for (char c : s) {
      if (core::hex_value(c) < 0) return false;
    }
    return true;
  };
  // The layout is 9 + 16 + 1 + 16 + 2 = 44 characters, with the dot at index 25 and "@1" at 42.
  // The length test must come first, since it makes the fixed offsets after it valid.
  return v.size() == 44 && v.starts_with("user.mcp.") && hex16(v.substr(9, 16)) && v[25] == '.' &&
         hex16(v.substr(26, 16)) && v.substr(42) == "@1";
}

core::Status<Code> subset_schema(const Json& schema, std::size_t depth, std::size_t& properties) {
  if (depth > kMaxSchemaDepth) return core::fail(Code::resource_limit);
  if (!schema.is_object()) return core::fail(Code::protocol_error);
  auto type_it = schema.find("type");
  if (type_it == schema.end() || !subset_type(*type_it)) return core::fail(Code::protocol_error);
  const auto& type = type_it->get_ref<const std::string&>();
  const auto& allowed = subset_keys(type);
  // Keys are limited by type, so "minLength" on a number fails here and the bound checks further
  // down need not look at the type. Annotations such as "title" or "description" are refused too.
  for (const auto& [key, value] : schema.items()) {
    if (key != "type" && key != "enum" && key != "const" && !allowed.contains(key)) {
      return core::fail(Code::protocol_error);
    }
  }
  if (auto e = schema.find("enum"); e != schema.end()) {
    if (!e->is_array() || e->empty() || e->size() > kMaxEnumValues) {
      return core::fail(Code::protocol_error);
    }
  }
  if (type == "array") {
    auto items = schema.find("items");
    if (items == schema.end()) return core::fail(Code::protocol_error);
    OSTREL_TRY_VOID(subset_schema(*items, depth + 1, properties));
  }
  if (type == "object") {
    auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return core::fail(Code::protocol_error);
    OSTREL_TRY_VOID(add_properties(properties, props->size()));
    auto extra = schema.find("additionalProperties");
    // The key must be present and exactly false; leaving it out is refused just like true or a
    // schema.
    if (extra == schema.end() || *extra != Json(false)) return core::fail(Code::resource_limit);
    for (const auto& [name, s] : props->items()) {
      if (name.empty() || name.size() > kMaxPropertyNameBytes) {
        return core::fail(Code::protocol_error);
      }
      OSTREL_TRY_VOID(subset_schema(s, depth + 1, properties));
    }
    if (auto req = schema.find("required"); req != schema.end()) {
      if (!req->is_array()) return core::fail(Code::protocol_error);
      std::set<std::string> seen;
      for (const auto& r : *req) {
        // Each required name must be a declared property and appear once. With only "a" declared,
        // ["a"] passes, while ["b"] and ["a", "a"] fail.
        if (!r.is_string() || !props->contains(r.get_ref<const std::string&>()) ||
            !seen.insert(r.get<std::string>()).second) {
          return core::fail(Code::protocol_error);
        }
      }
    }
  }
  for (const char* bound : {"minItems", "maxItems", "minLength", "maxLength"}) {
    if (auto b = schema.find(bound); b != schema.end() && !unsigned_below_2_32(*b)) {
      return core::fail(Code::protocol_error);
    }
  }
  if (auto p = schema.find("pattern"); p != schema.end()) {
    if (!p->is_string() || p->get_ref<const std::string&>().size() > kMaxPatternBytes) {
      return core::fail(Code::protocol_error);
    }
  }
  for (const char* bound : {"minimum", "maximum"}) {
    if (auto b = schema.find(bound); b != schema.end() && !b->is_number()) {
      return core::fail(Code::protocol_error);
    }
  }
  return {};
}

// The order matters: the size and data limits are settled before mcp_definition recurses. The root
// must have the type "object", because it describes a tool's parameters.
core::Status<Code> mcp_model_schema(const Json& schema, std::size_t& properties) {
  if (!schema.is_object() || schema.value("type", Json()) != Json("object")) {
    return core::fail(Code::protocol_error);
  }
  auto text = core::canonical_json(schema);
  if (!text || text->size() > kMaxMcpSchemaBytes) return core::fail(Code::protocol_error);
  std::size_t values = 0;
  OSTREL_TRY_VOID(mcp_data_pass(schema, 1, values));
  return mcp_definition(schema, properties);
}

core::Result<DynamicTools, Code> dynamic_tools(const Json& payload) {
  const Json& definitions = payload["toolDefinitions"];
  if (!definitions.is_array()) return core::fail(Code::protocol_error);
  if (definitions.size() > kMaxToolDefinitions) return core::fail(Code::resource_limit);
  // The size limit and the revision digest both use this one text, so what is measured is also
  // what is hashed.
  auto text = core::canonical_json(definitions);
  if (!text) return core::fail(Code::protocol_error);
  if (text->size() > kMaxCatalogBytes) return core::fail(Code::resource_limit);

  const Json& revision = payload["toolCatalogRevision"];
  if (!revision.is_string()) return core::fail(Code::protocol_error);
  auto actual = core::digest(*text);
  // The revision is compared before any single definition is examined. A malformed revision, a
  // failed digest and a mismatch all end in the same protocol_conflict.
  if (!hex64(revision, false) || !actual || revision.get_ref<const std::string&>() != *actual) {
    stderr_line("[ostrel-native] model.open rejected catalog revision\n");
    return core::fail(Code::protocol_conflict);
  }

  // Maps each name to its index in the definitions, which the selection loop uses both to find a
  // tool and to check the order.
  std::unordered_map<std::string, std::size_t> position;
  std::set<std::string> versions;
  std::size_t properties = 0;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const Json& d = definitions[i];
    if (!exact_keys(d, {"name", "version", "description", "schema"})) {
      return core::fail(Code::protocol_error);
    }
    const Json& name = d["name"];
    const Json& version = d["version"];
    const Json& description = d["description"];
    if (!name.is_string() || !valid_tool_name(name.get_ref<const std::string&>()) ||
        !version.is_string() || version.get_ref<const std::string&>().empty() ||
        version.get_ref<const std::string&>().size() > kMaxVersionBytes ||
        !description.is_string() ||
        description.get_ref<const std::string&>().size() > kMaxDescriptionBytes) {
      return core::fail(Code::protocol_error);
    }
    // Names and versions must each be unique across the catalog, so two tools cannot share a
    // version even under different names.
    if (!position.emplace(name.get<std::string>(), i).second ||
        !versions.insert(version.get<std::string>()).second) {
      return core::fail(Code::protocol_error);
    }
    if (is_mcp_tool_version(version.get_ref<const std::string&>())) {
      OSTREL_TRY_VOID(mcp_model_schema(d["schema"], properties));
    } else {
      OSTREL_TRY_VOID(subset_schema(d["schema"], 1, properties));
    }
  }

  const Json& tools = payload["tools"];
  if (!tools.is_array()) return core::fail(Code::protocol_error);
  DynamicTools out;
  std::set<std::string> provider_names;
  std::size_t last = 0;
  bool rising = true;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& t = tools[i];
    if (!t.is_string()) return core::fail(Code::protocol_error);
    const auto& name = t.get_ref<const std::string&>();
    auto at = position.find(name);
    // Selecting a tool that the catalog does not define is a scope error, not a malformed payload.
    if (at == position.end()) return core::fail(Code::scope_denied);
    if (!out.selected.insert(name).second) return core::fail(Code::protocol_error);
    auto provider = provider_tool_name(name);
    // Distinct catalog names can still meet here, for example "a.b" and a tool literally named
    // like its derived form. restore_tool_names could not tell such a pair apart.
    if (!provider_names.insert(provider).second) return core::fail(Code::protocol_conflict);
    // Selected tools must follow catalog order, though gaps are fine. With definitions a, b, c the
    // selection a, c gives 0, 2 and passes; c, a gives 2, 0 and fails. The first tool is exempt
    // because last starts at 0, which is itself a valid index.
    if (i > 0 && at->second <= last) rising = false;
    last = at->second;
    const Json& d = definitions[at->second];
    out.tools.push_back(
        {{"type", "function"},
         {"function",
          {{"name", provider}, {"description", d["description"]}, {"parameters", d["schema"]}}}});
  }
  // Reported only after the loop, so an unknown or duplicate name takes precedence over wrong
  // order.
  if (!rising) {
    stderr_line("[ostrel-native] model.open rejected selected tool order\n");
    return core::fail(Code::protocol_conflict);
  }
  return out;
}

// Edits the chunk in place and should run once per chunk: after "fs.read" is restored, a second
// run would not find it among the provider names.
core::Status<Code> restore_tool_names(Json& chunk, const Json& tools) {
  if (!tools.is_array()) return core::fail(Code::protocol_error);
  std::unordered_map<std::string, std::string> names;
  for (const auto& t : tools) {
    if (!t.is_string()) return core::fail(Code::protocol_error);
    names.emplace(provider_tool_name(t.get_ref<const std::string&>()), t.get<std::string>());
  }
  if (!chunk.is_object()) return {};
  auto choices = chunk.find("choices");
  // Chunks without tool calls are normal in a stream, so absent or differently shaped parts are
  // passed over here and below rather than refused.
  if (choices == chunk.end() || !choices->is_array()) return {};
  for (auto& choice : *choices) {
    if (!choice.is_object()) continue;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) continue;
    auto calls = delta->find("tool_calls");
    if (calls == delta->end() || !calls->is_array()) continue;
    for (auto& call : *calls) {
      if (!call.is_object()) continue;
      auto function = call.find("function");
      if (function == call.end() || !function->is_object()) continue;
      auto name = function->find("name");
      // In streamed calls the name usually comes with the first fragment and later ones carry only
      // arguments, so a missing name is skipped.
      if (name == function->end() || !name->is_string()) continue;
      auto mapped = names.find(name->get_ref<const std::string&>());
      // The model called a tool that was not offered. Calls earlier in the chunk may already be
      // renamed by now, so the caller should discard the chunk on failure.
      if (mapped == names.end()) return core::fail(Code::scope_denied);
      *name = mapped->second;
    }
  }
  return {};
}

}  // namespace ostrel::models
