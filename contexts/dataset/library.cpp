/*
 * Keeps a catalog of datasets beside one SQLite file for each, and creates, opens, registers,
 * renames and unregisters them. Access to a registered dataset goes through the catalog first,
 * then the file type, then the metadata row, so later code gets a connection that has passed all
 * three. Changes to the catalog read the whole list, edit it in memory and replace the file
 * through save_catalog. Creating a dataset writes and flushes its file before the catalog names
 * it, and store_state later rewrites the state inside a transaction the caller holds.
 */
#include "contexts/dataset/library.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "contexts/dataset/file_port.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/state_cache.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::dataset {
namespace fs = std::filesystem;

namespace {

core::SqliteOpenOptions dataset_open_options(bool create) {
  core::SqliteOpenOptions options;
  options.create = create;
  options.wal = false;  // dataset files keep SQLite's rollback journal
  options.busy_timeout_ms = kBusyTimeoutMs;
  return options;
}

// Whole-file read through the port; errno is kept for the caller.
bool read_file(const fs::path& path, std::string& out, int& err) {
  FilePort& port = file_port();
  int fd = port.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = port.read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno; catalog() tells a missing file from an
      // unreadable one by this value.
      err = errno;
      port.close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  port.close(fd);
  return true;
}

// A write may take only part of the bytes: if 4 of 10 are taken, the next call starts at the
// fifth. A call interrupted by a signal is repeated with the same bytes.
bool write_all(int fd, std::string_view bytes) {
  FilePort& port = file_port();
  while (!bytes.empty()) {
    ssize_t n = port.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushing a file does not by itself make its name durable; a new or renamed entry needs its
// directory flushed too.
bool fsync_dir(const fs::path& dir) {
  FilePort& port = file_port();
  int fd = port.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = port.fsync(fd) == 0;
  port.close(fd);
  return ok;
}

// No entries give "[]". An id or name that cannot be written as a JSON string fails the whole
// text, so a partial list is never returned.
Result<std::string> catalog_text(const std::vector<LibraryRef>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":";
    bool ok = core::append_json_string(out, entries[i].id);
    out += ",\"name\":";
    ok = ok && core::append_json_string(out, entries[i].name);
    out += '}';
    if (!ok) return core::fail(DatasetErrorCode::SerializationFailed);
  }
  out += ']';
  return out;
}

// One malformed entry rejects the whole list, so that a later save cannot silently drop it.
// Members other than id and name are ignored and do not survive the next save.
std::optional<std::vector<LibraryRef>> parse_catalog(std::string_view text) {
  auto tree = core::parse_json(text, {.reject_duplicate_keys = false});
  if (!tree || !tree->is_array()) return std::nullopt;
  std::vector<LibraryRef> entries;
  entries.reserve(tree->size());
  for (const Json& e : *tree) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id");
    auto name = e.find("name");
    if (id == e.end() || name == e.end() || !id->is_string() || !name->is_string()) {
      return std::nullopt;
    }
    entries.push_back({id->get<std::string>(), name->get<std::string>()});
  }
  return entries;
}

// The names a new name must differ from. With skip set, the entry of except_id is left out, which
// lets rename keep a dataset's own name from counting as taken.
std::vector<std::string> names_of(const std::vector<LibraryRef>& entries,
                                  std::string_view except_id = {}, bool skip = false) {
  std::vector<std::string> out;
  for (const LibraryRef& e : entries) {
    if (skip && e.id == except_id) continue;
    out.push_back(e.name);
  }
  return out;
}

bool registered(const std::vector<LibraryRef>& entries, std::string_view id) {
  for (const LibraryRef& e : entries) {
    if (e.id == id) return true;
  }
  return false;
}

// Failures are ignored because the caller already has an error to return. The "-journal" file is
// SQLite's rollback journal, which an interrupted write can leave beside the database.
void remove_file_quietly(const fs::path& path) {
  file_port().unlink(path.c_str());
  fs::path journal = path;
  journal += "-journal";
  file_port().unlink(journal.c_str());
}

// Steps of the first write of a dataset file; the connection is closed by
// the caller.
Status write_new_file(core::Database& db, const std::string& id, const State& state) {
  const DatasetError storage = DatasetErrorCode::StorageUnavailable;
  // The CHECK on id keeps the state table to a single row, the one store_state updates. On an
  // early return the transaction stays open, and closing the connection rolls it back.
  if (!db.exec("BEGIN IMMEDIATE; "
               "CREATE TABLE metadata(format TEXT NOT NULL, schema_version INTEGER NOT NULL, "
               "library_id TEXT NOT NULL); "
               "CREATE TABLE state(id INTEGER PRIMARY KEY CHECK(id=1), data TEXT NOT NULL);")) {
    return core::fail(storage);
  }
  {
    auto stmt = db.prepare("INSERT INTO metadata VALUES (?1, ?2, ?3)");
    if (!stmt || !stmt->bind_all(kFileFormat, kWrittenSchemaVersion, id) || !stmt->run()) {
      return core::fail(storage);
    }
  }
  std::string text = OSTREL_TRY(write_state_text(state));
  {
    auto stmt = db.prepare("INSERT INTO state VALUES (1, ?1)");
    if (!stmt || !stmt->bind(1, text) || !stmt->run()) return core::fail(storage);
  }
  if (!db.exec("COMMIT")) return core::fail(storage);
  return {};
}

}  // namespace

