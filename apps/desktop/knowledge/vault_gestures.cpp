/*
 * Turns a vault reference and an optional relative path into an absolute path or into the text to
 * copy. gesture_target resolves the path under the vault root, and copy_path_text builds on it and
 * on display_label, which searches the recent vaults.
 */
#include "apps/desktop/knowledge/vault_gestures.hpp"

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::knowledge {

VaultResult<std::string> gesture_target(OpenVaults& vaults, std::string_view recent_id,
                                        const std::optional<std::string>& rel_path) {
  auto root = vaults.vault_root(recent_id);
  if (!root) return core::fail(std::move(root).error());
  if (!rel_path) return root->string();
  return lift(kb::resolve_rel_target(root->string(), *rel_path));
}

VaultResult<std::string> copy_path_text(OpenVaults& vaults, std::string_view recent_id,
                                        std::string_view rel_path, bool absolute) {
  // The target is resolved even when the relative text is wanted, so a path the policy rejects
  // fails in both modes.
  auto target = gesture_target(vaults, recent_id, std::string(rel_path));
  if (!target) return core::fail(std::move(target).error());
  if (absolute) return core::utf8_lossy(*target);
  auto label = display_label(vaults, recent_id);
  if (!label) return core::fail(std::move(label).error());
  // Uses the path as the caller gave it, not the resolved one: label "Work" and path "a/b.md" give
  // "Work/a/b.md".
  return *label + "/" + std::string(rel_path);
}

VaultResult<std::string> display_label(OpenVaults& vaults, std::string_view recent_id) {
  auto listed = vaults.list_recent();
  if (!listed) return core::fail(std::move(listed).error());
  for (const auto& entry : *listed) {
    if (entry.recent_id == recent_id) return entry.display_name;
  }
  return core::fail(VaultFailure{kb::StoreErrorCode::VaultNotFound, std::string(kNoHomeVault),
                                 std::nullopt, std::nullopt});
}

}  // namespace ostrel::desktop::knowledge
