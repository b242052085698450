/*
 * Turns the store's records into JSON by two routes. The to_json methods build an ordered value
 * tree, so the order of assignment is the order of the keys. Byte reads and folder listings are
 * instead streamed straight into a string, which avoids a tree that grows with the data. For
 * listings, to_json_text walks the nodes and append_json_text writes one element at a time,
 * stopping at the first text that fails the UTF-8 check. Both listing routes must give the same
 * text, so a change to a node's keys has to be made in both.
 */
#include "contexts/knowledge-base/store/store_records.hpp"

#include "platform/core/json_sink.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {

using core::OrderedJson;

namespace {
// An absent value becomes an explicit null, so the key stays in the object and readers see the
// same set of keys for each record.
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
  // A byte takes at most three digits and a comma, as in "255,", hence four characters each; 1000
  // bytes reserve 4256. The 256 covers the other fields, and longer ones only cost a regrowth.
  out.reserve(bytes.size() * 4 + 256);
  core::JsonTextSink sink(out);
  sink.raw("{");
  // The flag marks the first member; the later calls omit it, and no comma is written by hand
  // here.
  core::json_key(sink, "objectRef", true);
  sink.raw(object_ref.to_json_text());
  core::json_key(sink, "relPath");
  // A path that is not valid UTF-8 is written as an empty string, so the key still has a value.
  sink.string(core::is_valid_utf8(rel_path) ? std::string_view(rel_path) : std::string_view());
  core::json_key(sink, "bytes");
  sink.byte_array(bytes);
  core::json_key(sink, "byteSize");
  sink.uint(byte_size);
  core::json_key(sink, "modifiedMs");
  sink.uint(modified_ms);
  core::json_key(sink, "revisionHint");
  if (core::is_valid_utf8(revision_hint)) sink.string(revision_hint);
  sink.raw("}");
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

// The key order is mirrored by hand in the literals of append_json_text; `status` and `mode` are
// deliberately not written.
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

// Starting from an explicit array makes an empty listing come out as [] and not as null.
OrderedJson to_json(const std::vector<VaultTreeNode>& nodes) {
  OrderedJson out = OrderedJson::array();
  for (const auto& node : nodes) out.push_back(node.to_json());
  return out;
}

namespace {

void optional_uint(core::JsonCheckedTextSink& sink, const std::optional<std::uint64_t>& value) {
  if (value) sink.uint(*value);
  else sink.null();
}
void optional_text(core::JsonCheckedTextSink& sink, const std::optional<std::string_view>& value) {
  if (value) sink.string(*value);
  else sink.null();
}
// The view borrows the string inside `value`, so that optional must outlive it; passing a
// temporary would leave the view dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

}  // namespace

// Keys in the order of `VaultTreeNode::to_json` and
// `VaultDocumentObjectRefV1::to_json`.
bool append_json_text(std::string& out, const VaultTreeNode& node, std::string_view rel_path,
                      std::string_view name, std::optional<std::string_view> revision_hint,
                      std::optional<ListedObjectRef> object_ref) {
  // The keys are written as the fixed text between the values: a listing
  // writes them for every entry, and none needs escaping.
  core::JsonCheckedTextSink sink(out);
  // Each later literal opens with the comma that ends the previous value and closes with the colon
  // for the next, so reordering fields means moving literal and value together.
  sink.raw(R"({"createdMs":)");
  optional_uint(sink, node.created_ms);
  sink.raw(R"(,"relPath":)");
  sink.string(rel_path);
  sink.raw(R"(,"name":)");
  sink.string(name);
  // The boolean is folded into the literal together with the next key, so both branches must name
  // the same following key.
  sink.raw(node.directory ? R"(,"directory":true,"byteSize":)"
                          : R"(,"directory":false,"byteSize":)");
  optional_uint(sink, node.byte_size);
  sink.raw(R"(,"modifiedMs":)");
  optional_uint(sink, node.modified_ms);
  sink.raw(R"(,"revisionHint":)");
  optional_text(sink, revision_hint);
  sink.raw(node.symlink ? R"(,"symlink":true,"objectRef":)" : R"(,"symlink":false,"objectRef":)");
  // Without a reference only the node's own brace is closed; the branch below closes two, the
  // reference and then the node.
  if (!object_ref) {
    sink.raw("null}");
    return sink.ok();
  }
  // These constants repeat what the object reference's own to_json writes; if its schema version
  // or type changes, this literal must follow.
  sink.raw(R"({"schemaVersion":1,"namespace":"ostrel.knowledge","objectType":"vault-document",)"
           R"("ownerContext":"knowledge","stableId":)");
  sink.string(object_ref->stable_id);
  sink.raw(R"(,"revisionHint":)");
  optional_text(sink, object_ref->revision_hint);
  sink.raw("}}");
  return sink.ok();
}

std::optional<std::string> to_json_text(const std::vector<VaultTreeNode>& nodes) {
  return to_json_text(nodes, std::string());
}

// Takes over the buffer's storage and drops its content; the reserve only allocates when the
// capacity is too small. For 100 nodes it asks for 2 + 100 * 480 = 48002 bytes. On failure the
// buffer is destroyed with the partial text, so the caller does not get its storage back.
std::optional<std::string> to_json_text(const std::vector<VaultTreeNode>& nodes,
                                        std::string buffer) {
  std::string out = std::move(buffer);
  out.clear();
  // About 330 bytes per entry of a note with a short ASCII name, 460 for
  // names in Chinese; one growth at most for long names.
  out.reserve(2 + nodes.size() * 480);
  out += '[';
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The comma goes before each element but the first, so no nodes give "[]" and two give
    // "[a,b]".
    if (i) out += ',';
    const auto& node = nodes[i];
    std::optional<ListedObjectRef> ref;
    // The reference only borrows views into `node`, which stays alive for the whole loop.
    if (node.object_ref)
      ref = ListedObjectRef{node.object_ref->stable_id, view_of(node.object_ref->revision_hint)};
    if (!append_json_text(out, node, node.rel_path, node.name, view_of(node.revision_hint), ref))
      return std::nullopt;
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
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator is left unhandled.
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