DatasetStore::DatasetStore(const fs::path& app_data_dir)
    : root_(app_data_dir / std::string(kLibraryDirName)), cache_(std::make_shared<StateCache>()) {}

Result<std::vector<LibraryRef>> DatasetStore::catalog() const {
  struct stat st {};
  // lstat does not follow links, so a root that is a symbolic link is refused even when it points
  // to a directory. A root that does not exist passes here and ends as ENOENT below, giving an
  // empty list.
  if (file_port().lstat(root_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return core::fail(DatasetErrorCode::PathInvalid);
  }
  std::string text;
  int err = 0;
  if (!read_file(root_ / std::string(kCatalogName), text, err)) {
    if (err == ENOENT) return std::vector<LibraryRef>{};
    return core::fail(DatasetErrorCode::CatalogUnavailable);
  }
  auto entries = parse_catalog(text);
  if (!entries) return core::fail(DatasetErrorCode::CatalogInvalid);
  return std::move(*entries);
}

Status DatasetStore::ensure_root() const {
  const DatasetError storage = DatasetErrorCode::StorageUnavailable;
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) {
    struct stat st {};
    if (file_port().lstat(root_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && S_ISLNK(st.st_mode)) {
      return core::fail(DatasetErrorCode::PathInvalid);
    }
    return core::fail(storage);
  }
  // create_directories also succeeds on a link to a directory, so the type is checked again before
  // the mode is changed; chmod would follow the link.
  struct stat st {};
  if (file_port().lstat(root_.c_str(), &st) != 0) return core::fail(storage);
  if (!S_ISDIR(st.st_mode)) return core::fail(DatasetErrorCode::PathInvalid);
  if (file_port().chmod(root_.c_str(), 0700) != 0) return core::fail(storage);
  return {};
}

Status DatasetStore::save_catalog(const std::vector<LibraryRef>& entries) const {
  const DatasetError storage = DatasetErrorCode::StorageUnavailable;
  OSTREL_TRY_VOID(ensure_root());
  std::string text = OSTREL_TRY(catalog_text(entries));
  // A fresh id in the name together with O_EXCL means the temporary file is always a new one,
  // never a leftover being overwritten.
  std::string tmp_id = OSTREL_TRY(fresh_id());
  fs::path tmp = root_ / ("catalog-" + tmp_id + ".tmp");
  fs::path target = root_ / std::string(kCatalogName);
  FilePort& port = file_port();
  int fd = port.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(storage);
  bool ok = port.fchmod(fd, 0600) == 0 && write_all(fd, text) && port.fsync(fd) == 0;
  // The close comes first in the expression so that the descriptor is released even when an
  // earlier step failed. A failing close counts as a failed write.
  ok = port.close(fd) == 0 && ok;
  if (!ok || port.rename(tmp.c_str(), target.c_str()) != 0) {
    port.unlink(tmp.c_str());
    return core::fail(storage);
  }
  // The rename has already happened here, so this error can be returned while the new catalog is
  // in place. create_with_builder rereads the catalog for that reason.
  if (!fsync_dir(root_)) return core::fail(storage);
  return {};
}

Result<fs::path> DatasetStore::file_path(std::string_view id) const {
  // The UUID check also keeps separators and ".." out of the file name, so the path stays directly
  // under the root.
  if (!core::parse_uuid(id)) return core::fail(DatasetErrorCode::IdInvalid);
  return root_ / (std::string(id) + ".sqlite");
}

Result<core::Database> DatasetStore::open_file(std::string_view id) const {
  fs::path path = OSTREL_TRY(file_path(id));
  struct stat st {};
  if (file_port().lstat(path.c_str(), &st) != 0)
    return core::fail(DatasetErrorCode::FileUnavailable);
  // A symbolic link is not a regular file to lstat, so it is refused here even if it leads to a
  // valid dataset.
  if (!S_ISREG(st.st_mode)) return core::fail(DatasetErrorCode::PathInvalid);
  auto db = core::Database::open(path.string(), dataset_open_options(false));
  if (!db) {
    // The wrapper reads the schema on open; a file that is no database is
    // a format question, not an unavailable file.
    if (db.error().code == SQLITE_NOTADB || db.error().code == SQLITE_CORRUPT) {
      return core::fail(DatasetErrorCode::FormatUnsupported);
    }
    return core::fail(DatasetErrorCode::FileUnavailable);
  }
  OSTREL_TRY_VOID(check_metadata(*db, id));
  return std::move(*db);
}

Status check_metadata(core::Database& db, std::string_view id) {
  // A file another process holds locked is unavailable for now, not of
  // another format.
  auto busy = [](const core::SqliteError& e) {
    return e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED;
  };
  auto stmt = db.prepare("SELECT format, schema_version, library_id FROM metadata LIMIT 1");
  if (!stmt)
    return core::fail(DatasetError(busy(stmt.error()) ? DatasetErrorCode::FileUnavailable
                                                      : DatasetErrorCode::FormatUnsupported));
  auto row = stmt->step();
  if (!row && busy(row.error())) return core::fail(DatasetErrorCode::FileUnavailable);
  if (!row || !*row) return core::fail(DatasetErrorCode::FormatUnsupported);
  // The stored types are checked first because SQLite's column readers convert: a text version
  // would otherwise be read as a number.
  sqlite3_stmt* raw = stmt->handle();
  if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
      sqlite3_column_type(raw, 2) != SQLITE_TEXT) {
    return core::fail(DatasetErrorCode::FormatUnsupported);
  }
  std::string format = stmt->column_text(0);
  std::int64_t version = stmt->column_int64(1);
  std::string library_id = stmt->column_text(2);
  if (format != kFileFormat || library_id != id)
    return core::fail(DatasetErrorCode::FormatUnsupported);
  // With the newest version at 6, a 7 is too new, 0 or less is unsupported, and 1 to 6 pass.
  if (version > kNewestSchemaVersion) return core::fail(DatasetErrorCode::SchemaTooNew);
  if (version <= 0) return core::fail(DatasetErrorCode::SchemaUnsupported);
  return {};
}

