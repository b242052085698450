/*
 * Opens the registry database and turns its rows into the entries shown to users.
 * VaultRegistry::open creates the tables, adds columns an older file lacks, seeds the setup states
 * and then fills in missing vault identities, in that order, since each step relies on the tables
 * or columns before it. On the reading side stored_row checks and decodes a row, and project adds
 * the display names and the folder's present availability. Database errors pass through
 * registry_failure, which chooses the store error code and the wording.
 */
#include "contexts/knowledge-base/registry/registry.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "contexts/knowledge-base/registry/registry_sql.hpp"
#include "platform/core/fnv.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::registry {
namespace fs = std::filesystem;
using detail::is_live_directory;
using detail::meta_value;
using detail::run;
namespace {

// IF NOT EXISTS leaves an older table as it is, so a column added to this text alone would not
// reach existing files; migrate has to add it as well. The UNIQUE root allows one row for each
// stored path.
constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS vault_entry(recent_id TEXT PRIMARY KEY, absolute_root TEXT NOT "
    "NULL UNIQUE,"
    " last_opened_at INTEGER NOT NULL, home INTEGER NOT NULL DEFAULT 0, display_name TEXT,"
    " vault_instance_id TEXT);"
    "CREATE TABLE IF NOT EXISTS preset_vault(preset_key TEXT PRIMARY KEY, recent_id TEXT NOT NULL "
    "UNIQUE,"
    " hidden INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS registry_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr std::string_view kNoBoundedName =
    "a filesystem root cannot be a vault: it has no bounded name";

// Code 0 marks a message of the registry's own, which database_text passes on without SQLite's
// wording.
core::SqliteError library_error(std::string message) {
  return core::SqliteError{0, 0, std::move(message)};
}

bool absolute_like_name(std::string_view text) { return absolute_like(text); }

// The last plain component of a path: empty and "." pieces are skipped,
// a final ".." or the root has none.
struct Split {
  std::optional<std::string> name;
  // Also unset when the path has a single component.
  std::optional<std::string> parent_name;
};

// Works on the text alone, without touching the disk. "/srv/team/Notes/" gives the pieces "",
// "srv", "team", "Notes" and ""; the empty ones are dropped, leaving "Notes" as the name and
// "team" as its parent.
Split split_names(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view text = path;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    start = end + 1;
  }
  Split out;
  // The text does not tell which folder ".." stands for, and bytes that are not UTF-8 cannot be
  // shown as text, so neither serves as a name.
  auto usable = [](std::string_view piece) -> std::optional<std::string> {
    if (piece == ".." || !core::is_valid_utf8(piece)) return std::nullopt;
    return std::string(piece);
  };
  if (parts.empty()) return out;
  out.name = usable(parts.back());
  if (parts.size() >= 2) out.parent_name = usable(parts[parts.size() - 2]);
  return out;
}

StoreStatus migrate(core::Database& db) {
  // Column 1 of table_info is the column's name. SQLite has no conditional ADD COLUMN, so the
  // present columns are read first; this lets the migration run at every open and do nothing once
  // both exist.
  const auto columns =
      OSTREL_TRY(detail::query_all(db, "PRAGMA table_info(vault_entry)", "read the vault schema",
                                   [](core::Statement& s) { return s.column_text(1); }));
  auto has = [&](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  if (!has("display_name")) {
    if (auto r = db.exec("ALTER TABLE vault_entry ADD COLUMN display_name TEXT"); !r) {
      return core::fail(registry_failure("migrate the vault registry", r.error()));
    }
  }
  // Rows that were there before the column get NULL, which is what hydrate_live_identity_rows
  // looks for.
  if (!has("vault_instance_id")) {
    if (auto r = db.exec("ALTER TABLE vault_entry ADD COLUMN vault_instance_id TEXT"); !r) {
      return core::fail(registry_failure("migrate the vault registry", r.error()));
    }
  }
  return {};
}

// The starter state: "skipped" for a registry that predates starter content.
StoreStatus initialize_state(core::Database& db, bool existed) {
  // OR IGNORE keeps the first answer. A new registry stores "pending"; at its second open the file
  // exists and "skipped" is offered, but the stored "pending" stays.
  return run(db, "INSERT OR IGNORE INTO registry_meta(key,value) VALUES(?1,?2)",
             "initialize first-install content", kInitialContentKey,
             std::string_view(existed ? "skipped" : "pending"));
}

StoreStatus record_home_setup(core::Database& db, bool existed) {
  constexpr std::string_view kInsert = "INSERT INTO registry_meta(key,value) VALUES(?1,?2)";
  // A file that did not exist before this open has no such row yet, so a plain INSERT is enough.
  if (!existed)
    return run(db, kInsert, "record pending first Home", kHomeSetupKey, kPendingFirstHome);
  auto value = OSTREL_TRY(meta_value(db, kHomeSetupKey, "read the legacy Home setup state"));
  // A recorded state, whatever its value, outranks what the rows suggest.
  if (value) return {};
  auto exists = OSTREL_TRY(detail::query_one(
      db, "SELECT EXISTS(SELECT 1 FROM vault_entry WHERE home=1)", "read the legacy Home binding",
      [](core::Statement& s) { return s.column_int64(0); }));
  const bool has_home = exists.value_or(0) != 0;
  // An older registry that already has a Home gets no state row here; ensure_home finds that Home
  // by its flag before it reads the state.
  if (has_home) return {};
  return run(db, kInsert, "record the legacy pending Home", kHomeSetupKey, kPendingFirstHome);
}

}  // namespace

core::Result<StoredRow, core::SqliteError> stored_row(const core::Statement& row) {
  sqlite3_stmt* s = row.handle();
  // SQLite columns may hold values of another type than declared, so the stored type is checked.
  // This comes before the column reads, because a text conversion can change what
  // sqlite3_column_type reports.
  auto expect = [&](int col, int type, bool nullable) -> bool {
    const int actual = sqlite3_column_type(s, col);
    return actual == type || (nullable && actual == SQLITE_NULL);
  };
  if (row.column_count() < 5 || !expect(0, SQLITE_TEXT, false) || !expect(1, SQLITE_TEXT, false) ||
      !expect(2, SQLITE_TEXT, true) || !expect(3, SQLITE_INTEGER, false) ||
      !expect(4, SQLITE_INTEGER, false)) {
    return core::fail(library_error("a stored vault row has a column of the wrong type"));
  }
  StoredRow out;
  out.recent_id = row.column_text(0);
  out.absolute_root = row.column_text(1);
  out.display_name = row.column_optional_text(2);
  const std::int64_t opened = row.column_int64(3);
  // A negative time becomes 0; cast directly, -1 would turn into 18446744073709551615.
  out.last_opened_at = opened < 0 ? 0 : static_cast<std::uint64_t>(opened);
  out.home = row.column_int64(4) != 0;
  return out;
}

// The location shows at most two components, so the full path is not displayed: "/srv/team/Notes"
// gives "Notes" and "team/Notes", while "/srv" gives "srv" for both. A path without a usable last
// component fails with PathEscape.
StoreResult<std::pair<std::string, std::string>> display_pair(const fs::path& root) {
  const Split names = split_names(root.string());
  if (!names.name)
    return core::fail(StoreError::make(StoreErrorCode::PathEscape, std::string(kNoBoundedName)));
  std::string location = names.parent_name ? *names.parent_name + "/" + *names.name : *names.name;
  return std::pair{*names.name, std::move(location)};
}

StoreResult<VaultEntry> project(std::string_view recent_id, std::string_view absolute_root,
                                const std::optional<std::string>& display_name,
                                std::uint64_t last_opened_at, bool home) {
  auto pair = display_pair(fs::path(std::string(absolute_root)));
  if (!pair) {
    return core::fail(StoreError::make(
        pair.error().code(), "a stored vault row cannot be projected: " + pair.error().message()));
  }
  VaultEntry entry;
  entry.recent_id = std::string(recent_id);
  entry.display_name = pair->first;
  if (display_name) {
    // A stored name that is blank, too long or looks like an absolute path gives way to the
    // folder's name. Trimming serves the blank test only; an accepted name keeps its outer spaces.
    if (!core::trim_white_space(*display_name).empty() &&
        core::scalar_count(*display_name) <= kDisplayNameMaxChars &&
        !absolute_like_name(*display_name)) {
      entry.display_name = *display_name;
    }
  }
  entry.display_location = std::move(pair->second);
  // Looked up on disk at each projection and not stored, so an entry tells how the folder stood at
  // that moment.
  entry.availability = is_live_directory(fs::path(std::string(absolute_root)))
                           ? VaultAvailability::ok
                           : VaultAvailability::stale;
  entry.last_opened_at = last_opened_at;
  entry.home = home;
  return entry;
}

StoreResult<VaultEntry> project(const StoredRow& row) {
  return project(row.recent_id, row.absolute_root, row.display_name, row.last_opened_at, row.home);
}

namespace {

// The library's text for the error: its own message, preceded by the
// code's general wording only when the message does not already say it.
std::string database_text(const core::SqliteError& error) {
  // Code 0 is SQLite's success code, whose general text would only confuse the message.
  if (error.code == 0) return error.message;
  const std::string_view general = sqlite3_errstr(error.code);
  if (error.message.empty()) return std::string(general);
  if (std::string_view(error.message).find(general) != std::string_view::npos) return error.message;
  return core::describe(error);
}

}  // namespace

// Permission and read-only errors become PermissionDenied, a file that is no database
// ConfigCorrupt, and the rest PersistFailed. Home selection branches on these codes, so changing
// the mapping changes when it falls back to another folder. "open" gives "cannot open the vault
// registry: ", and "record the preset" gives "cannot record the preset in the vault registry: ".
StoreError registry_failure(std::string_view phrase, const core::SqliteError& error) {
  // Bare verbs ("open", "read") need their object; full phrases name it.
  const bool bare = phrase.find(' ') == std::string_view::npos;
  std::string head = "cannot " + std::string(phrase) +
                     (bare ? " the vault registry: " : " in the vault registry: ");
  if (error.code == SQLITE_PERM || error.code == SQLITE_READONLY) {
    return StoreError::make(StoreErrorCode::PermissionDenied, head + database_text(error));
  }
  if (error.code == SQLITE_NOTADB)
    return StoreError::make(StoreErrorCode::ConfigCorrupt, head + "it is not a readable database");
  return StoreError::make(StoreErrorCode::PersistFailed, head + database_text(error));
}

// The same root text gives the same id. Nothing is normalised here, so "/srv/Notes" and
// "/srv/Notes/" are hashed as different texts.
std::string derived_recent_id(std::string_view root_text) {
  return "rv-" + core::fnv1a64_hex(root_text);
}

StoreResult<VaultRegistry> VaultRegistry::open(const fs::path& data_dir,
                                               VaultIdentityPort& identities) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return core::fail(StoreError::make(StoreErrorCode::PersistFailed,
                                       "cannot create the registry data dir: " + ec.message()));
  const fs::path file = data_dir / std::string(kDatabaseFile);
  struct stat st {};
  // Must be read before the database is opened, since opening may create the file and a first
  // install would then pass for an older registry.
  const bool existed = ::stat(file.c_str(), &st) == 0;

