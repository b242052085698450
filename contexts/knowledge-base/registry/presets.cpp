/*
 * Binds a caller's key to one registered vault folder. On first use ensure_preset makes the
 * folder, registers it and records the key; later calls resolve the recorded vault and check that
 * it is still the folder the caller names. Paths through symbolic links are refused before the
 * database or the disk is touched.
 */
#include "contexts/knowledge-base/registry/presets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "contexts/knowledge-base/registry/registry_sql.hpp"

namespace ostrel::kb::registry {
namespace fs = std::filesystem;
using detail::query_one;
using detail::run;
using detail::text_column;

bool passes_through_symlink(const fs::path& path) {
  fs::path current = fs::absolute(path).lexically_normal();
  // A trailing slash would make lstat follow the link it should report, so "/srv/notes/" becomes
  // "/srv/notes". The bare root has no relative part and stays as it is.
  if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    const fs::path parent = current.parent_path();
    // The root is its own parent, which ends the walk after the root too has been looked at.
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
}

StoreResult<VaultEntry> ensure_preset(VaultRegistry& registry, std::string_view key,
                                      const fs::path& root, std::int64_t now) {
  if (passes_through_symlink(root)) {
    return core::fail(StoreError::make(StoreErrorCode::PathEscape,
                                       "preset root must not follow a symbolic link"));
  }
  auto& db = registry.conn();
  auto known = OSTREL_TRY(query_one(db, "SELECT recent_id FROM preset_vault WHERE preset_key=?1",
                                    "read the preset", text_column, key));
  if (!known) {
    struct stat st {};
    // mkdir makes the last component only, so the parent folder must already exist.
    if (::stat(root.c_str(), &st) != 0 && ::mkdir(root.c_str(), 0777) != 0) {
      return core::fail(
          StoreError::make(StoreErrorCode::PersistFailed,
                           "cannot create the preset: " +
                               std::error_code(errno, std::generic_category()).message()));
    }
    VaultEntry entry = OSTREL_TRY(registry.register_vault(root, now));
    OSTREL_TRY_VOID(run(db, "INSERT INTO preset_vault(preset_key,recent_id) VALUES(?1,?2)",
                        "record the preset", key, entry.recent_id));
    return entry;
  }

  const auto resolved = OSTREL_TRY(registry.resolve_vault(*known));
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    return core::fail(StoreError::make(StoreErrorCode::VaultNotFound,
                                       "cannot resolve the fixed preset: " + ec.message()));
  }
  // A key stays with its first folder: asking for it with another root is a conflict, not a
  // rebinding.
  if (!same_path(resolved.first, canonical)) {
    return core::fail(StoreError::make(StoreErrorCode::IdentityConflict, "preset root changed"));
  }
  auto entry = OSTREL_TRY(registry.entry(*known));
  if (!entry) return core::fail(StoreError::make(StoreErrorCode::VaultNotFound, "preset missing"));
  return std::move(*entry);
}

}  // namespace ostrel::kb::registry
