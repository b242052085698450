#include "apps/desktop/knowledge/reader_file.hpp"

#include <algorithm>

#include "apps/desktop/knowledge/move_commands.hpp"
#include "contexts/knowledge-base/registry/records.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::knowledge {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";

std::unexpected<std::string> code(std::string_view text) { return core::fail(std::string(text)); }

namespace fs = std::filesystem;

// The path's components after `root`'s, or none when it is not below it.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

core::Result<std::optional<ReaderVaultLocation>> reader_file_location(OpenVaults& vaults,
                                                                      const fs::path& path) {
  auto listed = vaults.list_recent();
  if (!listed) return code("storage_unavailable");
  std::optional<std::pair<std::size_t, ReaderVaultLocation>> best;
  for (const auto& entry : *listed) {
    auto root = vaults.vault_root(entry.recent_id);
    if (!root) continue;
    auto rest = below(path, *root);
    if (!rest || rest->empty()) continue;
    std::string rel = rest->generic_string();
    if (!core::is_valid_utf8(rel)) return code("reader_scope_denied");
    std::replace(rel.begin(), rel.end(), '\\', '/');
    auto again = vaults.vault_root(entry.recent_id);
    if (!again) return code("reader_scope_denied");
    auto resolved = kb::resolve_rel_target(again->string(), rel);
    if (!resolved || !same_components(fs::path(*resolved), path))
      return code("reader_scope_denied");
    const auto rank = static_cast<std::size_t>(std::distance(root->begin(), root->end()));
    // Equal ranks: the later vault of the list wins.
    if (!best || rank >= best->first) best.emplace(rank, ReaderVaultLocation{entry.recent_id, rel});
  }
  if (!best) return std::optional<ReaderVaultLocation>();
  return std::optional<ReaderVaultLocation>(best->second);
}

core::Result<std::string> reader_relative_path(OpenVaults& vaults,
                                               const ReaderVaultLocation& location) {
  auto listed = vaults.list_recent();
  if (!listed) return code("reader_scope_denied");
  for (const auto& entry : *listed)
    if (entry.recent_id == location.recent_id) return entry.display_name + "/" + location.rel_path;
  return code("reader_scope_denied");
}

core::Status<> reader_rename_file(OpenVaults& vaults, const ReaderVaultLocation& location,
                                  std::string_view new_name,
                                  const std::optional<kb::FileIdentitySnapshot>& expected) {
  const auto slash = location.rel_path.rfind('/');
  const std::optional<std::string> parent =
      slash == std::string::npos ? std::nullopt
                                 : std::optional<std::string>(location.rel_path.substr(0, slash));
  auto outcome =
      vaults.with_store(location.recent_id, [&](kb::DocumentStore& store) -> core::Status<> {
        auto rows = store.list(parent ? std::optional<std::string_view>(*parent) : std::nullopt);
        if (!rows) return code("reader_file_unavailable");
        std::optional<std::string> stable_id;
        for (const auto& row : *rows)
          if (row.rel_path == location.rel_path && row.object_ref)
            stable_id = row.object_ref->stable_id;
        if (!stable_id) return code("reader_identity_missing");
        // The store tells the vault's search index of the new path itself.
        auto renamed = expected ? store.rename_document_checked(*stable_id, new_name, *expected)
                                : store.rename_document(*stable_id, new_name);
        if (!renamed)
          return code(renamed.error().code() == kb::StoreErrorCode::TargetExists
                          ? "reader_name_conflict"
                          : "reader_file_changed");
        return {};
      });
  if (!outcome) {
    return code(outcome.error().host_refusal && outcome.error().code == kHostUnavailable
                    ? "storage_unavailable"
                    : "reader_file_unavailable");
  }
  return *outcome;
}

core::Result<std::string> annotation_identity(OpenVaults& vaults, std::string_view recent_id,
                                              std::string_view stable_id,
                                              std::string_view expected_revision) {
  auto root = vaults.vault_root(recent_id);
  if (!root) return code("source_unavailable");
  const bool by_hash = expected_revision.starts_with(kHashPrefix);
  auto current = vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> std::string {
    if (by_hash) {
      auto content = store.read(stable_id);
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
