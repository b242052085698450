/*
 * Turns a file of the vault into a reference a canvas can keep, and turns such a reference back
 * into the file's present state. Both ways end in resolve_canvas_reference, which asks the
 * identity registry about the id, reads the document within a byte budget and builds the receipt
 * from what the read reports. Issuing first refuses protected and canvas paths, then lists the
 * file's folder to find its stable id and resolves a provisional reference made from it.
 */
#include "contexts/knowledge-base/attachments/canvas_references.hpp"

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::kb::canvas_references {
namespace {

using Code = StoreErrorCode;

std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with_canvas(std::string_view path) {
  constexpr std::string_view kSuffix = ".canvas";
  if (path.size() < kSuffix.size()) return false;
  // Just the seven characters of the tail are copied and lowered, so "Board.CANVAS" counts as a
  // canvas as well.
  std::string tail(path.substr(path.size() - kSuffix.size()));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == kSuffix;
}

}  // namespace

core::OrderedJson CanvasFileReference::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = id;
  out["kind"] = kind;
  out["title"] = title;
  // A missing URI is written as null and not left out; from_json accepts both forms.
  out["uri"] = uri ? core::OrderedJson(*uri) : core::OrderedJson(nullptr);
  out["source"] = source;
  return out;
}

core::Result<CanvasFileReference> CanvasFileReference::from_json(const core::Json& value) {
  CanvasFileReference out;
  core::RecordReader r(value, {.expecting = "struct CanvasFileReference",
                               .unknown_fields = core::UnknownFields::ignore});
  r.required("id", out.id)
      .required("kind", out.kind)
      .required("title", out.title)
      .optional("uri", out.uri)
      .required("source", out.source);
  OSTREL_TRY_VOID(r.finish());
  return out;
}

core::OrderedJson CanvasReferenceReceipt::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["reference"] = reference.to_json();
  out["objectRef"] = object_ref.to_json();
  out["relPath"] = rel_path;
  return out;
}

StoreResult<CanvasReferenceReceipt> resolve_canvas_reference(DocumentStore& store,
                                                             const CanvasFileReference& reference) {
  const bool kind_ok =
      reference.kind == "canvas" || reference.kind == "file" || reference.kind == "note";
  // The reference may come from stored canvas data, so its shape and id length are checked before
  // the registry is asked.
  if (reference.source != "vault" || !kind_ok || reference.id.empty() ||
      reference.id.size() > kMaxReferenceIdBytes) {
    return core::fail(StoreError::make(Code::Protected, "the reference is not a Vault document"));
  }
  std::string resolved;
  const StoreStatus edited =
      store.edit_identity([&](identity::IdentityRegistry& registry) -> StoreStatus {
        resolved = OSTREL_TRY(registry.reference_identity(reference.id));
        return {};
      });
  OSTREL_TRY_VOID(edited);
  // The read supplies the current path and object reference and fails for a document that can't be
  // read. Its budget is 64 MiB.
  auto read = OSTREL_TRY(store.read_bytes_bounded(resolved, kResolveBudget));
  CanvasReferenceReceipt receipt;
  // Id and kind are echoed from the request, while title, URI and source are set anew, so a stale
  // title from the caller never reaches the receipt.
  receipt.reference.id = reference.id;
  receipt.reference.kind = reference.kind;
  receipt.reference.title = std::string(last_segment(read.rel_path));
  receipt.reference.uri = "vault://" + read.rel_path;
  receipt.reference.source = "vault";
  receipt.object_ref = std::move(read.object_ref);
  // Moved last, because the title and the URI above are built from the same string.
  receipt.rel_path = std::move(read.rel_path);
  return receipt;
}

StoreResult<CanvasReferenceReceipt> issue_canvas_reference(DocumentStore& store,
                                                           std::string_view rel_path) {
  if (is_identity_reserved(rel_path))
    return core::fail(rejected(Code::Protected, "identity-reserved-path", rel_path));
  if (is_app_private(rel_path)) {
    return core::fail(rejected(
        Code::Protected,
        "app-private data (.ostrel) is not writable in-app; remove it from the file manager",
        rel_path));
  }
  if (ends_with_canvas(rel_path)) {
    return core::fail(
        StoreError::make(Code::Protected, "canvas files cannot be attached to a canvas"));
  }
  const auto slash = rel_path.rfind('/');
  std::optional<std::string_view> folder;
  // For "notes/a.md" the folder is "notes". A name without a slash, or with its only slash in
  // front, leaves it unset, and the list call then gets no folder.
  if (slash != std::string_view::npos && slash != 0) folder = rel_path.substr(0, slash);
  const auto rows = OSTREL_TRY(store.list(folder));
  for (const auto& row : rows) {
    if (row.rel_path != rel_path || row.directory) continue;
    // Without an object reference there is no stable id to refer to, so the search stops and the
    // file is reported as missing.
    if (!row.object_ref) break;
    // The empty title and missing URI are placeholders that resolving fills in; the kind "file"
    // carries through to the receipt.
    CanvasFileReference provisional{row.object_ref->stable_id, "file", "", std::nullopt, "vault"};
    return resolve_canvas_reference(store, provisional);
  }
  return core::fail(StoreError::make(Code::NotFound, "the referenced document is missing"));
}

}  // namespace ostrel::kb::canvas_references
