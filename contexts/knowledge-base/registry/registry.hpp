#pragma once
// The application-wide list of known vaults: one SQLite database in the
// application-data directory. The caller (the vault bridge) owns the one
// instance and serialises every call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/registry/records.hpp"
#include "contexts/knowledge-base/registry/wal_change_watch.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::kb::registry {

inline constexpr std::string_view kDatabaseFile = "knowledge-vault-registry.sqlite3";
inline constexpr std::string_view kHomeSetupKey = "home-setup";
inline constexpr std::string_view kInitialContentKey = "initial-content-v1";
inline constexpr std::string_view kPendingFirstHome = "pending-first-home";
inline constexpr std::size_t kDisplayNameMaxChars = 100;
// How many alternative recent ids a new vault may try when its derived id is
// still held by a vault that moved away from this root.
inline constexpr int kRecentIdAttempts = 64;

// What the registry needs of a vault folder, bound to the file layer by the
// integrator: bind the root and load its identity registry (IdentityRegistry::
// load), make sure the registry file exists (ensure_persisted), and re-key a
// copied vault (fork_copy). Each gives the file layer's error unchanged.
class VaultIdentityPort {
 public:
  virtual ~VaultIdentityPort() = default;
  virtual StoreResult<identity::IdentityRegistry> load(const std::filesystem::path& root) = 0;
  // The vault's instance id when it can be read without a full load (a
  // large registry's head); none sends the caller to `load`.
  virtual std::optional<std::string> peek_instance_id(const std::filesystem::path& root) {
    (void)root;
    return std::nullopt;
  }
  virtual StoreResult<std::string> ensure_persisted(const std::filesystem::path& root,
                                                    identity::IdentityRegistry& registry) = 0;
  virtual StoreResult<std::string> fork_copy(const std::filesystem::path& root,
                                             identity::IdentityRegistry& registry) = 0;
};

// One stored vault row, from the columns
// recent_id, absolute_root, display_name, last_opened_at, home.
struct StoredRow {
  std::string recent_id;
  std::string absolute_root;
  std::optional<std::string> display_name;
  std::uint64_t last_opened_at = 0;
  bool home = false;
};

core::Result<StoredRow, core::SqliteError> stored_row(const core::Statement& row);

// (display name, display location) of a root folder.
StoreResult<std::pair<std::string, std::string>> display_pair(const std::filesystem::path& root);

StoreResult<VaultEntry> project(std::string_view recent_id, std::string_view absolute_root,
                                const std::optional<std::string>& display_name,
                                std::uint64_t last_opened_at, bool home);
StoreResult<VaultEntry> project(const StoredRow& row);

// The shared conversion of a database failure, phrase naming the statement.
StoreError registry_failure(std::string_view phrase, const core::SqliteError& error);

// "rv-" and the 64-bit FNV-1a of the root text as 16 lower-case hex digits.
std::string derived_recent_id(std::string_view root_text);
// Alternative k (k >= 1) for a root whose derived id is taken: the hash of
// the root text followed by "#" and k.
std::string alternative_recent_id(std::string_view root_text, int k);

// Two paths are the same when their components are equal one by one.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `inner` lies inside (or is) `outer`.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A resolved vault: its canonical root and instance id, and the root as
// the registry holds it.
struct ResolvedVault {
  std::filesystem::path root;
  std::string instance_id;
  std::string registered_root;
};

class VaultRegistry {
 public:
  static StoreResult<VaultRegistry> open(const std::filesystem::path& data_dir,
                                         VaultIdentityPort& identities);

  // Fills the missing vault instance ids of reachable vaults.
  StoreStatus hydrate_live_identity_rows();

  // Operations on the list of known vaults. `now` is milliseconds since the
  // Unix epoch.
  StoreResult<VaultEntry> register_vault(const std::filesystem::path& root, std::int64_t now);
  StoreStatus forget(std::string_view recent_id);
  StoreResult<std::optional<VaultEntry>> rename(std::string_view recent_id, std::string_view name);
  StoreResult<std::vector<VaultEntry>> list_recent();
  StoreResult<std::optional<VaultEntry>> entry(std::string_view recent_id);
  StoreResult<std::pair<std::filesystem::path, std::string>> resolve_vault(
      std::string_view recent_id);
  StoreResult<ResolvedVault> resolve_registered(std::string_view recent_id);
  StoreResult<std::filesystem::path> resolve_root(std::string_view recent_id);
  StoreResult<std::vector<std::pair<std::string, std::filesystem::path>>> instance_roots(
      std::string_view instance_id);
  StoreResult<std::optional<std::string>> stored_instance_id(std::string_view recent_id);
  StoreResult<bool> has_unresolved_identity_rows();
  // SQLite's data version of this connection: it moves on whenever another
  // connection (another process's too) commits a change, never for this
  // one's own commits. While the database's wal-index header stands as it
  // did when the version was last read, nothing was committed since, and
  // the version read then is the answer, with no lock taken.
  StoreResult<std::uint64_t> data_version();
  StoreResult<bool> overlaps_a_live_vault(const std::filesystem::path& root,
                                          const identity::IdentityRegistry& registry);

  core::Database& conn() { return conn_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  VaultIdentityPort& identities() { return *identities_; }

 private:
  StoreResult<std::string> upsert_new_or_known(std::optional<std::string> recent_id,
                                               const std::string& root_text, std::int64_t now,
                                               const std::string& instance_id);

  VaultRegistry(core::Database conn, std::filesystem::path data_dir, VaultIdentityPort& identities)
      : conn_(std::move(conn)), data_dir_(std::move(data_dir)), identities_(&identities) {}

  core::Database conn_;
  std::filesystem::path data_dir_;
  VaultIdentityPort* identities_;
  // Bound at the first data_version, once the connection has read in WAL
  // mode; the header seen just before the version was last read.
  WalChangeWatch wal_;
  bool wal_bound_ = false;
  struct KnownVersion {
    WalChangeWatch::Header header;
    std::uint64_t version = 0;
  };
  std::optional<KnownVersion> known_version_;
};

}  // namespace ostrel::kb::registry
