#include "contexts/knowledge-base/store/store_records.hpp"

#include <charconv>

namespace ostrel::kb {

using core::OrderedJson;

namespace {
OrderedJson optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
OrderedJson optional_text(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
}  // namespace

OrderedJson VaultDocumentContent::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["objectRef"] = object_ref.to_json();
  out["relPath"] = rel_path;
  out["text"] = text;
  out["byteSize"] = byte_size;
  out["modifiedMs"] = modified_ms;
  out["revisionHint"] = revision_hint;
  out["hash"] = hash;
  return out;
}

std::string VaultBinaryContent::to_json_text() const {
  std::string out;
  out.reserve(bytes.size() * 4 + 256);
  out += "{\"objectRef\":";
  out += object_ref.to_json_text();
  out += ",\"relPath\":";
  if (!core::append_json_string(out, rel_path)) out += "\"\"";
  out += ",\"bytes\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += "],\"byteSize\":" + std::to_string(byte_size);
  out += ",\"modifiedMs\":" + std::to_string(modified_ms);
  out += ",\"revisionHint\":";
  core::append_json_string(out, revision_hint);
  out += '}';
  return out;
}

OrderedJson CreateReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = "created";
  if (properties_notice) out["propertiesNotice"] = *properties_notice;
  out["objectRef"] = object_ref.to_json();
  out["relPath"] = rel_path;
  out["hash"] = hash;
  out["sourceRevision"] = optional_text(source_revision);
  return out;
}

OrderedJson CreateFolderReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = "created";
  out["relPath"] = rel_path;
  return out;
}

OrderedJson VaultTreeNode::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["createdMs"] = optional_u64(created_ms);
  out["relPath"] = rel_path;
  out["name"] = name;
  out["directory"] = directory;
  out["byteSize"] = optional_u64(byte_size);
  out["modifiedMs"] = optional_u64(modified_ms);
  out["revisionHint"] = optional_text(revision_hint);
  out["symlink"] = symlink;
  out["objectRef"] = object_ref ? object_ref->to_json() : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const std::vector<VaultTreeNode>& nodes) {
  OrderedJson out = OrderedJson::array();
  for (const auto& node : nodes) out.push_back(node.to_json());
  return out;
}

namespace {

// Written in place: three numbers per listed entry.
void append_u64(std::string& out, std::uint64_t value) {
  constexpr std::size_t kDigits = 20;  // the most a 64-bit value takes
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + kDigits, [&](char* buffer, std::size_t) {
    return static_cast<std::size_t>(std::to_chars(buffer + at, buffer + at + kDigits, value).ptr -
                                    buffer);
  });
}
void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) append_u64(out, *value);
  else out += "null";
}
bool append_optional_text(std::string& out, const std::optional<std::string_view>& value) {
  if (!value) {
    out += "null";
    return true;
  }
  return core::append_json_string(out, *value);
}
std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

}  // namespace

// Keys in the order of `VaultTreeNode::to_json` and
// `VaultDocumentObjectRefV1::to_json`.
bool append_json_text(std::string& out, const VaultTreeNode& node,
                      std::optional<std::string_view> revision_hint,
                      std::optional<ListedObjectRef> object_ref) {
  out += "{\"createdMs\":";
  append_optional_u64(out, node.created_ms);
  out += ",\"relPath\":";
  if (!core::append_json_string(out, node.rel_path)) return false;
  out += ",\"name\":";
  if (!core::append_json_string(out, node.name)) return false;
  out += node.directory ? ",\"directory\":true" : ",\"directory\":false";
  out += ",\"byteSize\":";
  append_optional_u64(out, node.byte_size);
  out += ",\"modifiedMs\":";
  append_optional_u64(out, node.modified_ms);
  out += ",\"revisionHint\":";
  if (!append_optional_text(out, revision_hint)) return false;
  out += node.symlink ? ",\"symlink\":true" : ",\"symlink\":false";
  out += ",\"objectRef\":";
  if (!object_ref) {
    out += "null}";
    return true;
  }
  out += R"({"schemaVersion":1,"namespace":"ostrel.knowledge","objectType":"vault-document",)"
         R"("ownerContext":"knowledge","stableId":)";
  if (!core::append_json_string(out, object_ref->stable_id)) return false;
  out += ",\"revisionHint\":";
  if (!append_optional_text(out, object_ref->revision_hint)) return false;
  out += "}}";
  return true;
}

std::optional<std::string> to_json_text(const std::vector<VaultTreeNode>& nodes) {
  return to_json_text(nodes, std::string());
}

std::optional<std::string> to_json_text(const std::vector<VaultTreeNode>& nodes,
                                        std::string buffer) {
  std::string out = std::move(buffer);
  out.clear();
  // About 330 bytes per entry of a note with a short ASCII name, 460 for
  // names in Chinese; one growth at most for long names.
  out.reserve(2 + nodes.size() * 480);
  out += '[';
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    const auto& node = nodes[i];
    std::optional<ListedObjectRef> ref;
    if (node.object_ref)
      ref = ListedObjectRef{node.object_ref->stable_id, view_of(node.object_ref->revision_hint)};
    if (!append_json_text(out, node, view_of(node.revision_hint), ref)) return std::nullopt;
  }
  out += ']';
  return out;
}

std::string_view children_text(MoveFolderChildren children) {
  switch (children) {
    case MoveFolderChildren::Present: return "present";
    case MoveFolderChildren::Empty: return "empty";
    case MoveFolderChildren::Error: return "error";
  }
  return "error";
}

OrderedJson VaultMoveFolder::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["relPath"] = rel_path;
  out["name"] = name;
  out["createdMs"] = optional_u64(created_ms);
  out["modifiedMs"] = optional_u64(modified_ms);
  out["children"] = std::string(children_text(children));
  out["error"] = optional_text(error);
  return out;
}

OrderedJson to_json(const std::vector<VaultMoveFolder>& folders) {
  OrderedJson out = OrderedJson::array();
  for (const auto& folder : folders) out.push_back(folder.to_json());
  return out;
}

}  // namespace ostrel::kb
