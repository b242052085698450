// OpenVaults as the vault documents port: each call is the knowledge area's
// own function on this owner, so the other areas see the same answers.
#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/knowledge/reader_file.hpp"
#include "apps/desktop/knowledge/tabra_sources.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

TabraResult<std::string> OpenVaults::context_tabra_version(const std::string& recent_id,
                                                           const std::string& stable_id) {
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

core::Status<VaultFailure> OpenVaults::run_on_store(
    std::string_view recent_id, const std::function<void(kb::DocumentStore&)>& work) {
  auto ran = with_store(recent_id, [&](kb::DocumentStore& store) {
    work(store);
    return std::monostate{};
  });
  if (!ran) return core::fail(std::move(ran).error());
  return {};
}

}  // namespace ostrel::desktop::knowledge