Result<core::Database> DatasetStore::open(std::string_view id) const {
  auto entries = OSTREL_TRY(catalog());
  if (!registered(entries, id)) return core::fail(DatasetErrorCode::NotRegistered);
  return open_file(id);
}

// The inner block closes the connection before the path is handed out; the open serves only to run
// the checks.
Result<fs::path> DatasetStore::registered_path(std::string_view id) const {
  { auto db = OSTREL_TRY(open(id)); }
  return file_path(id);
}

Result<LibraryRef> DatasetStore::create(std::string_view name) const {
  return create_with_seed(name, "empty");
}

Result<LibraryRef> DatasetStore::create_with_builder(std::string_view wanted,
                                                     const StateBuilder& builder) const {
  const DatasetError storage = DatasetErrorCode::StorageUnavailable;
  auto entries = OSTREL_TRY(catalog());
  std::string name = OSTREL_TRY(names::unique_name(wanted, names_of(entries)));
  OSTREL_TRY_VOID(ensure_root());
  std::string id = OSTREL_TRY(fresh_id());
  State state = OSTREL_TRY(builder(id));
  // Object names are made unique in state order, each against those already settled, so the first
  // holder of a name has priority over later ones.
  std::vector<std::string> earlier;
  for (Object& o : state.objects) {
    o.name = OSTREL_TRY(names::unique_name(o.name, earlier));
    earlier.push_back(o.name);
  }
  fs::path path = OSTREL_TRY(file_path(id));

  // Created with its final mode, so no other reader ever sees it wider.
  FilePort& port = file_port();
  // O_EXCL makes an existing file an error instead of something to overwrite. SQLite then opens
  // the empty file as a new database, which is why the open below does not ask for creation.
  int fd = port.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(storage);
  bool mode_ok = port.fchmod(fd, 0600) == 0;
  port.close(fd);
  if (!mode_ok) {
    remove_file_quietly(path);
    return core::fail(storage);
  }
  // The connection lives inside the lambda, so it is closed before the directory is flushed or the
  // file removed.
  Status written = [&]() -> Status {
    auto db = core::Database::open(path.string(), dataset_open_options(false));
    if (!db) return core::fail(storage);
    OSTREL_TRY_VOID(write_new_file(*db, id, state));
    return {};
  }();
  // The file and its directory entry are on disk before the catalog names it.
  if (written && !fsync_dir(root_)) written = core::fail(storage);
  if (written) {
    entries.push_back({id, name});
    written = save_catalog(entries);
    if (!written) {
      // A catalog that did reach disk names the file: keep it reachable.
      auto now = catalog();
      // The error is still returned, but the file stays because a catalog entry now points to it.
      if (now && registered(*now, id)) return core::fail(written.error());
    }
  }
  if (!written) {
    remove_file_quietly(path);
    return core::fail(written.error());
  }
  return LibraryRef{id, name};
}

