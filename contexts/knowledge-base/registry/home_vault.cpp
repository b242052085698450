/*
 * Finds, creates and switches the vault flagged as Home. ensure_home starts from the flagged row;
 * if that folder no longer opens it turns to a fallback folder, and if no row is flagged it takes
 * the default folder or a freshly made one. A change of Home goes through confirm_home, which
 * first proves that the folder opens and then writes the flag and the setup state. Errors outside
 * in_fallback_set end the search and reach the caller.
 */
#include "contexts/knowledge-base/registry/home_vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "contexts/knowledge-base/registry/registry_sql.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::registry {
namespace fs = std::filesystem;
using detail::is_live_directory;
using detail::meta_value;
using detail::query_one;
using detail::run;

namespace {

fs::path documents_of(const fs::path& home) { return home / "Documents"; }

// Failures that count against the chosen folder and let the search move to another. PersistFailed
// stays out, so a busy or full database is reported instead of moving Home elsewhere.
bool in_fallback_set(StoreErrorCode code) {
  return code == StoreErrorCode::VaultNotFound || code == StoreErrorCode::NotADirectory ||
         code == StoreErrorCode::PathEscape || code == StoreErrorCode::PermissionDenied ||
         code == StoreErrorCode::ConfigCorrupt || code == StoreErrorCode::ReadFailed;
}

// Proves the folder opens as a vault the way the document store opens one:
// binds the root itself (a symbolic link there is refused) and loads its
// identity registry, writing nothing.
StoreStatus opens_as_vault(VaultRegistry& registry, const fs::path& root) {
  OSTREL_TRY(VaultScope::bind(root.string()));
  OSTREL_TRY(registry.identities().load(root));
  return {};
}

// The registered Home's re-check at every resolution: a large registry's
// instance id read from the file's head stands for its load, which the
// vault's opening for documents performs in full.
StoreStatus still_opens_as_vault(VaultRegistry& registry, const fs::path& root) {
  OSTREL_TRY(VaultScope::bind(root.string()));
  if (registry.identities().peek_instance_id(root)) return {};
  OSTREL_TRY(registry.identities().load(root));
  return {};
}

HomeVaultState ready(VaultEntry entry) { return HomeVaultState{std::move(entry)}; }

std::string io_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace

// The selected columns stand in the order stored_row reads them by index, so the two must change
// together.
StoreResult<std::optional<VaultEntry>> home_entry(VaultRegistry& registry) {
  auto row = OSTREL_TRY(query_one(registry.conn(),
                                  "SELECT recent_id,absolute_root,display_name,last_opened_at,home "
                                  "FROM vault_entry WHERE home=1 LIMIT 1",
                                  "read", stored_row));
  if (!row) return std::optional<VaultEntry>{};
  // The outer optional says whether a row was found, the inner result whether it decoded. A
  // mistyped column ends as "cannot read the vault registry: a stored vault row has a column of
  // the wrong type".
  if (!*row) return core::fail(registry_failure("read", row->error()));
  return std::optional<VaultEntry>(OSTREL_TRY(project(**row)));
}

StoreResult<HomeVaultState> ensure_home(VaultRegistry& registry, const fs::path& home_dir,
                                        std::int64_t now) {
  auto home = OSTREL_TRY(home_entry(registry));
  if (home) {
    auto resolved = registry.resolve_vault(home->recent_id);
    StoreStatus opened = resolved ? still_opens_as_vault(registry, resolved->first)
                                  : StoreStatus(core::fail(resolved.error()));
    if (opened) return ready(std::move(*home));
    // The old Home keeps its row; its flag is cleared only once a replacement has opened.
    if (in_fallback_set(opened.error().code()))
      return ensure_fallback_home(registry, home_dir, now);
    return core::fail(std::move(opened).error());
  }
  auto setup = OSTREL_TRY(meta_value(registry.conn(), kHomeSetupKey, "read the Home setup state"));
  // After an explicit unset, Documents/Ostrel is not adopted even if it exists. A missing row or
  // another value takes the default path below.
  if (setup && *setup == "explicitly-unset") {
    return ready(OSTREL_TRY(create_fresh_home(registry, home_dir, now)).vault);
  }
  auto confirmed = confirm_home(registry, home_dir, std::nullopt, now);
  if (confirmed) return ready(std::move(confirmed->vault));
  if (in_fallback_set(confirmed.error().code()))
    return ensure_fallback_home(registry, home_dir, now);
  return core::fail(std::move(confirmed).error());
}

StoreResult<HomeVaultReceipt> confirm_home(VaultRegistry& registry, const fs::path& home_dir,
                                           const std::optional<fs::path>& root, std::int64_t now) {
  const fs::path target = root ? *root : documents_of(home_dir) / "Ostrel";
  // Read before create_directories below, or the receipt would report a folder made here as
  // already there.
  const bool existed = is_live_directory(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    // Only the default location is created. A missing root named by the caller stays missing and
    // goes on to the opening check.
    if (!root) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) {
        const bool denied =
            ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
        return core::fail(StoreError::make(
            denied ? StoreErrorCode::PermissionDenied : StoreErrorCode::PersistFailed,
            "cannot create the Home Vault directory: " + ec.message()));
      }
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return core::fail(StoreError::make(StoreErrorCode::NotADirectory,
                                       "the Home Vault location is not a directory"));
  }
  // Opening comes before registration and the flag change, so a folder that fails here leaves the
  // current Home in place.
  OSTREL_TRY_VOID(opens_as_vault(registry, target));
  VaultEntry entry = OSTREL_TRY(registry.register_vault(target, now));

