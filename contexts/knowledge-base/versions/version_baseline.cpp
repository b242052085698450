#include "contexts/knowledge-base/versions/version_baseline.hpp"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::kb::versions {
namespace {

inline constexpr std::uint64_t kBaselineBudget = 64ull * 1024 * 1024;
std::atomic<std::uint64_t> g_sequence{0};

// True when the document already has at least one recorded version.
StoreResult<bool> has_versions(const VaultScope& scope, std::string_view stable_id) {
  auto dir = scope.descend_to_dir(versions_dir_of(stable_id));
  if (!dir) {
    if (dir.error().code() == StoreErrorCode::NotFound) return false;
    return core::fail(dir.error());
  }
  auto entries = OSTREL_TRY(read_dir_entries(*dir, versions_dir_of(stable_id)));
  for (const auto& entry : entries) {
    if (entry.stat.is_file && !temporary_name_pid(entry.name)) return true;
  }
  return false;
}

StoreStatus write_baseline(const VaultScope& scope, std::string_view stable_id,
                           std::span<const std::uint8_t> bytes) {
  const std::string name = std::to_string(core::unix_millis_unsigned()) + "-" +
                           std::to_string(g_sequence.fetch_add(1)) + ".baseline";
  return write_file_atomic(
      scope, versions_dir_of(stable_id) + "/" + name,
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

StoreStatus record_baseline(const VaultScope& scope, const DirFd& parent, std::string_view leaf,
                            std::string_view rel_path, std::string_view stable_id,
                            std::string_view before_hash) {
  if (OSTREL_TRY(has_versions(scope, stable_id))) return {};
  auto bytes = OSTREL_TRY(read_leaf_bytes_bounded(parent, leaf, rel_path, kBaselineBudget));
  // Another content than the caller is about to replace: its own guarded
  // write reports the conflict, nothing to keep here.
  if (content_hash(std::span<const std::uint8_t>(bytes)) != before_hash) return {};
  return write_baseline(scope, stable_id, bytes);
}

void keep_warning(std::map<std::string, std::string, std::less<>>& warnings,
                  std::string_view stable_id, const StoreStatus& recorded) {
  if (!recorded) {
    warnings[std::string(stable_id)] =
        std::string(kBaselineWarningPrefix) + recorded.error().message();
  }
}

}  // namespace

std::string versions_dir_of(std::string_view stable_id) {
  return std::string(kVersionsDir) + "/" + std::string(stable_id);
}

void establish_binary_version_baseline(const VaultScope& scope, const DirFd& parent,
                                       std::string_view leaf, std::string_view rel_path,
                                       std::string_view stable_id, std::string_view before_hash,
                                       std::map<std::string, std::string, std::less<>>& warnings) {
  keep_warning(warnings, stable_id,
               record_baseline(scope, parent, leaf, rel_path, stable_id, before_hash));
}

void establish_version_baseline_of(const VaultScope& scope, std::string_view stable_id,
                                   std::span<const std::uint8_t> current,
                                   std::map<std::string, std::string, std::less<>>& warnings) {
  auto recorded = [&]() -> StoreStatus {
    if (OSTREL_TRY(has_versions(scope, stable_id))) return {};
    return write_baseline(scope, stable_id, current);
  }();
  keep_warning(warnings, stable_id, recorded);
}

}  // namespace ostrel::kb::versions
