/*
 * Installs a starter vault beside the application data and binds it to a preset in the registry.
 * The folder is filled under a staging name, synced, and only then renamed to its final name, so
 * an interrupted attempt leaves either a staging folder to discard or a whole folder to take over.
 * A marker file holding the spec's key tells the starter's own folder from a user's. Registration
 * follows the files, and the stored first-install state is advanced last, so that a retry can
 * continue from where the previous run stopped.
 */
#include "contexts/knowledge-base/registry/starter/starter_installer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "contexts/knowledge-base/registry/presets.hpp"
#include "contexts/knowledge-base/registry/registry_sql.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::registry::starter {
namespace fs = std::filesystem;
using detail::meta_value;
using detail::query_one;
using detail::run;
using detail::text_column;

namespace {

constexpr std::string_view kStatePhrase = "read first-install content state";

std::string io_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}
StoreError io_failure(int error_number) { return failure(io_text(error_number)); }

// Only the prefix followed by a full UUID counts, because folders matched here are deleted with
// their contents. A user's folder that merely starts with the prefix is left alone.
bool is_staging_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) && core::is_uuid_text(name.substr(kStagingPrefix.size()));
}

// Opened relative to the parent's descriptor, so the lookup stays in that directory even if its
// path is renamed meanwhile.
StoreResult<DirFd> open_dir(const DirFd& parent, const std::string& name) {
  const int fd =
      retry_eintr([&] { return sys().openat(parent.get(), name.c_str(), kDirOpenFlags, 0); });
  if (fd < 0) return core::fail(io_failure(errno));
  return DirFd(fd);
}

// Creates (or enters) one directory below `parent`.
StoreResult<DirFd> make_or_open_dir(const DirFd& parent, const std::string& name) {
  // EEXIST is accepted because several documents may share a folder. Whether the existing entry
  // can really be entered is left to open_dir.
  if (retry_eintr([&] { return sys().mkdirat(parent.get(), name.c_str(), kStarterDirMode); }) !=
          0 &&
      errno != EEXIST) {
    return core::fail(io_failure(errno));
  }
  return open_dir(parent, name);
}

// The caller's flags decide whether an existing file is an error. The sync covers the file's
// contents only; its directory entry becomes durable when the directory itself is synced in
// fill_staging.
StoreStatus write_synced(const DirFd& dir, const std::string& name, std::string_view bytes,
                         int flags) {
  FileFd file(
      retry_eintr([&] { return sys().openat(dir.get(), name.c_str(), flags, kStarterFileMode); }));
  if (!file.valid()) return core::fail(io_failure(errno));
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  if (!write_all(file.get(), data)) return core::fail(io_failure(errno));
  if (retry_eintr([&] { return sys().fsync(file.get()); }) != 0)
    return core::fail(io_failure(errno));
  return {};
}

// Removes a staging folder with all it holds; a failing removal is left for
// the next attempt.
void discard_staging(const DirFd& libraries, const std::string& name) {
  auto dir = open_dir(libraries, name);
  if (!dir) return;
  (void)remove_tree(std::move(*dir), libraries, name, name);
}