// The file is checked before the catalog is read, so an entry is added only for a dataset that
// opens under this id. The wanted name may be changed to keep names unique.
Result<LibraryRef> DatasetStore::register_dataset(std::string_view id,
                                                  std::string_view wanted) const {
  { auto db = OSTREL_TRY(open_file(id)); }
  auto entries = OSTREL_TRY(catalog());
  if (registered(entries, id)) return core::fail(DatasetErrorCode::AlreadyRegistered);
  std::string name = OSTREL_TRY(names::unique_name(wanted, names_of(entries)));
  entries.push_back({std::string(id), name});
  OSTREL_TRY_VOID(save_catalog(entries));
  return LibraryRef{std::string(id), name};
}

Result<LibraryRef> DatasetStore::register_path(const fs::path& path) const {
  const DatasetError invalid = DatasetErrorCode::PathInvalid;
  if (!path.has_stem()) return core::fail(invalid);
  std::string stem = path.stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) return core::fail(invalid);
  fs::path expected = OSTREL_TRY(file_path(stem));
  if (path.extension() != ".sqlite") return core::fail(invalid);
  std::error_code ec1, ec2;
  // Both paths are resolved before comparison, so different spellings of the same file match,
  // while a copy in another directory with the same name does not.
  fs::path a = fs::canonical(path, ec1);
  fs::path b = fs::canonical(expected, ec2);
  if (ec1 || ec2 || a != b) return core::fail(invalid);
  return register_dataset(stem, kRecoveredName);
}

Status DatasetStore::rename(std::string_view id, std::string_view wanted) const {
  { auto db = OSTREL_TRY(open(id)); }
  auto entries = OSTREL_TRY(catalog());
  std::string name = OSTREL_TRY(names::unique_name(wanted, names_of(entries, id, true)));
  for (LibraryRef& e : entries) {
    if (e.id == id) {
      e.name = std::move(name);
      return save_catalog(entries);
    }
  }
  return core::fail(DatasetErrorCode::NotRegistered);
}

// The dataset must pass the checks of open() before its entry is dropped.
Status DatasetStore::remove(std::string_view id) const {
  { auto db = OSTREL_TRY(open(id)); }
  auto entries = OSTREL_TRY(catalog());
  std::erase_if(entries, [&](const LibraryRef& e) { return e.id == id; });
  return save_catalog(entries);
}

Result<std::int64_t> schema_version(core::Database& db) {
  auto stmt = db.prepare("SELECT schema_version FROM metadata LIMIT 1");
  if (!stmt) return core::fail(DatasetErrorCode::StateInvalid);
  auto row = stmt->step();
  if (!row || !*row || sqlite3_column_type(stmt->handle(), 0) != SQLITE_INTEGER) {
    return core::fail(DatasetErrorCode::StateInvalid);
  }
  return stmt->column_int64(0);
}

Status store_state(core::Database& db, const State& state, std::int64_t current_version,
                   std::vector<std::string>* record_texts) {
  const DatasetError write = DatasetErrorCode::WriteUnavailable;
  std::int64_t own = state.relations.empty() ? kWrittenSchemaVersion : kRelationSchemaVersion;
  // The version never goes down: a file at 6 whose state has lost its last relation has an own
  // version of 5 and stays at 6. A file at 5 that gains a relation moves to 6.
  std::int64_t version = std::max(current_version, own);
  // The trigger rejects only a lower version, so writing 6 over 6 passes. It is stored in the file
  // and therefore also stops other programs that update the version through SQLite.
  if (version > kWrittenSchemaVersion &&
      !db.exec("CREATE TRIGGER IF NOT EXISTS dataset_relation_schema_guard BEFORE UPDATE OF "
               "schema_version ON metadata WHEN NEW.schema_version < OLD.schema_version BEGIN "
               "SELECT RAISE(ABORT,'DATASET_SCHEMA_TOO_NEW'); END;")) {
    return core::fail(write);
  }
  {
    auto stmt = db.prepare("UPDATE metadata SET schema_version=?1");
    if (!stmt || !stmt->bind(1, version) || !stmt->run()) return core::fail(write);
  }
  // On a failure here the version update has already run; the caller must roll back its
  // transaction to undo it.
  std::string text =
      OSTREL_TRY(record_texts ? write_state_text(state, *record_texts) : write_state_text(state));
  auto stmt = db.prepare("UPDATE state SET data=?1 WHERE id=1");
  if (!stmt) return core::fail(write);
  // Bound in place: the text outlives the statement, and a copy of tens of
  // megabytes would be the largest cost of the write after the file itself.
  if (sqlite3_bind_text64(stmt->handle(), 1, text.data(), text.size(), SQLITE_STATIC,
                          SQLITE_UTF8) != SQLITE_OK ||
      !stmt->run()) {
    return core::fail(write);
  }
  return {};
}

}  // namespace ostrel::dataset
