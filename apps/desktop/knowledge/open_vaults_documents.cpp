// OpenVaults as the vault documents port: each call is the knowledge area's
// own function on this owner, so the other areas see the same answers.
#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/knowledge/reader_file.hpp"
#include "apps/desktop/knowledge/tabra_sources.hpp"
#include "apps/desktop/knowledge/vault_context.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::knowledge {

// Lets callers that know only the document interface work on vaults through this owner. The
// forwarding members hand their arguments and the owner itself to free functions and return the
// answer unchanged. The last three members do their own work through `with_store`, so each runs
// its store calls under one store hold, and no other holder can step in between them. None of the
// members keeps state here; what lasts between calls belongs to the owner or the store.
TabraResult<std::string> OpenVaults::context_tabra_version(const std::string& recent_id,
                                                           const std::string& stable_id) {
  // The `knowledge::` qualifier is needed: inside the class, the bare name finds this member
  // first, which takes no owner argument, and the call would not compile.
  return knowledge::context_tabra_version(*this, recent_id, stable_id);
}

TabraResult<std::string> OpenVaults::tabra_document(const std::string& recent_id,
                                                    const std::string& stable_id,
                                                    const std::string& revision,
                                                    const std::string& digest) {
  return knowledge::tabra_document(*this, recent_id, stable_id, revision, digest);
}

TabraResult<std::optional<kb::versions::RevisionDraftReceipt>> OpenVaults::tabra_revision_draft(
    const std::string& recent_id, const std::string& stable_id) {
  return knowledge::tabra_revision_draft(*this, recent_id, stable_id);
}

TabraResult<std::monostate> OpenVaults::persist_tabra_revision_bytes(
    const std::string& recent_id, const std::string& stable_id, const std::string& digest,
    std::span<const std::uint8_t> bytes, const std::optional<std::string>& expected_token,
    const std::optional<kb::versions::RevisionDraft>& draft) {
  // `bytes` is a view and is passed on uncopied, so the caller's buffer must stay alive and
  // unchanged until this returns.
  return knowledge::persist_tabra_revision_bytes(*this, recent_id, stable_id, digest, bytes,
                                                 expected_token, draft);
}

TabraResult<std::monostate> OpenVaults::reconcile_tabra_revision_draft(
    const std::string& recent_id, const std::string& stable_id, const std::string& digest,
    const std::optional<std::string>& expected_token, const kb::versions::RevisionDraft& draft) {
  return knowledge::reconcile_tabra_revision_draft(*this, recent_id, stable_id, digest,
                                                   expected_token, draft);
}

TabraResult<std::string> OpenVaults::initialize_derived_markdown_revision(
    const std::string& recent_id, const std::filesystem::path& path,
    const kb::versions::RevisionDraft& draft) {
  return knowledge::initialize_derived_markdown_revision(*this, recent_id, path, draft);
}

VaultResult<CraftLibraryBundle> OpenVaults::save_craft_bundle(
    std::string_view folder, std::span<const kb::capture::CraftFile> files) {
  return knowledge::save_craft_bundle(*this, folder, files);
}

core::Result<std::string> OpenVaults::annotation_identity(std::string_view recent_id,
                                                          std::string_view stable_id,
                                                          std::string_view expected_revision) {
  return knowledge::annotation_identity(*this, recent_id, stable_id, expected_revision);
}

core::Status<std::string> OpenVaults::context_identity(const std::string& recent_id,
                                                       const std::string& id,
                                                       const std::string& kind) {
  return vault_context::identity(*this, recent_id, id, kind);
}

core::Result<core::Json> OpenVaults::context_document(const std::string& recent_id,
                                                      const std::string& stable_id) {
  return vault_context::document(*this, recent_id, stable_id);
}

core::Result<std::string> OpenVaults::context_file_name(const std::string& recent_id,
                                                        const std::string& id) {
  return vault_context::file_name(*this, recent_id, id);
}

core::Result<std::string> OpenVaults::context_revision(const std::string& recent_id,
                                                       const std::string& stable_id) {
  return vault_context::revision(*this, recent_id, stable_id);
}

