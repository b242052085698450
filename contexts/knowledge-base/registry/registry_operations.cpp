// Registering, forgetting, renaming, listing and resolving known vaults.
#include <sys/stat.h>

#include <cstring>

#include "contexts/knowledge-base/registry/registry.hpp"
#include "contexts/knowledge-base/registry/registry_sql.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::registry {
namespace fs = std::filesystem;
using detail::is_live_directory;
using detail::query_all;
using detail::query_one;
using detail::run;
using detail::text_column;

namespace {

// The columns stand in the order stored_row expects, and list_recent spells out the same five, so
// a change to one needs the others changed too.
constexpr std::string_view kSelectEntry =
    "SELECT recent_id,absolute_root,display_name,last_opened_at,home FROM vault_entry WHERE "
    "recent_id=?1";
// Given when a row's vault_instance_id is NULL, both on resolving a vault and on registering its
// root again.
constexpr std::string_view kNoDurableIdentity =
    "the registered vault has no durable identity; re-register it explicitly";

// Splits a path for comparison by text alone: "/a/./b/" and "/a/b" both give "/", "a", "b". A ".."
// is kept and no link is followed, so callers that need the real location resolve the path first.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// The text stored in absolute_root. register_vault calls this only after its UTF-8 checks, so the
// conversion has nothing to replace and the stored text still opens the same folder.
std::string root_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Whole components are compared, so "/a/bc" is not inside "/a/b", while a path counts as inside
// itself. The size test comes first because std::equal reads as many parts of `in` as `out` has.
bool path_within(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// For the root "/data/notes" and k = 2 the hashed text is "/data/notes#2".
std::string alternative_recent_id(std::string_view root_text_value, int k) {
  return derived_recent_id(std::string(root_text_value) + "#" + std::to_string(k));
}

// Two layers come back from the query: the outer optional is empty when no row has this id, which
// is a normal answer, and the inner result fails when a row exists but cannot be converted.
StoreResult<std::optional<VaultEntry>> VaultRegistry::entry(std::string_view recent_id) {
  auto row = OSTREL_TRY(query_one(conn_, kSelectEntry, "read", stored_row, recent_id));
  if (!row) return std::optional<VaultEntry>{};
  if (!*row) return core::fail(registry_failure("read", row->error()));
  return std::optional<VaultEntry>(OSTREL_TRY(project(**row)));
}

// Hidden presets keep their vault_entry row and are filtered out here. Home sorts first, then the
// latest opened. One row that cannot be read or projected fails the entire list instead of being
// dropped from it.
StoreResult<std::vector<VaultEntry>> VaultRegistry::list_recent() {
  const auto rows = OSTREL_TRY(query_all(
      conn_,
      "SELECT recent_id,absolute_root,display_name,last_opened_at,home FROM vault_entry WHERE "
      "recent_id NOT IN "
      "(SELECT recent_id FROM preset_vault WHERE hidden=1) ORDER BY home DESC,last_opened_at DESC",
      "read", stored_row));
  std::vector<VaultEntry> out;
  for (const auto& row : rows) {
    if (!row) return core::fail(registry_failure("read", row.error()));
    out.push_back(OSTREL_TRY(project(*row)));
  }
  return out;
}

// A missing row is an error, while a row whose identity is NULL succeeds with nullopt. Callers use
// that difference to tell an unknown vault from one without a durable identity.
StoreResult<std::optional<std::string>> VaultRegistry::stored_instance_id(
    std::string_view recent_id) {
  auto value = OSTREL_TRY(query_one(
      conn_, "SELECT vault_instance_id FROM vault_entry WHERE recent_id=?1",
      "read the registered vault identity",
      [](core::Statement& s) { return s.column_optional_text(0); }, recent_id));
  if (!value) {
    return core::fail(
        registry_failure("read the registered vault identity", detail::no_row_error()));
  }
  return std::move(*value);
}

// While this is true, register_vault refuses roots it does not already know.
StoreResult<bool> VaultRegistry::has_unresolved_identity_rows() {
  auto count = OSTREL_TRY(
      query_one(conn_, "SELECT COUNT(*) FROM vault_entry WHERE vault_instance_id IS NULL",
                "count unresolved legacy vault identities",
                [](core::Statement& s) { return s.column_int64(0); }));
  return count.value_or(0) > 0;
}

// Gives the stored roots as they are, including folders that no longer exist; register_vault sorts
// them into live and stale.
StoreResult<std::vector<std::pair<std::string, fs::path>>> VaultRegistry::instance_roots(
    std::string_view instance_id) {
  return query_all(
      conn_, "SELECT recent_id,absolute_root FROM vault_entry WHERE vault_instance_id=?1",
      "read vault identities",
      [](core::Statement& s) {
        return std::pair{s.column_text(0), fs::path(s.column_text(1))};
      },
      instance_id);
}

// Tells whether `root` looks like a copy of a registered vault, by comparing stable document ids.
// The root's own row and folders that are gone are passed over.
StoreResult<bool> VaultRegistry::overlaps_a_live_vault(const fs::path& root,
                                                       const identity::IdentityRegistry& registry) {
  const auto roots = OSTREL_TRY(query_all(conn_, "SELECT absolute_root FROM vault_entry",
                                          "read registered vault roots", text_column));
  for (const auto& stored : roots) {
    const fs::path other(stored);
    if (same_path(other, root) || !is_live_directory(other)) continue;
    // A vault tracking no document shares no identity: no other vault's
    // registry is loaded for it (on a large open vault, a second copy).
    if (registry.file().entries.empty()) return false;
    auto loaded = identities_->load(other);
    // A vault whose registry does not load counts as sharing nothing, so one unreadable folder
    // does not stop another from being registered.
    if (!loaded) continue;
    if (registry.shares_stable_id_with(*loaded)) return true;
  }
  return false;
}

StoreResult<std::pair<fs::path, std::string>> VaultRegistry::resolve_vault(
    std::string_view recent_id) {
  auto resolved = OSTREL_TRY(resolve_registered(recent_id));
  return std::pair{std::move(resolved.root), std::move(resolved.instance_id)};
}

// Turns a recent id into a usable folder. The checks run from row to folder to identity, so a
// vault whose folder is gone reports VaultNotFound even when its identity is missing too.
StoreResult<ResolvedVault> VaultRegistry::resolve_registered(std::string_view recent_id) {
  auto row = OSTREL_TRY(query_one(
      conn_, "SELECT absolute_root,vault_instance_id FROM vault_entry WHERE recent_id=?1", "read",
      [](core::Statement& s) {
        return std::pair{s.column_text(0), s.column_optional_text(1)};
      },
      recent_id));
  if (!row)
    return core::fail(StoreError::make(StoreErrorCode::VaultNotFound,
                                       "unknown vault reference; no Home Vault is registered"));
  std::error_code ec;
  // canonical resolves links and fails when the path does not exist, which is how a deleted or
  // unmounted root is noticed.
  fs::path canonical = fs::canonical(fs::path(row->first), ec);
  if (ec)
    return core::fail(StoreError::make(StoreErrorCode::VaultNotFound,
                                       "the registered vault root is gone: " + ec.message()));
  if (!is_live_directory(canonical)) {
    return core::fail(StoreError::make(StoreErrorCode::NotADirectory,
                                       "the registered vault root is not a directory"));
  }
  if (!row->second)
    return core::fail(
        StoreError::make(StoreErrorCode::IdentityConflict, std::string(kNoDurableIdentity)));
  // The stored text is returned beside the canonical path because the two differ when a link has
  // since appeared somewhere in the root.
  return ResolvedVault{std::move(canonical), std::move(*row->second), std::move(row->first)};
}

StoreResult<std::uint64_t> VaultRegistry::data_version() {
  if (!wal_bound_) {
    wal_bound_ = true;
    wal_ = WalChangeWatch::bind(conn_);
  }
  // Seen before the version is read: a commit between the two makes the
  // next look ask again, never answer an old version for a new header.
  const auto seen = wal_.now();
  if (seen && known_version_ && known_version_->header == *seen) return known_version_->version;
  known_version_.reset();
  auto read = OSTREL_TRY(query_one(conn_, "PRAGMA data_version", "read the data version",
                                   [](core::Statement& s) { return s.column_int64(0); }));
  const auto version = static_cast<std::uint64_t>(read.value_or(0));
  if (seen) known_version_ = KnownVersion{*seen, version};
  return version;
}

// Goes through the full resolution, so a vault without a durable identity fails here as well,
// although only the path is returned.
StoreResult<fs::path> VaultRegistry::resolve_root(std::string_view recent_id) {
  auto resolved = OSTREL_TRY(resolve_vault(recent_id));
  return std::move(resolved.first);
}

// A preset is only hidden: its row and its binding stay, and registering the folder again can show
// it. Another vault loses its row, but the folder on disk is not touched in either case.
StoreStatus VaultRegistry::forget(std::string_view recent_id) {
  OSTREL_TRY_VOID(run(conn_, "UPDATE preset_vault SET hidden=1 WHERE recent_id=?1",
                      "hide the preset", recent_id));
  // This must directly follow the UPDATE, since changes() reports on the latest write. SQLite
  // counts matched rows, so forgetting an already hidden preset also ends here.
  if (conn_.changes() > 0) return {};
  auto tx = core::Transaction::begin(conn_, /*immediate=*/false);
  if (!tx) return core::fail(registry_failure("begin forgetting the vault", tx.error()));
  // The flag has to be read before the DELETE removes it. An unknown id yields no value, deletes
  // nothing and still succeeds.
  auto home = OSTREL_TRY(query_one(
      conn_, "SELECT home FROM vault_entry WHERE recent_id=?1", "read the vault before forgetting",
      [](core::Statement& s) { return s.column_int64(0); }, recent_id));
  OSTREL_TRY_VOID(
      run(conn_, "DELETE FROM vault_entry WHERE recent_id=?1", "forget the vault", recent_id));
  // Written in the same transaction as the DELETE, so the Home row cannot disappear without the
  // note that it was removed on purpose.
  if (home.value_or(0) != 0) {
    OSTREL_TRY_VOID(
        run(conn_,
            "INSERT INTO registry_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
            "value=excluded.value",
            "record the removed Home", kHomeSetupKey, std::string_view("explicitly-unset")));
  }
  if (auto c = tx->commit(); !c)
    return core::fail(registry_failure("commit forgetting the vault", c.error()));
  return {};
}

// An empty or blank name changes nothing and returns nullopt, which is not an error. The remaining
// checks work on the trimmed text, and that is also what gets stored.
StoreResult<std::optional<VaultEntry>> VaultRegistry::rename(std::string_view recent_id,
                                                             std::string_view name) {
  if (!core::is_valid_utf8(name)) {
    return core::fail(StoreError::make(StoreErrorCode::PathEscape,
                                       "a vault display name must be valid UTF-8 text"));
  }
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.empty()) return std::optional<VaultEntry>{};
  // The limit is on scalars, not bytes: 100 three-byte characters pass although they take 300
  // bytes.
  if (core::scalar_count(trimmed) > kDisplayNameMaxChars) {
    return core::fail(StoreError::make(StoreErrorCode::PathEscape,
                                       "a vault display name is limited to 100 characters"));
  }
  if (absolute_like(trimmed)) {
    return core::fail(StoreError::make(StoreErrorCode::PathEscape,
                                       "a vault display name must not be an absolute path"));
  }
  // An UPDATE that matches no row succeeds in SQLite, so an unknown id has to be caught
  // beforehand.
  if (!OSTREL_TRY(entry(recent_id))) {
    return core::fail(StoreError::make(StoreErrorCode::VaultNotFound,
                                       "unknown vault reference; there is nothing to rename"));
  }
  OSTREL_TRY_VOID(run(conn_, "UPDATE vault_entry SET display_name=?1 WHERE recent_id=?2",
                      "rename the vault", trimmed, recent_id));
  return entry(recent_id);
}

// Writes the row for a root and returns the id it ended up with. A given recent_id is used as it
// is; without one, a free id is searched for in the same transaction as the insert.
StoreResult<std::string> VaultRegistry::upsert_new_or_known(std::optional<std::string> recent_id,
                                                            const std::string& text,
                                                            std::int64_t now,
                                                            const std::string& instance_id) {
  auto tx = core::Transaction::begin(conn_, /*immediate=*/false);
  if (!tx) return core::fail(registry_failure("register the vault", tx.error()));
  if (!recent_id) {
    // A vault that moved away keeps the id derived from its old root, so a
    // new vault at that root derives another one instead of failing forever.
    for (int k = 0; k < kRecentIdAttempts && !recent_id; ++k) {
      // Attempt 0 is the plain derived id and attempts 1 to 63 are the alternatives. If a vault
      // moved from "/a" to "/b", its row still holds the id derived from "/a"; a new vault at "/a"
      // finds "/b" as the holder and goes on to "/a#1".
      std::string candidate = k == 0 ? derived_recent_id(text) : alternative_recent_id(text, k);
      auto holder =
          OSTREL_TRY(query_one(conn_, "SELECT absolute_root FROM vault_entry WHERE recent_id=?1",
                               "register the vault", text_column, candidate));
      // An id already held by this same root is fine, because the insert below then becomes an
      // update of that row.
      if (!holder || *holder == text) recent_id = std::move(candidate);
    }
    if (!recent_id)
      return core::fail(StoreError::make(StoreErrorCode::PersistFailed,
                                         "no free recent id is left for this vault root"));
  }
  // On a known root only the opening time and the identity are replaced; display name, home flag
  // and recent id survive. That is why the id is read back after the commit.
  OSTREL_TRY_VOID(
      run(conn_,
          "INSERT INTO vault_entry(recent_id,absolute_root,last_opened_at,home,vault_instance_id) "
          "VALUES(?1,?2,?3,0,?4) ON CONFLICT(absolute_root) DO UPDATE SET "
          "last_opened_at=excluded.last_opened_at,vault_instance_id=excluded.vault_instance_id",
          "register the vault", *recent_id, text, now, instance_id));
  if (auto c = tx->commit(); !c)
    return core::fail(registry_failure("register the vault", c.error()));
  // The row that holds this root keeps its own id.
  auto stored =
      OSTREL_TRY(query_one(conn_, "SELECT recent_id FROM vault_entry WHERE absolute_root=?1",
                           "register the vault", text_column, text));
  return stored.value_or(*recent_id);
}

// Registers a folder in two stages. First the path is resolved and checked, before the vault's
// identity is loaded or written. Then the vault's instance id decides what the folder is: a known
// vault, a new one, a copy that needs its own identity, or a known vault that has moved.
// Registering a known root again refreshes its opening time and keeps its recent id.
StoreResult<VaultEntry> VaultRegistry::register_vault(const fs::path& root, std::int64_t now) {
  constexpr std::string_view kNotUtf8 = "a vault root must be a valid UTF-8 path";
  // The system calls below would read such a path only up to the NUL and
  // register another folder.
  if (root.native().find('\0') != std::string::npos)
    return core::fail(
        StoreError::make(StoreErrorCode::NotADirectory, "cannot open the vault root"));
  if (!core::is_valid_utf8(root.native()))
    return core::fail(StoreError::make(StoreErrorCode::PathEscape, std::string(kNotUtf8)));
  std::error_code ec;
  const fs::path c = fs::canonical(root, ec);
  if (ec)
    return core::fail(StoreError::make(StoreErrorCode::VaultNotFound,
                                       "cannot resolve the vault root: " + ec.message()));
  // Checked a second time because a link with a valid name can lead to a folder whose real name is
  // not valid UTF-8.
  if (!core::is_valid_utf8(c.native()))
    return core::fail(StoreError::make(StoreErrorCode::PathEscape, std::string(kNotUtf8)));
  struct stat st {};
  if (::stat(c.c_str(), &st) != 0) {
    return core::fail(
        StoreError::make(StoreErrorCode::VaultNotFound,
                         "cannot stat the vault root: " +
                             std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISDIR(st.st_mode))
    return core::fail(
        StoreError::make(StoreErrorCode::NotADirectory, "the vault root is not a directory"));
  // Called only for its error: a root that has no display form is refused before a row is written
  // for it.
  OSTREL_TRY(display_pair(c));

  std::error_code dec;
  // `c` has its links resolved, so the data directory must be resolved as well or the component
  // comparison could miss an overlap. If that fails, the path as given is used.
  fs::path d = fs::canonical(data_dir_, dec);
  if (dec) d = data_dir_;
  // Both directions are refused. With data in "/srv/app/data", the vault "/srv/app" is stopped
  // here and "/srv/app/data/notes" by the next test.
  if (path_within(d, c)) {
    return core::fail(StoreError::make(StoreErrorCode::PersistFailed,
                                       "refusing to keep the vault registry inside a vault root"));
  }
  if (path_within(c, d)) {
    return core::fail(StoreError::make(StoreErrorCode::PersistFailed,
                                       "refusing to register a vault inside the app data dir"));
  }

  const std::string text = root_text(c);
  auto registered =
      OSTREL_TRY(query_one(conn_, "SELECT recent_id FROM vault_entry WHERE absolute_root=?1",
                           "find the registered vault root", text_column, text));
  // A row without an identity cannot be found by instance id. If its folder had moved here, the
  // lookup below would miss it and list the vault twice, so an unknown root has to wait until such
  // rows are filled.
  if (!registered && OSTREL_TRY(has_unresolved_identity_rows())) {
    return core::fail(StoreError::make(StoreErrorCode::IdentityConflict,
                                       "a legacy vault row is missing the identity needed to "
                                       "distinguish a move from a new vault"));
  }
  auto vault = OSTREL_TRY(identities_->load(c));
  std::string instance;
  if (registered) {
    auto stored = OSTREL_TRY(stored_instance_id(*registered));
    if (!stored)
      return core::fail(
          StoreError::make(StoreErrorCode::IdentityConflict, std::string(kNoDurableIdentity)));
    // The path alone is not enough: another vault may have been put where the registered one was,
    // and it must not inherit that row.
    if (*stored != vault.vault_instance_id()) {
      return core::fail(StoreError::make(
          StoreErrorCode::IdentityConflict,
          "the registered vault path now contains a different vault; register it explicitly"));
    }
    instance = OSTREL_TRY(identities_->ensure_persisted(c, vault));
  } else {
    // The identity is made durable before the comparison. If documents are shared with a live
    // vault, this folder is a copy, and the id given by fork_copy is the one looked up below.
    instance = OSTREL_TRY(identities_->ensure_persisted(c, vault));
    if (OSTREL_TRY(overlaps_a_live_vault(c, vault)))
      instance = OSTREL_TRY(identities_->fork_copy(c, vault));
  }

  const auto rows = OSTREL_TRY(instance_roots(instance));
  // Points into `rows`, which is const and lives to the end of the function. Rows for this root
  // and rows whose folder is live elsewhere are told apart; what remains is stale and counted in
  // neither.
  const std::pair<std::string, fs::path>* same = nullptr;
  std::size_t others = 0;
  for (const auto& row : rows) {
    if (same_path(row.second, c)) {
      if (!same) same = &row;
    } else if (is_live_directory(row.second)) {
      ++others;
    }
  }
  std::optional<std::string> recent_id;
  // The rows decide the case. This root alone keeps its id. No rows means a new vault. A live
  // vault elsewhere makes this one a copy. One stale row means the vault moved here. Several stale
  // rows are refused, since nothing tells which of them moved.
  if (same && others > 0) {
    return core::fail(StoreError::make(StoreErrorCode::IdentityConflict,
                                       "two live vault roots claim the same vault identity"));
  } else if (same) {
    recent_id = same->first;
  } else if (rows.empty()) {
    // a new vault: its recent id is derived in the upsert
  } else if (others > 0) {
    // recent_id stays empty, so the re-keyed copy gets its own row and the original keeps its id.
    instance = OSTREL_TRY(identities_->fork_copy(c, vault));
  } else if (rows.size() == 1) {
    // If the only row says "/old", which is gone, and the folder is now "/new", that row is
    // pointed at "/new". Recent id, display name and home flag stay, so references to the vault
    // keep working.
    OSTREL_TRY_VOID(
        run(conn_,
            "UPDATE vault_entry SET absolute_root=?1,last_opened_at=?2,vault_instance_id=?3 WHERE "
            "recent_id=?4",
            "move the registered vault", text, now, instance, rows.front().first));
    auto moved = OSTREL_TRY(entry(rows.front().first));
    if (!moved)
      return core::fail(StoreError::make(StoreErrorCode::Internal, "the moved vault row vanished"));
    return std::move(*moved);
  } else {
    return core::fail(StoreError::make(StoreErrorCode::IdentityConflict,
                                       "multiple stale vault rows claim the same vault identity"));
  }

  const std::string id = OSTREL_TRY(upsert_new_or_known(std::move(recent_id), text, now, instance));
  // Undoes the hiding done by forget. For a vault that is no preset it matches no row.
  OSTREL_TRY_VOID(run(conn_, "UPDATE preset_vault SET hidden=0 WHERE recent_id=?1",
                      "show the explicitly registered preset", id));
  auto out = OSTREL_TRY(entry(id));
  if (!out)
    return core::fail(
        StoreError::make(StoreErrorCode::Internal, "the vault row vanished after insert"));
  return std::move(*out);
}

}  // namespace ostrel::kb::registry
