#include "platform/credentials/development_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/core/sqlite.hpp"
#include "platform/credentials/keychain.hpp"

namespace ostrel::credentials {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS credentials ("
    " service TEXT NOT NULL,"
    " handle TEXT NOT NULL,"
    " secret BLOB NOT NULL,"
    " PRIMARY KEY (service, handle))";

StoreFailure sqlite_failure(const core::SqliteError& error) {
  return StoreFailure{core::describe(error)};
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Another user must not be able to read or swap the secrets: no component of
// the path is a symbolic link, and the directory belongs to this user and is
// writable by no one else. (The file's own owner is checked once it is open.)
core::Status<StoreFailure> check_layout(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return core::fail(StoreFailure{"development store path is not absolute"});
  std::size_t next = 1;
  while (next <= path.size()) {
    std::size_t slash = path.find('/', next);
    if (slash == std::string::npos) slash = path.size();
    const std::string prefix = path.substr(0, slash);
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      // Only the file itself may be missing: it is created next.
      if (errno == ENOENT && slash == path.size()) break;
      return core::fail(StoreFailure{errno_text("development store path stat failed")});
    }
    if (S_ISLNK(info.st_mode))
      return core::fail(StoreFailure{"development store path has a symbolic link"});
    next = slash + 1;
  }
  const std::string directory = path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
  struct stat dir {};
  if (::lstat(directory.c_str(), &dir) != 0)
    return core::fail(StoreFailure{errno_text("development store directory stat failed")});
  if (dir.st_uid != ::geteuid())
    return core::fail(StoreFailure{"development store directory belongs to another user"});
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::fail(StoreFailure{"development store directory is writable by others"});
  }
  return {};
}

// Creates the file owner-only before SQLite sees it (SQLite gives its
// journal the main file's mode), and narrows an existing file to 0600.
// A symbolic link or anything but a regular file is refused.
core::Status<StoreFailure> prepare_file(const std::string& path) {
  OSTREL_TRY_VOID(check_layout(path));
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kDevelopmentStoreMode);
  if (fd < 0)
    return core::fail(
        StoreFailure{std::string("development store open failed: ") + std::strerror(errno)});
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = std::string("development store stat failed: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "development store is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    problem = "development store file belongs to another user";
  } else if ((info.st_mode & 07777) != kDevelopmentStoreMode &&
             ::fchmod(fd, kDevelopmentStoreMode) != 0) {
    problem = std::string("development store chmod failed: ") + std::strerror(errno);
  }
  ::close(fd);
  if (!problem.empty()) return core::fail(StoreFailure{problem});
  return {};
}

core::Result<core::Database, StoreFailure> open_store(const std::string& path) {
  OSTREL_TRY_VOID(prepare_file(path));
  core::SqliteOpenOptions options;
  options.wal = false;  // one file, no WAL copies of old pages
  auto db = core::Database::open(path, options);
  if (!db) return core::fail(sqlite_failure(db.error()));
  if (auto status = db->exec("PRAGMA secure_delete = ON"); !status)
    return core::fail(sqlite_failure(status.error()));
  if (auto status = db->exec(kSchema); !status) return core::fail(sqlite_failure(status.error()));
  return std::move(*db);
}

}  // namespace

core::Result<std::optional<Secret>, StoreFailure> DevelopmentStore::read(
    const KeychainEntry& entry) const {
  auto db = OSTREL_TRY(open_store(path_));
  auto stmt = db.prepare("SELECT secret FROM credentials WHERE service = ?1 AND handle = ?2");
  if (!stmt) return core::fail(sqlite_failure(stmt.error()));
  if (auto bound = stmt->bind_all(entry.service, entry.account); !bound)
    return core::fail(sqlite_failure(bound.error()));
  auto row = stmt->step();
  if (!row) return core::fail(sqlite_failure(row.error()));
  if (!*row) return std::optional<Secret>();
  // Copied straight from SQLite's buffer into the self-wiping one.
  sqlite3_stmt* raw = stmt->handle();
  const void* bytes = sqlite3_column_blob(raw, 0);
  const int length = sqlite3_column_bytes(raw, 0);
  return std::optional<Secret>(Secret(std::string_view(
      static_cast<const char*>(bytes), bytes ? static_cast<std::size_t>(length) : 0)));
}

core::Status<StoreFailure> DevelopmentStore::write(const KeychainEntry& entry,
                                                   std::string_view secret) const {
  auto db = OSTREL_TRY(open_store(path_));
  auto stmt = db.prepare(
      "INSERT INTO credentials (service, handle, secret) VALUES (?1, ?2, ?3)"
      " ON CONFLICT (service, handle) DO UPDATE SET secret = excluded.secret");
  if (!stmt) return core::fail(sqlite_failure(stmt.error()));
  const std::span<const std::uint8_t> blob(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                           secret.size());
  if (auto bound = stmt->bind_all(entry.service, entry.account, blob); !bound) {
    return core::fail(sqlite_failure(bound.error()));
  }
  if (auto done = stmt->run(); !done) return core::fail(sqlite_failure(done.error()));
  return {};
}

core::Status<StoreFailure> DevelopmentStore::erase(const KeychainEntry& entry) const {
  auto db = OSTREL_TRY(open_store(path_));
  auto stmt = db.prepare("DELETE FROM credentials WHERE service = ?1 AND handle = ?2");
  if (!stmt) return core::fail(sqlite_failure(stmt.error()));
  if (auto bound = stmt->bind_all(entry.service, entry.account); !bound)
    return core::fail(sqlite_failure(bound.error()));
  if (auto done = stmt->run(); !done) return core::fail(sqlite_failure(done.error()));
  return {};
}

// Here rather than beside the other stores: only tests call it, so programs
// that never do link neither this store nor the name of its variable.
core::Result<Keychain, CredentialError> Keychain::development(std::string service) {
  const char* path = std::getenv(kDevelopmentStoreVariable);
  if (path == nullptr || path[0] != '/') return core::fail(CredentialError::credential_unavailable);
  return Keychain(std::move(service), std::make_shared<const DevelopmentStore>(path));
}

}  // namespace ostrel::credentials
