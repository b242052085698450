/*
 * Checks that bytes are JSON with the node and edge fields tested below, stopping at the first
 * failure. Ids are checked across both lists before anything else, so a duplicate id is reported
 * even when a node also lacks its type.
 */
#include "contexts/knowledge-base/editors/canvas_validation.hpp"

#include <cmath>
#include <unordered_set>

#include "platform/core/json.hpp"

namespace ostrel::kb::file_editors {
namespace {

core::Status<std::string> denied() { return core::fail(std::string(kScopeDenied)); }

const core::Json* member(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const core::Json* value) { return value && value->is_string(); }

bool is_finite_number(const core::Json* value) {
  // Integers pass too; they are converted to double for the test.
  return value && value->is_number() && std::isfinite(value->get<double>());
}

}  // namespace

core::Status<std::string> validate_canvas_candidate(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = core::parse_json(text);
  if (!parsed) return denied();
  const core::Json* nodes = member(*parsed, "nodes");
  const core::Json* edges = member(*parsed, "edges");
  if (!nodes || !nodes->is_array() || !edges || !edges->is_array()) return denied();

  // The views point into `parsed`, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> ids;
  // One set serves both lists, so a node and an edge that share the id "a" are duplicates.
  for (const core::Json* list : {nodes, edges}) {
    for (const auto& element : *list) {
      const core::Json* id = member(element, "id");
      if (!is_text(id) || id->get_ref<const std::string&>().empty()) return denied();
      if (!ids.insert(id->get_ref<const std::string&>()).second) {
        return core::fail(std::string(kDuplicateId));
      }
    }
  }
  for (const auto& node : *nodes) {
    if (!is_text(member(node, "type"))) return denied();
    for (const char* key : {"x", "y", "width", "height"}) {
      if (!is_finite_number(member(node, key))) return denied();
    }
  }
  for (const auto& edge : *edges) {
    // Both ends need only be text; they are not looked up among the node ids.
    if (!is_text(member(edge, "fromNode")) || !is_text(member(edge, "toNode"))) return denied();
  }
  return {};
}

}  // namespace ostrel::kb::file_editors
