#include "contexts/knowledge-base/versions/version_baseline.hpp"

#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"

namespace ostrel::kb::versions {
namespace {

// `current` gives the bytes to keep, or none when the file no longer holds
// what the caller replaces (its own guarded write reports that conflict).
// True when a record ran (and so settled the document's warning).
template <class Current>
StoreResult<bool> keep_baseline(const VaultScope& scope, std::string_view stable_id,
                                Current&& current) {
  // A document gets one baseline, before its first recorded version.
  if (!OSTREL_TRY(list(scope, stable_id)).empty()) return false;
  auto bytes = OSTREL_TRY(current());
  if (!bytes) return false;
  OSTREL_TRY(record(scope, stable_id, *bytes, VersionSource::Baseline));
  return true;
}

void settle_warning(VersionWarnings& warnings, std::string_view stable_id,
                    const StoreResult<bool>& kept) {
  if (kept) {
    if (!*kept) return;
    if (auto it = warnings.find(stable_id); it != warnings.end()) warnings.erase(it);
    return;
  }
  warnings[std::string(stable_id)] = std::string(kBaselineWarning) + kept.error().message();
}

}  // namespace

void establish_binary_version_baseline(const VaultScope& scope, const DirFd& parent,
                                       std::string_view leaf, std::string_view rel_path,
                                       std::string_view stable_id, std::string_view before_hash,
                                       VersionWarnings& warnings) {
  auto kept = keep_baseline(
      scope, stable_id, [&]() -> StoreResult<std::optional<std::vector<std::uint8_t>>> {
        auto bytes = OSTREL_TRY(read_leaf_bytes_bounded(parent, leaf, rel_path, kSnapshotBudget));
        if (content_hash(std::span<const std::uint8_t>(bytes)) != before_hash) {
          return std::nullopt;
        }
        return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
      });
  settle_warning(warnings, stable_id, kept);
}

void establish_version_baseline_of(const VaultScope& scope, std::string_view stable_id,
                                   std::span<const std::uint8_t> current,
                                   VersionWarnings& warnings) {
  auto kept = keep_baseline(scope, stable_id,
                            [&]() -> StoreResult<std::optional<std::span<const std::uint8_t>>> {
                              return std::optional<std::span<const std::uint8_t>>(current);
                            });
  settle_warning(warnings, stable_id, kept);
}

}  // namespace ostrel::kb::versions
