#pragma once
// References from a canvas to other files of its vault: issued for a listed
// file and resolved through the identity registry, so a reference survives
// renames and moves and always answers the document's current path, title
// and URI. Nothing is written beyond what listing and reading do.
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::canvas_references {

inline constexpr std::size_t kMaxReferenceIdBytes = 256;
inline constexpr std::uint64_t kResolveBudget = 64ull * 1024 * 1024;

struct CanvasFileReference {
  std::string id;
  std::string kind;
  std::string title;
  std::optional<std::string> uri;
  std::string source;

  core::OrderedJson to_json() const;
  // id, kind, title and source required strings; uri absent, null or a
  // string; other keys ignored.
  static core::Result<CanvasFileReference> from_json(const core::Json& value);
};

struct CanvasReferenceReceipt {
  CanvasFileReference reference;
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  core::OrderedJson to_json() const;
};

StoreResult<CanvasReferenceReceipt> resolve_canvas_reference(DocumentStore& store,
                                                             const CanvasFileReference& reference);
StoreResult<CanvasReferenceReceipt> issue_canvas_reference(DocumentStore& store,
                                                           std::string_view rel_path);

}  // namespace ostrel::kb::canvas_references