  auto& db = registry.conn();
  auto tx = core::Transaction::begin(db, /*immediate=*/false);
  if (!tx) return core::fail(registry_failure("begin the home switch", tx.error()));
  // Clearing the flag on all rows first leaves at most one Home, whichever vault held it before.
  // The shared transaction makes demotion, promotion and setup state take effect together.
  OSTREL_TRY_VOID(run(db, "UPDATE vault_entry SET home=0", "demote the previous Home Vault"));
  OSTREL_TRY_VOID(run(db, "UPDATE vault_entry SET home=1 WHERE recent_id=?1",
                      "promote the Home Vault", entry.recent_id));
  OSTREL_TRY_VOID(
      run(db,
          "INSERT INTO registry_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
          "value=excluded.value",
          "record the Home setup state", kHomeSetupKey, std::string_view("ready")));
  if (auto c = tx->commit(); !c)
    return core::fail(registry_failure("commit the home switch", c.error()));

  // The entry was made before the update, so its flag is set by hand.
  entry.home = true;
  return HomeVaultReceipt{std::move(entry), !existed,
                          static_cast<std::uint64_t>(now < 0 ? 0 : now)};
}

StoreResult<HomeVaultReceipt> create_fresh_home(VaultRegistry& registry, const fs::path& home_dir,
                                                std::int64_t now) {
  const fs::path documents = documents_of(home_dir);
  std::error_code ec;
  fs::create_directories(documents, ec);
  if (ec)
    return core::fail(StoreError::make(StoreErrorCode::PersistFailed,
                                       "cannot create the vault parent: " + ec.message()));
  // The names tried run "Ostrel Vault", "Ostrel Vault 2" and so on up to "Ostrel Vault 100".
  for (int n = 1; n <= kFreshHomeCandidates; ++n) {
    const fs::path candidate =
        documents / (n == 1 ? std::string("Ostrel Vault") : "Ostrel Vault " + std::to_string(n));
    // mkdir tests and claims the name in one step: whatever is already there, even a plain file,
    // gives EEXIST and moves on to the next number.
    if (::mkdir(candidate.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return core::fail(StoreError::make(StoreErrorCode::PersistFailed,
                                         "cannot create a fresh Home Vault: " + io_text(errno)));
    }
    auto receipt = OSTREL_TRY(confirm_home(registry, home_dir, candidate, now));
    // confirm_home saw the folder already made and so reported it as not created.
    receipt.created = true;
    return receipt;
  }
  return core::fail(
      StoreError::make(StoreErrorCode::PersistFailed, "no free Home Vault name is available"));
}

StoreResult<HomeVaultState> ensure_fallback_home(VaultRegistry& registry, const fs::path& home_dir,
                                                 std::int64_t now) {
  const fs::path fallback = documents_of(home_dir) / "Ostrel Vault";
  // An earlier fallback is reused before a new one is made. If it exists but does not open,
  // create_fresh_home meets EEXIST on that same name and settles on "Ostrel Vault 2" or the next
  // free number.
  if (is_live_directory(fallback)) {
    auto confirmed = confirm_home(registry, home_dir, fallback, now);
    if (confirmed) return ready(std::move(confirmed->vault));
    if (!in_fallback_set(confirmed.error().code())) return core::fail(std::move(confirmed).error());
  }
  return ready(OSTREL_TRY(create_fresh_home(registry, home_dir, now)).vault);
}

}  // namespace ostrel::kb::registry
