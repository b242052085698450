/*
 * Gives out an annotation key only after comparing the caller's expected version with the
 * document's current one. The vault root is resolved first because the key is built from the root
 * and the stable id, not from the recent id.
 */
#include "apps/desktop/knowledge/reader_file.hpp"

#include "apps/desktop/knowledge/move_commands.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";

std::unexpected<std::string> code(std::string_view text) { return core::fail(std::string(text)); }

}  // namespace

core::Result<std::string> annotation_identity(OpenVaults& vaults, std::string_view recent_id,
                                              std::string_view stable_id,
                                              std::string_view expected_revision) {
  auto root = vaults.vault_root(recent_id);
  if (!root) return code("source_unavailable");
  // The prefix chooses the comparison: "sha256:..." reads the document for its hash, while
  // anything else asks only for the revision token.
  const bool by_hash = expected_revision.starts_with(kHashPrefix);
  auto current = vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> std::string {
    if (by_hash) {
      auto content = store.read(stable_id);
      // A failed read becomes an empty string, which the check below turns into the same code as a
      // store that could not be reached.
      return content ? content->hash : std::string();
    }
    auto revision = store.document_revision(stable_id);
    return revision ? *revision : std::string();
  });
  if (!current || current->empty()) return code("annotation_scope_denied");
  if (*current != expected_revision) return code("annotation_source_changed");
  return annotation_key(root->string(), stable_id);
}

}  // namespace ostrel::desktop::knowledge
