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

#include "contexts/knowledge-base/identity/store_port.hpp"
#include "contexts/knowledge-base/registry/records.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::kb::registry {

inline constexpr std::string_view kDatabaseFile = "knowledge-vault-registry.sqlite3";
inline constexpr std::string_view kHomeSetupKey = "home-setup";
inline constexpr std::string_view kInitialContentKey = "initial-content-v1";
inline constexpr std::string_view kPendingFirstHome = "pending-first-home";
inline constexpr std::size_t kDisplayNameMaxChars = 100;

// What the registry needs of a vault folder: bind it, load its identity
// registry and make sure the registry file exists; gives the vault
// instance id. Bound to the file layer by the integrator.
class VaultIdentityPort {
 public:
  virtual ~VaultIdentityPort() = default;
  virtual StoreResult<std::string> ensure_instance_id(const std::filesystem::path& root) = 0;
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
std::uint64_t fnv1a64(std::string_view bytes);
std::string derived_recent_id(std::string_view root_text);

class VaultRegistry {
 public:
  static StoreResult<VaultRegistry> open(const std::filesystem::path& data_dir, VaultIdentityPort& identities);

  // Fills the missing vault instance ids of reachable vaults.
  StoreStatus hydrate_live_identity_rows();

  core::Database& conn() { return conn_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  VaultIdentityPort& identities() { return *identities_; }

 private:
  VaultRegistry(core::Database conn, std::filesystem::path data_dir, VaultIdentityPort& identities)
      : conn_(std::move(conn)), data_dir_(std::move(data_dir)), identities_(&identities) {}

  core::Database conn_;
  std::filesystem::path data_dir_;
  VaultIdentityPort* identities_;
};

}  // namespace ostrel::kb::registry
