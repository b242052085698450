/*
 * Structural checks on parsed JSON, built in layers: lookups and string tests that answer false or
 * null on a wrong type, then scalar forms, then whole records. A record checker usually starts
 * with object_keys, which proves that the value is an object holding its required keys. Only then
 * does it index with value[key], because the const operator[] of this JSON type must not be given
 * a missing key. Optional members go through member(), whose null result the text helpers or an
 * explicit test absorb. No state is kept between calls, and the first failed test ends a check.
 */
#include "apps/desktop/agent/protocol_values.hpp"

#include <set>
#include <string>

#include "platform/core/json.hpp"

namespace ostrel::desktop::agent::protocol {
namespace {

// Names are compared whole and case-sensitively. A method whose input needs one of these names as
// a key, at any depth, would be refused by renderer_authority before its own rule ran.
constexpr std::string_view kAuthorityKeys[] = {
    "secret", "receipt", "stageId", "expiresAt", "principalId", "credentialRef", "hostGeneration"};

bool listed(Keys keys, std::string_view key) {
  for (auto candidate : keys)
    if (candidate == key) return true;
  return false;
}

// The pointer refers into `value`, so it must not outlive it. Null means "not a string", which
// lets callers test type and content in one expression.
const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives null for an absent key and also for a value that is not an object, since find() then
// returns end(). A key holding JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts a null pointer so that a member() result can be passed straight in; an absent key then
// counts as a mismatch.
bool text_equals(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// False for a non-string as well as for a non-empty string, so a false result alone does not prove
// that there is text.
bool empty_text(const Json& value) {
  const auto* text = text_of(value);
  return text && text->empty();
}

// The kind selects the exact key set, so a field of one kind is refused in another:
// {"kind":"text","text":""} passes, and adding "partId" makes it fail. The text itself may be
// empty, while the references beside it may not.
bool input_part(const Json& part) {
  if (!part.is_object()) return false;
  const Json* kind = member(part, "kind");
  if (!kind || !kind->is_string()) return false;
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "text") return object_keys(part, {"kind", "text"}) && part["text"].is_string();
  if (name == "messageQuote") {
    return object_keys(
               part, {"kind", "text", "conversationId", "messageId", "partId", "sourceVersion"}) &&
           part["text"].is_string() && short_text(part["conversationId"]) &&
           short_text(part["messageId"]) && short_text(part["partId"]) &&
           short_text(part["sourceVersion"]);
  }
  if (name == "selectionReference") {
    return object_keys(part, {"kind", "text", "sourceRef", "sourceVersion"}) &&
           part["text"].is_string() && short_text(part["sourceRef"]) &&
           short_text(part["sourceVersion"]);
  }
  return false;
}

}  // namespace

bool is_authority_key(std::string_view key) {
  for (auto authority : kAuthorityKeys)
    if (authority == key) return true;
  return false;
}

bool object_keys(const Json& value, Keys required, Keys optional) {
  if (!value.is_object()) return false;
  // The first pass refuses unlisted keys, the second finds missing ones; values are not looked at.
  // With both lists empty, only {} passes.
  for (const auto& [key, unused] : value.items()) {
    if (!listed(required, key) && !listed(optional, key)) return false;
  }
  for (auto key : required)
    if (!value.contains(key)) return false;
  return true;
}

// The parser bounds nesting, so the recursion depth is bounded too.
bool renderer_authority(const Json& value) {
  if (value.is_object()) {
    // Only keys are compared, not string contents. {"a":[{"secret":null}]} is found by descending
    // object, array, object, and the value under the matching key does not matter.
    for (const auto& [key, nested] : value.items()) {
      if (is_authority_key(key) || renderer_authority(nested)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (renderer_authority(element)) return true;
  }
  return false;
}

bool short_text(const Json& value, std::size_t limit) {
  const auto* text = text_of(value);
  return text && !text->empty() && text->size() <= limit;
}

bool reference_text(const Json& value) {
  // This test has to come first: it proves that the value is a string, so the pointer dereferenced
  // below is not null.
  if (!short_text(value, kReferenceTextLimit)) return false;
  // The explicit length 3 is needed because the literal begins with NUL; measured as a C string it
  // would be empty and match nothing.
  return text_of(value)->find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
}

bool bounded_string(const Json& value, std::size_t limit) {
  const auto* text = text_of(value);
  return text && text->size() <= limit;
}

bool json_integer(const Json& value, std::uint64_t low, std::uint64_t high) {
  // The parser stores non-negative integers as unsigned, so -1 and 1.0 both fail here. A Json
  // built in C++ from a plain int is stored as signed and fails too, which matters when writing
  // tests.
  if (!value.is_number_unsigned()) return false;
  auto number = value.get<std::uint64_t>();
  return number >= low && number <= high;
}

bool one_of(const Json& value, Keys texts) {
  const auto* text = text_of(value);
  return text && listed(texts, *text);
}

bool execution_profile(const Json& value) {
  return one_of(value, {"content-only/v1", "directory-tools/v1", "content-interactive/v1"});
}

bool pages_connector_id(const Json& value) {
  return text_equals(&value, "ostrel.edgeone.connector.pages");
}

bool user_mcp_connector_id(const Json& value) {
  const auto* text = text_of(value);
  constexpr std::string_view prefix = "user.mcp.";
  constexpr std::string_view suffix = ".connector";
  // 35 is 9 bytes of prefix, 16 hex digits and 10 bytes of suffix. The length test also keeps the
  // loop below, over indexes 9 to 24, inside the string.
  if (!text || text->size() != 35 || !text->starts_with(prefix) || !text->ends_with(suffix))
    return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 16; ++i)
    if (!is_hex((*text)[i])) return false;
  return true;
}

bool command(const Json& value) {
  const auto* text = text_of(value);
  if (!text || text->size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = (*text)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  // With dashes at 8, 13, 18 and 23, index 14 opens the third group and index 19 the fourth. In
  // 123e4567-e89b-12d3-a456-426614174000 they are '1' and 'a', which pass; the all-zero UUID fails
  // on its version digit.
  const char version = (*text)[14];
  const char variant = (*text)[19];
  return version >= '1' && version <= '8' &&
         std::string_view("89abAB").find(variant) != std::string_view::npos;
}

bool decimal(const Json& value) {
  const auto* text = text_of(value);
  if (!text || text->empty()) return false;
  // Zero is handled apart so that leading zeros can be refused: "10" passes and "007" fails,
  // giving each number one spelling. Only the form is checked, not the magnitude.
  if (*text == "0") return true;
  if ((*text)[0] < '1' || (*text)[0] > '9') return false;
  for (char c : *text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool input_parts(const Json& value) {
  if (!value.is_array() || value.empty()) return false;
  for (const auto& part : value)
    if (!input_part(part)) return false;
  return true;
}

bool skill_refs(const Json& value) {
  if (!value.is_array() || value.size() > 4) return false;
  std::set<std::string> seen;
  for (const auto& ref : value) {
    // short_text runs first, so get<std::string>() sees only strings. insert() reports false for a
    // repeat: ["a","b","a"] fails at its third element. An empty array passes.
    if (!short_text(ref) || !seen.insert(ref.get<std::string>()).second) return false;
  }
  return true;
}

bool context_candidate(const Json& value) {
  if (!object_keys(value,
                   {"ownerRef", "rootRef", "objectRef", "kind", "candidateId", "handleRef",
                    "sourceRevision", "title", "origin", "paneRef"},
                   {"fileType", "readMode"}))
    return false;
  for (auto key : {"ownerRef", "rootRef", "objectRef", "candidateId", "handleRef", "sourceRevision",
                   "title"}) {
    if (!reference_text(value[key])) return false;
  }
  const Json& kind = value["kind"];
  if (!one_of(kind, {"vault", "table", "record", "folder", "document", "selection", "attachment"}))
    return false;
  // readMode is optional, but once present it ties the candidate down: a document owned by
  // "knowledge" or "reader", with fileType "docx" or "md".
  if (value.contains("readMode")) {
    if (!text_equals(member(value, "readMode"), "task-source") ||
        !one_of(value["ownerRef"], {"knowledge", "reader"}) || !text_equals(&kind, "document"))
      return false;
    const Json* file_type = member(value, "fileType");
    if (!file_type || !one_of(*file_type, {"docx", "md"})) return false;
  }
  if (!one_of(value["origin"], {"explicit", "automatic"})) return false;
  // The key must be present, but null is accepted as its value.
  const Json& pane = value["paneRef"];
  return pane.is_null() || short_text(pane);
}

bool context_scope(const Json& value) {
  // Two shapes exist: {"kind":"none"} with nothing else, or a kind together with a candidate.
  if (object_keys(value, {"kind"})) return text_equals(member(value, "kind"), "none");
  if (!object_keys(value, {"kind", "candidate"})) return false;
  const Json& kind = value["kind"];
  const Json& candidate = value["candidate"];
  if (!one_of(kind, {"explicit", "automatic"}) || !context_candidate(candidate)) return false;
  // The candidate's origin has to repeat the scope's kind, so an "explicit" scope around an
  // "automatic" candidate fails. A document or record can be a valid candidate and still not a
  // scope.
  return candidate["origin"] == kind && one_of(candidate["kind"], {"folder", "vault", "table"});
}

bool context_publication(const Json& value) {
  if (!object_keys(value,
                   {"surface", "rootRef", "objectRef", "parentRef", "kind", "paneRef", "title",
                    "text", "complete"},
                   {"origin", "readMode", "selection", "fileType"}))
    return false;
  const Json& surface = value["surface"];
  if (!one_of(surface, {"note", "feed", "reader", "knowledge", "worktable"})) return false;
  for (auto key : {"rootRef", "objectRef", "paneRef", "title"})
    if (!reference_text(value[key])) return false;
  const Json& parent = value["parentRef"];
  if (!parent.is_null() && !reference_text(parent)) return false;
  const Json& text = value["text"];
  if (!bounded_string(text, 1'048'576)) return false;
  if (!value["complete"].is_boolean()) return false;
  const Json* origin = member(value, "origin");
  if (origin && !one_of(*origin, {"explicit", "automatic"})) return false;
  const Json* read_mode = member(value, "readMode");
  if (read_mode && !one_of(*read_mode, {"task-source", "owner-content", "visible-buffer"}))
    return false;
  const Json& kind = value["kind"];
  // A task-source publication carries no content of its own: text must be empty and complete must
  // be true. From the reader it also needs a parentRef, which is otherwise allowed to be null.
  if (read_mode && text_equals(read_mode, "task-source")) {
    const Json* file_type = member(value, "fileType");
    if (!one_of(surface, {"knowledge", "reader"}) || !text_equals(&kind, "document") ||
        !file_type || !one_of(*file_type, {"docx", "md"}) || !empty_text(text) ||
        value["complete"] != true)
      return false;
    if (text_equals(&surface, "reader") && !reference_text(parent)) return false;
  }
  const Json* selection = member(value, "selection");
  // The selection member is present exactly when the kind is "selection". text_equals fails on a
  // null pointer, so origin and readMode, optional above, become mandatory here. The null test on
  // `selection` must stay ahead of the dereferences.
  if (text_equals(&kind, "selection")) {
    if (!text_equals(origin, "explicit") || !text_equals(read_mode, "visible-buffer") ||
        empty_text(text) || !selection || !object_keys(*selection, {"rangeRef", "sourceVersion"}) ||
        !reference_text((*selection)["rangeRef"]) || !reference_text((*selection)["sourceVersion"]))
      return false;
  } else if (selection) {
    return false;
  }
  // What remains is which surface may publish which kind. Tables, vaults and folders must have
  // empty text, a record may carry some, and an unknown kind falls through to false.
  if (one_of(kind, {"document", "selection"}))
    return one_of(surface, {"note", "feed", "reader", "knowledge"});
  if (text_equals(&kind, "table")) return text_equals(&surface, "worktable") && empty_text(text);
  if (text_equals(&kind, "record")) return text_equals(&surface, "worktable");
  if (text_equals(&kind, "vault")) return text_equals(&surface, "knowledge") && empty_text(text);
  if (text_equals(&kind, "folder")) {
    return text_equals(&surface, "knowledge") && empty_text(text) &&
           text_equals(origin, "explicit");
  }
  return false;
}

bool agent_preview_publication(const Json& value) {
  // value() further down throws on anything but an object, so this test must precede it. There is
  // no object_keys call here, which is why members are fetched with member() and other keys are
  // ignored.
  if (!value.is_object()) return false;
  const Json* root = member(value, "rootRef");
  const Json* object = member(value, "objectRef");
  const Json* parent = member(value, "parentRef");
  if (!text_equals(member(value, "surface"), "reader") ||
      !(text_equals(member(value, "kind"), "selection") ||
        text_equals(member(value, "kind"), "document")) ||
      !text_equals(member(value, "readMode"), "visible-buffer") ||
      value.value("complete", Json()) != true)
    return false;
  const auto* root_text = root ? text_of(*root) : nullptr;
  const auto* object_text = object ? text_of(*object) : nullptr;
  // "agent-preview:" is 14 bytes long, so a size above 14 demands at least one byte after the
  // prefix.
  return root_text && root_text->size() > 14 && root_text->starts_with("agent-preview:") &&
         object_text &&
         (object_text->starts_with("artifact:") || object_text->starts_with("source:")) && parent &&
         short_text(*parent);
}

}  // namespace ostrel::desktop::agent::protocol