  // The connection comes up with the same three settings the schema batch
  // repeats; a foreign file fails here already.
  auto db = core::Database::open(file.string());
  if (!db) return core::fail(registry_failure("open", db.error()));
  if (auto r = db->exec(kSchemaBatch); !r) return core::fail(registry_failure("open", r.error()));
  OSTREL_TRY_VOID(migrate(*db));
  OSTREL_TRY_VOID(initialize_state(*db, existed));
  OSTREL_TRY_VOID(record_home_setup(*db, existed));
  VaultRegistry registry(std::move(*db), data_dir, identities);
  OSTREL_TRY_VOID(registry.hydrate_live_identity_rows());
  return registry;
}

// Fills in missing instance ids as far as the folders allow. A folder that is away, does not load
// or cannot persist its identity is skipped and tried again at the next open; only a database
// error makes the open fail. ensure_persisted may write to the vault folder.
StoreStatus VaultRegistry::hydrate_live_identity_rows() {
  const auto rows = OSTREL_TRY(detail::query_all(
      conn_, "SELECT recent_id,absolute_root FROM vault_entry WHERE vault_instance_id IS NULL",
      "read legacy vault identities", [](core::Statement& s) {
        return std::pair{s.column_text(0), s.column_text(1)};
      }));
  for (const auto& [recent_id, root] : rows) {
    const fs::path path(root);
    if (!is_live_directory(path)) continue;
    auto loaded = identities_->load(path);
    if (!loaded) continue;
    auto instance = identities_->ensure_persisted(path, *loaded);
    if (!instance) continue;
    // The repeated NULL test keeps an id that was stored after the rows were read.
    OSTREL_TRY_VOID(run(conn_,
                        "UPDATE vault_entry SET vault_instance_id=?1 WHERE recent_id=?2 AND "
                        "vault_instance_id IS NULL",
                        "hydrate a legacy vault identity", *instance, recent_id));
  }
  return {};
}

}  // namespace ostrel::kb::registry