// Staging folders left by an attempt that was killed before its move.
void discard_abandoned_staging(const fs::path& libraries_path, const DirFd& libraries) {
  std::error_code ec;
  // Names are collected first and removed after the walk, so the directory does not change under
  // the iterator. A failing walk simply ends early.
  std::vector<std::string> abandoned;
  for (fs::directory_iterator it(libraries_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // symlink_status does not follow links, so a link with a staging name is not taken for a
    // folder.
    if (is_staging_name(name) && it->symlink_status(sec).type() == fs::file_type::directory)
      abandoned.push_back(name);
  }
  for (const auto& name : abandoned) discard_staging(libraries, name);
}

// Writes every file and the marker below the fresh staging folder, each file
// and then every directory synced, so the folder is whole on disk before it
// is moved into place.
StoreStatus fill_staging(const DirFd& staging, const StarterSpec& spec) {
  // The descriptors stay open for the directory syncs at the end. `parent` points into this map,
  // which is sound because inserting into a std::map does not move its elements.
  std::map<std::string, DirFd> dirs;  // vault-relative folder -> open descriptor
  for (const auto& file : spec.files) {
    const auto segments = OSTREL_TRY(assert_admissible_rel(file.path));
    const DirFd* parent = &staging;
    std::string rel;
    // Stops before the last segment, which is the file name. For "a/b/c.md" it opens "a", then
    // "a/b", and c.md is written there; for "c.md" the loop does not run and the file lands in the
    // staging folder itself.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      rel += (rel.empty() ? "" : "/") + segments[i];
      auto it = dirs.find(rel);
      if (it == dirs.end())
        it = dirs.emplace(rel, OSTREL_TRY(make_or_open_dir(*parent, segments[i]))).first;
      parent = &it->second;
    }
    OSTREL_TRY_VOID(write_synced(*parent, segments.back(), file.bytes,
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
  }
  // Holds exactly the key with no line end, since create_starter_vault compares the full text when
  // it finds the folder again.
  OSTREL_TRY_VOID(write_synced(staging, std::string(kStarterMarker), spec.key,
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  // Syncing a file does not make its name durable, so the folders that received entries are synced
  // too, and the staging folder after them.
  for (const auto& [rel, dir] : dirs) {
    if (retry_eintr([&] { return sys().fsync(dir.get()); }) != 0)
      return core::fail(io_failure(errno));
  }
  if (retry_eintr([&] { return sys().fsync(staging.get()); }) != 0)
    return core::fail(io_failure(errno));
  return {};
}

// Leftovers of earlier attempts go first, then a staging folder with a fresh UUID is made, so two
// attempts do not share a name.
StoreStatus build_in_staging(const fs::path& libraries_path, const DirFd& libraries,
                             const StarterSpec& spec) {
  discard_abandoned_staging(libraries_path, libraries);
  auto uuid = core::new_uuid_v4();
  if (!uuid) return core::fail(failure(uuid.error()));
  const std::string staging_name = std::string(kStagingPrefix) + *uuid;
  if (retry_eintr([&] {
        return sys().mkdirat(libraries.get(), staging_name.c_str(), kStarterDirMode);
      }) != 0) {
    return core::fail(io_failure(errno));
  }
  // Wrapped in a lambda so that a failure at any of these steps reaches the one clean-up below
  // instead of returning past it.
  auto moved = [&]() -> StoreStatus {
    {
      // The inner block closes the staging descriptor before the folder is renamed.
      auto staging = OSTREL_TRY(open_dir(libraries, staging_name));
      OSTREL_TRY_VOID(fill_staging(staging, spec));
    }
    OSTREL_TRY_VOID(
        rename_exclusive(libraries, staging_name, libraries, spec.directory, spec.directory));
    // Makes the rename itself durable. If this fails, the staging name is already gone and the
    // clean-up finds nothing; the finished folder stays and the next attempt recognises it by its
    // marker.
    return sync_dir(libraries, spec.directory);
  }();
  if (!moved) discard_staging(libraries, staging_name);
  return moved;
}

// The starter vault folder: built fresh, or taken over from an attempt that
// moved it into place but did not register it.
StoreStatus create_starter_vault(const fs::path& libraries_path, const StarterSpec& spec) {
  std::vector<std::string_view> paths;
  for (const auto& file : spec.files) paths.push_back(file.path);
  paths.push_back(spec.landing_document);
  OSTREL_TRY_VOID(assert_public_target(paths));
  for (const auto& file : spec.files) OSTREL_TRY(assert_admissible_rel(file.path));
  // The receipt names the landing document as the one to open, so it has to be among the files
  // written.
  bool landing_listed = false;
  for (const auto& file : spec.files)
    landing_listed = landing_listed || file.path == spec.landing_document;
  if (!landing_listed) return core::fail(failure("starter landing document is missing"));
  if (passes_through_symlink(libraries_path)) {
    return core::fail(StoreError::make(StoreErrorCode::PathEscape,
                                       "starter parent must not follow a symbolic link"));
  }
  // Has to be asked before create_directories, after which the folder exists in either case.
  const bool libraries_existed = detail::is_live_directory(libraries_path);
  std::error_code ec;
  fs::create_directories(libraries_path, ec);
  if (ec) return core::fail(failure("cannot prepare starter parent: " + ec.message()));
  if (!libraries_existed) {
    // The new libraries folder's own entry is made durable too.
    if (auto parent = VaultScope::bind(libraries_path.parent_path().string())) {
      OSTREL_TRY_VOID(sync_dir(parent->root(), spec.directory));
    }
  }

  const fs::path target = libraries_path / spec.directory;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // stat described what a link points to; lstat looks at the entry itself, so that a link in the
    // starter's place is refused even when it leads to a real folder.
    if (::lstat(target.c_str(), &st) != 0) return core::fail(failure(io_text(errno)));
    const StoreError occupied =
        StoreError::make(StoreErrorCode::IdentityConflict, "starter target is already occupied");
    if (S_ISLNK(st.st_mode)) return core::fail(occupied);
    auto vault = VaultScope::bind(target.string());
    if (!vault) return core::fail(occupied);
    FileFd marker(retry_eintr([&] {
      return sys().openat(vault->root().get(), std::string(kStarterMarker).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    }));
    if (!marker.valid()) return core::fail(occupied);
    std::string text;
    char buffer[256];
    // Reads only until the text is longer than the key, so a huge file is not loaded. With a
    // 14-byte key, a first read of 256 bytes already ends the loop and the comparison fails.
    while (text.size() <= spec.key.size()) {
      const ssize_t n =
          retry_eintr([&] { return sys().read(marker.get(), buffer, sizeof buffer); });
      if (n < 0) return core::fail(occupied);
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the marker is compared, not the documents, so a starter vault the user has edited is
    // still accepted and nothing in it is overwritten.
    if (text != spec.key) return core::fail(occupied);
    return {};
  }

  auto scope = OSTREL_TRY(VaultScope::bind(libraries_path.string()));
  DirFd libraries = OSTREL_TRY(scope.descend_to_dir(""));
  return build_in_staging(libraries_path, libraries, spec);
}

}  // namespace

StoreError failure(std::string_view message) {
  return StoreError::make(StoreErrorCode::PersistFailed, message);
}

// Gives a sibling of the data directory, because register_vault refuses a root inside it. The name
// is built from the data directory's own, so "/srv/app" leads to "/srv/app" plus the suffix. A
// path without a usable name, such as "/", gives nullopt.
std::optional<fs::path> libraries_folder(const fs::path& data_dir) {
  fs::path dir = fs::absolute(data_dir).lexically_normal();
  // After normalising, "/srv/app/" still ends in a separator and has an empty file name; its
  // parent path is "/srv/app". The root directory has no relative part and is left as it is.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  const std::string name = dir.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return dir.parent_path() / (core::utf8_lossy(name) + std::string(kLibrariesSuffix));
}

namespace {

// The directory must be one plain name, so that joining it to the libraries folder gives a direct
// child and not some other place.
StoreStatus check_directory(const StarterSpec& spec) {
  if (spec.key.empty() || spec.directory.empty() ||
      spec.directory.find_first_of("/\\") != std::string::npos || spec.directory == "." ||
      spec.directory == "..") {
    return core::fail(StoreError::make(StoreErrorCode::PathEscape, "invalid starter directory"));
  }
  return {};
}

}  // namespace

// Driven by the stored state. "pending" installs, moves to "ready" and can give a receipt.
// "skipped" installs too but moves to "upgraded" and gives none, as does a later call in
// "upgraded". In "ready" nothing is installed and the receipt is looked up again.
StoreResult<std::optional<StarterVaultReceipt>> initial_content(VaultRegistry& registry,
                                                                const StarterSpec& spec,
                                                                std::int64_t now) {
  auto& db = registry.conn();
  auto state = OSTREL_TRY(meta_value(db, kInitialContentKey, kStatePhrase));
  if (!state) return core::fail(registry_failure(kStatePhrase, detail::no_row_error()));
  OSTREL_TRY_VOID(check_directory(spec));
  const std::string preset_key = std::string(kPresetPrefix) + spec.key;
  // Hidden bindings count as well, so a starter the user has forgotten is not installed a second
  // time.
  auto bound = OSTREL_TRY(query_one(
      db, "SELECT EXISTS(SELECT 1 FROM preset_vault WHERE preset_key=?1)",
      "read the starter identity", [](core::Statement& s) { return s.column_int64(0) != 0; },
      preset_key));
  if (*state == "upgraded") return std::optional<StarterVaultReceipt>{};
  if (*state == "pending" || *state == "skipped") {
    // A binding that exists while the state is still open means an earlier run stopped just before
    // the state update; only that update is left to do.
    if (!bound.value_or(false)) {
      auto libraries = libraries_folder(registry.data_dir());
      if (!libraries)
        return core::fail(
            failure("the application data directory has no name for starter content"));
      OSTREL_TRY_VOID(create_starter_vault(*libraries, spec));
      OSTREL_TRY(ensure_preset(registry, preset_key, *libraries / spec.directory, now));
    }
    const bool first_install = *state == "pending";
    // Comes last on purpose: if building or registering fails, the state is unchanged and the next
    // start tries again.
    OSTREL_TRY_VOID(run(db, "UPDATE registry_meta SET value=?2 WHERE key=?1",
                        "finish starter content", kInitialContentKey,
                        std::string_view(first_install ? "ready" : "upgraded")));
    if (!first_install) return std::optional<StarterVaultReceipt>{};
  }

  auto visible = OSTREL_TRY(
      query_one(db, "SELECT recent_id FROM preset_vault WHERE preset_key=?1 AND hidden=0",
                "read the starter binding", text_column, preset_key));
  if (!visible) return std::optional<StarterVaultReceipt>{};
  // Taken from the list rather than from the row alone, because the entry carries the
  // availability. A starter whose folder is stale gives no receipt, so no missing landing document
  // is opened.
  const auto listed = OSTREL_TRY(registry.list_recent());
  for (const auto& entry : listed) {
    if (entry.recent_id != *visible) continue;
    if (entry.availability == VaultAvailability::stale) break;
    return std::optional<StarterVaultReceipt>(StarterVaultReceipt{entry, spec.landing_document});
  }
  return std::optional<StarterVaultReceipt>{};
}

namespace {

// The vault bound to the starter's preset key, hidden or not.
StoreResult<std::optional<std::string>> bound_vault(VaultRegistry& registry,
                                                    const std::string& preset_key) {
  return query_one(registry.conn(), "SELECT recent_id FROM preset_vault WHERE preset_key=?1",
                   "read the starter identity", text_column, preset_key);
}

}  // namespace

// Only reads. A starter that was never bound, is hidden, or whose folder is stale counts as not
// listed.
StoreResult<bool> is_listed(VaultRegistry& registry, const StarterSpec& spec) {
  const std::string preset_key = std::string(kPresetPrefix) + spec.key;
  auto visible = OSTREL_TRY(query_one(
      registry.conn(), "SELECT recent_id FROM preset_vault WHERE preset_key=?1 AND hidden=0",
      "read the starter binding", text_column, preset_key));
  if (!visible) return false;
  for (const auto& entry : OSTREL_TRY(registry.list_recent()))
    if (entry.recent_id == *visible) return entry.availability != VaultAvailability::stale;
  return false;
}

// Brings the starter back on request, whatever the first-install state says, and leaves that state
// unchanged. It covers a hidden starter, one whose folder was deleted, and one that was never
// bound.
StoreResult<StarterVaultReceipt> add_again(VaultRegistry& registry, const StarterSpec& spec,
                                           std::int64_t now) {
  OSTREL_TRY_VOID(check_directory(spec));
  auto libraries = libraries_folder(registry.data_dir());
  if (!libraries)
    return core::fail(failure("the application data directory has no name for starter content"));
  const fs::path root = *libraries / spec.directory;
  const std::string preset_key = std::string(kPresetPrefix) + spec.key;
  auto bound = OSTREL_TRY(bound_vault(registry, preset_key));
  // A folder deleted from disk is written anew; the entry of the one that is
  // gone would claim its path with another vault's identity, so it goes.
  if (bound && !detail::is_live_directory(root)) {
    OSTREL_TRY_VOID(run(registry.conn(), "DELETE FROM preset_vault WHERE preset_key=?1",
                        "forget the starter binding", preset_key));
    OSTREL_TRY_VOID(run(registry.conn(), "DELETE FROM vault_entry WHERE recent_id=?1",
                        "forget the starter vault", *bound));
    // From here the starter counts as never bound, so the last step goes through ensure_preset and
    // makes a new binding.
    bound.reset();
  }
  // When the folder is still there this only checks the marker, so the user's changes in it
  // survive.
  OSTREL_TRY_VOID(create_starter_vault(*libraries, spec));
  // Registering the preset's folder explicitly shows it again.
  VaultEntry entry = bound ? OSTREL_TRY(registry.register_vault(root, now))
                           : OSTREL_TRY(ensure_preset(registry, preset_key, root, now));
  return StarterVaultReceipt{std::move(entry), spec.landing_document};
}

}  // namespace ostrel::kb::registry::starter
