/*
 * Maps a file path to the registered vault that holds it, and turns such a location into a display
 * path or a rename. The search walks the vault list, compares paths by component and has the
 * vault's path guard confirm each hit. The resulting location holds only an id and a relative
 * path, so the display path looks the vault up again and repeats the guard check, while the rename
 * hands the location to the vaults. Failures of the vault layer are turned into the reader's
 * codes.
 */
#include "apps/desktop/reader/reader_vault_files.hpp"

#include <algorithm>

#include "apps/desktop/ports/vault_documents.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScopeDenied = "reader_scope_denied";

// The components of path after those of root, when root is a prefix of it.
std::optional<std::vector<std::string>> rest_after(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  // Whole components are compared, so "/a/vault" is not taken for a prefix of "/a/vault2/x.md", as
  // it would be in a text comparison.
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest.push_back(p->string());
  // The root itself is not a file inside the vault.
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Counts the root directory as a component too: "/v" has depth 2 and "/v/sub" has 3.
std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

core::Result<std::optional<ReaderVaultLocation>> reader_file_location(VaultDocuments& vaults,
                                                                      const fs::path& path) {
  auto listed = vaults.list_recent();
  if (!listed) return core::fail(std::string("storage_unavailable"));
  std::optional<ReaderVaultLocation> best;
  std::size_t best_depth = 0;
  for (const auto& entry : *listed) {
    auto root = vaults.vault_root(entry.recent_id);
    if (!root) continue;
    std::error_code error;
    // The root is resolved but the given path is not, so callers must pass a canonical path; one
    // that leads through a link is either not found or refused below.
    const fs::path canonical_root = fs::canonical(*root, error);
    if (error) continue;
    auto rest = rest_after(canonical_root, path);
    if (!rest) continue;
    std::string rel;
    for (const auto& segment : *rest) {
      if (!rel.empty()) rel += '/';
      rel += segment;
    }
    // A refusal from here on ends the whole search. Another vault that might also contain the path
    // is not tried.
    if (!core::is_valid_utf8(rel)) return core::fail(std::string(kScopeDenied));
    // A backslash is an ordinary character in a Linux file name. A name that has one turns into a
    // different path here and cannot pass the comparison with the real path below.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // The vault's own guard decides what lies inside it: no app-private or
    // reserved name, no way out through a link.
    auto resolved = kb::resolve_rel_target(canonical_root.string(), rel);
    if (!resolved) return core::fail(std::string(kScopeDenied));
    const fs::path real = fs::canonical(*resolved, error);
    if (error || real != path) return core::fail(std::string(kScopeDenied));
    const std::size_t d = depth(canonical_root);
    // For a file in "/v/sub" with both "/v" and "/v/sub" registered, depth 3 beats 2, whatever the
    // order of the list. At equal depth the first one listed stays.
    if (!best || d > best_depth) {
      best = ReaderVaultLocation{entry.recent_id, std::move(rel)};
      best_depth = d;
    }
  }
  return best;
}

core::Result<std::string> reader_relative_path(VaultDocuments& vaults,
                                               const ReaderVaultLocation& location) {
  auto listed = vaults.list_recent();
  if (!listed) return core::fail(std::string(kScopeDenied));
  for (const auto& entry : *listed) {
    if (entry.recent_id != location.recent_id) continue;
    auto root = vaults.vault_root(entry.recent_id);
    if (!root) break;
    // Only the guard's verdict matters here. The answer is built from the display name, so the
    // vault's place on disk does not show in it.
    if (!kb::resolve_rel_target(root->string(), location.rel_path)) break;
    return entry.display_name + "/" + location.rel_path;
  }
  return core::fail(std::string(kScopeDenied));
}

core::Status<> reader_rename_file(VaultDocuments& vaults, const ReaderVaultLocation& location,
                                  std::string_view new_name,
                                  const kb::FileIdentitySnapshot& snapshot) {
  auto renamed = vaults.rename_listed(location.recent_id, location.rel_path, new_name, snapshot);
  if (!renamed) {
    // The two kinds of failure are kept apart: a refusal by the host concerns the storage as a
    // whole, anything else this one file.
    if (renamed.error().host_refusal()) return core::fail(std::string("storage_unavailable"));
    return core::fail(std::string("reader_file_unavailable"));
  }
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a new outcome is added.
  switch (*renamed) {
    case ListedRename::Renamed: break;
    case ListedRename::FolderUnreadable: return core::fail(std::string("reader_file_unavailable"));
    case ListedRename::IdentityMissing: return core::fail(std::string("reader_identity_missing"));
    case ListedRename::NameTaken: return core::fail(std::string("reader_name_conflict"));
    case ListedRename::Changed: return core::fail(std::string("reader_file_changed"));
  }
  return {};
}

}  // namespace ostrel::desktop