core::Result<core::Json> OpenVaults::context_scope(const std::string& recent_id,
                                                   const std::string& operation,
                                                   const core::Json& request,
                                                   const std::optional<std::string>& folder) {
  return vault_context::scope(*this, recent_id, operation, request, folder);
}

// Turns a relative path into the stable id of the document there, but only when its present
// content hashes to `digest`. The caller gets the id, not the bytes.
TabraResult<std::string> OpenVaults::output_document(const std::string& recent_id,
                                                     const std::string& rel_path,
                                                     const std::string& digest) {
  // The bound of one read of a task's output.
  constexpr std::uint64_t kOutputReadBudget = 6'291'456;
  // One text for a vault that can't be opened, an unknown path and a failed read, so callers can't
  // tell these apart; only a digest mismatch is reported differently.
  const auto unavailable = [] { return core::fail(std::string("source_unavailable")); };
  // The lambda's own result comes back wrapped in the vault's result: the outer layer fails when
  // the store can't be opened or held, the inner one carries the answer of the work. The return
  // type is spelled out because the branches return different types.
  auto observed = with_store(recent_id, [&](kb::DocumentStore& store) -> TabraResult<std::string> {
    const std::vector<std::string> paths{rel_path};
    auto refs = store.observe_paths(paths);
    // One path was asked for, so the first entry is its answer; an empty list must be caught
    // before `front()`.
    if (!refs || refs->empty()) return unavailable();
    const std::string stable_id = refs->front().stable_id;
    // The budget is 6 × 1,048,576 bytes, that is 6 MiB.
    auto bytes = store.read_bytes_bounded(stable_id, kOutputReadBudget);
    if (!bytes) return unavailable();
    if (core::content_hash(bytes->bytes) != digest)
      return core::fail(std::string("reader_file_changed"));
    return stable_id;
  });
  // Checked before the inner result is taken out, since on an outer failure there is none.
  if (!observed) return unavailable();
  return std::move(*observed);
}

// When the store can't be opened or held, the failure is returned and `after_link` is not called.
// Whatever `after_link` does during the store's call runs under the store hold, so it must not
// wait for another thread that calls into this store.
VaultResult<bool> OpenVaults::link_placed(std::string_view recent_id, std::string_view rel_path,
                                          std::string_view temporary,
                                          const std::function<void()>& after_link) {
  return with_store(recent_id, [&](kb::DocumentStore& store) {
    return store.link_placed(rel_path, temporary, after_link);
  });
}

// Expected refusals are answered as `ListedRename` values; the result itself fails only when the
// vault's store can't be opened or held.
VaultResult<ListedRename> OpenVaults::rename_listed(std::string_view recent_id,
                                                    std::string_view rel_path,
                                                    std::string_view new_name,
                                                    const kb::FileIdentitySnapshot& snapshot) {
  // "notes/a.md" gives the parent "notes"; "a.md" has no slash and gives none. The parent is a
  // view into `rel_path`, which is enough as the work ends before this returns.
  const auto slash = rel_path.rfind('/');
  const std::optional<std::string_view> parent =
      slash == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string_view>(rel_path.substr(0, slash));
  return with_store(recent_id, [&](kb::DocumentStore& store) {
    auto nodes = store.list(parent);
    if (!nodes) return ListedRename::FolderUnreadable;
    // Points into `nodes`, so the list must stay untouched until the rename below has read the id.
    const kb::VaultTreeNode* found = nullptr;
    // A folder at the same path is passed over and so ends as `IdentityMissing`, like a path that
    // is not listed.
    for (const auto& node : *nodes)
      if (!node.directory && node.rel_path == rel_path) found = &node;
    if (!found || !found->object_ref) return ListedRename::IdentityMissing;
    // The rename goes by the stable id just listed, under the same hold as the listing, with the
    // caller's snapshot handed on for the store's check.
    auto receipt = store.rename_document_checked(found->object_ref->stable_id, new_name, snapshot);
    if (receipt) return ListedRename::Renamed;
    // Only a taken name has its own answer; every other store error is reported as `Changed`, so a
    // new error code falls there too unless it is mapped here.
    if (receipt.error().code() == kb::StoreErrorCode::TargetExists) return ListedRename::NameTaken;
    return ListedRename::Changed;
  });
}

}  // namespace ostrel::desktop::knowledge
