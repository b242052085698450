/*
 * Brings SQLite files of other programs into the library, first as a preview and then as a new
 * dataset. inspect_external opens the chosen file, or a private copy when a log or journal lies
 * beside it, restricts the connection, and fills a candidate with tables, columns, sample rows and
 * digests. import_external_configured later reads all rows through that same connection and builds
 * a complete State from them. The token, a digest that covers the file's device and inode as well
 * as its content, ties both steps together: each compares it again and fails if the file changed.
 */
#include "contexts/dataset/external.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>

#include "contexts/dataset/local_import.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "contexts/dataset/state_loading.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/text.hpp"

namespace ostrel::dataset {
namespace fs = std::filesystem;

// The connection is closed first because the folder holds the database it has open. An error while
// removing is dropped, since a deleter has nobody to report to; sweep_copies can remove the rest
// after this process has ended.
void ExternalConnectionClose::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
  if (!copy_folder.empty()) {
    std::error_code ec;
    fs::remove_all(copy_folder, ec);
  }
}

namespace external {
namespace {

const DatasetError kInvalid = DatasetErrorCode::ExternalInvalid;

// Owns one prepared statement and finalizes it at the end of the scope. Finalizing null does
// nothing, so a Stmt whose preparation failed needs no special care. Copying is off because two
// owners would finalize the same statement twice.
struct Stmt {
  sqlite3_stmt* raw = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(raw); }
};

// Compiles the first statement of the text. SQLite answers OK with a null statement when the text
// holds none, so the pointer is checked as well. `stmt` must still be empty, as its pointer is
// overwritten without being finalized.
bool prepare(sqlite3* db, const std::string& sql, Stmt& stmt) {
  return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt.raw, nullptr) ==
             SQLITE_OK &&
         stmt.raw != nullptr;
}

// Feeds one file of the digest; with `copy`, also writes every byte fed to
// that new file, so the copy is exactly what was digested.
Status feed(core::Sha256& hash, const fs::path& file, std::string_view suffix, bool companion,
            bool identity, const fs::path* copy = nullptr) {
  // lstat looks at the link itself, so a symbolic link fails the regular-file check below instead
  // of being followed.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // A missing companion is fed as a single zero byte, while a file that exists begins with a
    // byte of value 1. A missing log and an empty log thus give different digests.
    if (errno == ENOENT && companion) {
      hash.update(std::string_view("\0", 1));
      return {};
    }
    return core::fail(DatasetErrorCode::ExternalUnavailable);
  }
  if (!S_ISREG(st.st_mode)) return core::fail(DatasetErrorCode::ExternalPathInvalid);
  // Writes the lowest byte first whatever the host's byte order: 258 is fed as 2, 1 and six zeros.
  auto le64 = [&](std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    hash.update(std::string_view(b, 8));
  };
  hash.update(std::string_view("\x01", 1));
  hash.update(suffix);
  // The size goes ahead of the content, so the border between main file and log is part of the
  // digest. Moving bytes from one to the other changes the result.
  le64(static_cast<std::uint64_t>(st.st_size));
  // Device and inode bind the digest to this very file. A byte-for-byte copy elsewhere has the
  // same source digest but another token.
  if (identity) {
    le64(static_cast<std::uint64_t>(st.st_dev));
    le64(static_cast<std::uint64_t>(st.st_ino));
  }
  // Non-blocking, so a FIFO put in the file's place cannot hang the caller.
  core::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return core::fail(DatasetErrorCode::ExternalUnavailable);
  core::UniqueFd out;
  if (copy) {
    // O_EXCL refuses a name that already exists, so no other file is overwritten, and mode 0600
    // keeps the copy from other users.
    out = core::UniqueFd(
        ::open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return core::fail(DatasetErrorCode::ExternalUnavailable);
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    // A read interrupted by a signal before it delivered anything is tried again; it is not the
    // end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(DatasetErrorCode::ExternalUnavailable);
    if (n == 0) break;
    hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (copy && !core::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
      return core::fail(DatasetErrorCode::ExternalUnavailable);
  }
  return {};
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Gives the fewest digits that read back as the same double, without an exponent: 0.1 stays "0.1"
// and 1e21 is written out with its 21 zeros. The buffer has room for the longest finite value,
// which needs well under 400 characters.
std::string shortest_fixed(double v) {
  char buffer[512];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (done.ec != std::errc()) return "";
  return std::string(buffer, done.ptr);
}

std::string sample_text(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL: return "";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: return shortest_fixed(sqlite3_column_double(stmt, col));
    case SQLITE_BLOB: return "不支持预览";
    default: break;
  }
  // The text is fetched before its byte count, because fetching may convert the value and the
  // count has to belong to the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  // Text that is not valid UTF-8 does not stop a preview. The import is stricter: sqlite_value
  // fails on such a cell.
  std::string text = core::utf8_lossy(
      std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))));
  // Counts characters but moves by their byte length, so the cut at kSampleChars cannot split a
  // character.
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < kSampleChars) {
    pos += core::decode_utf8_at(text, pos).length;
    ++count;
  }
  text.resize(pos);
  return text;
}

// Hardening of a connection to a file nobody vouches for.
bool harden(sqlite3* db) {
  // A switch can fail if the linked SQLite does not know it, and then the file is refused. The
  // limits further down have no failure to check: sqlite3_limit returns the former value.
  int on = 1, off = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK) return false;
  // SQL inside the file's own schema, such as a default or a generated column, may then no longer
  // call functions that are not marked as harmless.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &off) != SQLITE_OK) return false;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off) != SQLITE_OK) return false;
  // Nothing here needs views, since the list of tables asks for entries of type 'table'.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &off) != SQLITE_OK) return false;
  // A string, blob or row above this length makes the query fail instead of taking the memory.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxTextBytes));
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 100000);
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 2000);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 10);
  sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 25000);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 8);
  // With no attached databases allowed, a statement on this connection cannot reach a second file
  // through ATTACH.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 10);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
  return true;
}

// Compares whole components, so "/data/library2" is not inside "/data/library", as a plain prefix
// test would claim. The root counts as inside itself. Nothing is resolved here, so both paths must
// already be canonical.
bool inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

// File names on Unix are plain bytes and may not be UTF-8, which JSON text requires; the fallback
// then takes their place. With `stem`, "orders.sqlite" gives "orders".
std::string leaf_or(const fs::path& p, bool stem, std::string_view fallback) {
  std::string leaf = stem ? p.stem().string() : p.filename().string();
  if (leaf.empty() || !core::is_valid_utf8(leaf)) return std::string(fallback);
  return leaf;
}

// A WAL-mode file whose log is fully checkpointed and closed has no "-wal"
// or "-shm" beside it; even a read-only connection would create both and
// leave them behind. Such a file holds all its content in itself, so it is
// opened as immutable, which creates nothing. Any other file opens plainly
// (a live log is read through its existing companions).
bool closed_wal_file(const fs::path& path) {
  // Bytes 18 and 19 of an SQLite header are the write and read versions, and 2 in both marks WAL
  // mode, so the first 20 bytes are enough.
  char header[20] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A file that cannot be opened here answers false; the plain open that follows then reports the
  // problem.
  if (fd < 0) return false;
  const bool read = ::read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!read || header[18] != 2 || header[19] != 2) return false;
  struct stat st {};
  fs::path wal = path, shm = path;
  wal += "-wal";
  shm += "-shm";
  // Both companions must be proved absent. Any lstat error other than ENOENT makes the answer
  // false, because an immutable open ignores a log that is there after all.
  return ::lstat(wal.c_str(), &st) != 0 && errno == ENOENT && ::lstat(shm.c_str(), &st) != 0 &&
         errno == ENOENT;
}

// Adds to the full name and keeps the extension: "a.db" gives "a.db-wal", which is the name SQLite
// uses.
fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Anything beside the file that a writer leaves while it works or after it
// crashed: reading the file in place would write to it or create more.
bool has_companions(const fs::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    struct stat st {};
    // An error other than ENOENT counts as a companion, so doubt leads to the private copy and not
    // to reading in place.
    if (::lstat(with_suffix(path, suffix).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

// Removes the copy folders of inspections whose process has ended (a
// crash or a kill left them), named "{pid}-{random}".
void sweep_copies(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    // Reads the leading digits: "4711-Ab3dEf" gives 4711, while "notes" and "12x" are passed over.
    // For a name of digits alone, `ptr` stands on the string's terminating null, which may be
    // read.
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr == name.data() || *ptr != '-' || pid <= 0) continue;
    // Signal 0 sends nothing and merely asks whether the process exists. ESRCH alone proves that
    // it is gone; EPERM means it runs under another user. A process id that was reused just delays
    // the removal.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

Result<fs::path> make_copy_folder(const fs::path& library_root) {
  const fs::path app_data = library_root.parent_path();
  const fs::path parent = app_data / std::string(kCopiesDirName);
  std::error_code ec;
  fs::create_directories(app_data, ec);
  // The mode is part of the call that creates the folder, so it is never open to other users for a
  // moment. A folder that exists already is fine.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return core::fail(DatasetErrorCode::ExternalUnavailable);
  sweep_copies(parent);
  // sweep_copies reads the process id back from this name, so the two must agree on the form.
  // mkdtemp replaces the X characters in place and creates the folder.
  std::string pattern = (parent / (std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return core::fail(DatasetErrorCode::ExternalUnavailable);
  return fs::path(pattern);
}

// Copies the file with its log (and a rollback journal, which the digest
// leaves out) to `to`; answers the identity digest of what was copied.
Result<std::string> copy_with_digest(const fs::path& path, const fs::path& to) {
  // Must feed the same parts with the same flags, in the same order, as file_digest with identity.
  // inspect_external compares the two results, and a difference in the recipe would make each
  // copied file look changed.
  core::Sha256 hash;
  OSTREL_TRY_VOID(feed(hash, path, "", false, true, &to));
  const fs::path wal = with_suffix(path, "-wal"), wal_copy = with_suffix(to, "-wal");
  // Passed as a companion, so a missing log is no failure and no log is created beside the copy.
  OSTREL_TRY_VOID(feed(hash, wal, "-wal", true, true, &wal_copy));
  const fs::path journal = with_suffix(path, "-journal");
  struct stat st {};
  if (::lstat(journal.c_str(), &st) == 0) {
    // feed() needs a hash to write to; this one is thrown away so that the journal does not alter
    // the returned digest.
    core::Sha256 unused;
    const fs::path journal_copy = with_suffix(to, "-journal");
    OSTREL_TRY_VOID(feed(unused, journal, "", false, false, &journal_copy));
  }
  return hash.finish_hex();
}

// Interrupts the running query once the inspection's time is up.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  // Has the form of an SQLite progress handler: a non-zero answer makes the running statement
  // fail, which the callers treat like any other failed step. `self` must stay alive as long as
  // the handler is registered.
  static int passed(void* self) {
    return core::monotonic_now() >= static_cast<Deadline*>(self)->at ? 1 : 0;
  }
};
// Often enough that a query of costly expressions stops soon after the
// deadline; a clock read costs little beside that many steps.
constexpr int kDeadlineCheckSteps = 64;

// "file:" URI of a path, every byte outside the unreserved set escaped, so
// nothing in the name is read as a URI parameter.
std::string file_uri(const fs::path& path, const char* query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  // Unsigned, so the shift below gives an index from 0 to 15 for bytes above 127 as well. A file
  // named "a?b.db" ends up as "a%3Fb.db", and the query text follows unescaped.
  for (unsigned char c : path.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.' || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + query;
}

// An absent value becomes an explicit null, so the member is present in the preview either way.
core::OrderedJson optional_text(const std::optional<std::string>& v) {
  return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}

}  // namespace

// One recipe serves two uses: with identity it gives the token, without it a digest that is equal
// for equal content wherever the file lies. The log is included because committed rows may still
// be only there. Each call reads the files in full.
Result<std::string> file_digest(const fs::path& path, bool with_identity) {
  core::Sha256 hash;
  OSTREL_TRY_VOID(feed(hash, path, "", false, with_identity));
  fs::path wal = path;
  wal += "-wal";
  OSTREL_TRY_VOID(feed(hash, wal, "-wal", true, with_identity));
  return hash.finish_hex();
}

// A row means yes and a finished query means no. Anything else, an expired deadline included, is a
// failure and must not be taken for "no such table".
Result<bool> has_table(sqlite3* db, const std::string& name) {
  Stmt stmt;
  if (!prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", stmt) ||
      sqlite3_bind_text(stmt.raw, 1, name.data(), static_cast<int>(name.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    return core::fail(kInvalid);
  int rc = sqlite3_step(stmt.raw);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::fail(kInvalid);
}

// Table names cannot be bound as parameters, so they are pasted into the SQL in this form. An
// inner quote is doubled, so a"b becomes "a""b".
std::string quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Looks for the fragments anywhere in the declared type, ignoring case, and BLOB is tested first.
// "BIGINT" and "DECIMAL(10,2)" give number; "VARCHAR(20)", "DATE" and an empty declaration give
// text.
std::optional<std::string> scalar_kind(std::string_view declared) {
  std::string type = upper_ascii(declared);
  if (type.find("BLOB") != std::string::npos) return std::nullopt;
  for (const char* n : {"INT", "REAL", "FLOA", "DOUB", "NUM", "DEC"})
    if (type.find(n) != std::string::npos) return std::string("number");
  return std::string("text");
}

// Integers keep their 64 bits. Infinite doubles are refused because JSON has no number for them,
// and a blob ends in the default branch with the same failure. Text must be valid UTF-8 and keeps
// embedded null characters, since its length comes from the byte count.
Result<Json> sqlite_value(void* opaque) {
  auto* value = static_cast<sqlite3_value*>(opaque);
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: return Json(nullptr);
    case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_value_int64(value)));
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(value);
      if (!std::isfinite(d)) return core::fail(DatasetErrorCode::ExternalValueUnsupported);
      return Json(d);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
      if (!core::is_valid_utf8(text)) return core::fail(DatasetErrorCode::ExternalEncodingInvalid);
      return Json(std::string(text));
    }
    default: return core::fail(DatasetErrorCode::ExternalValueUnsupported);
  }
}

Result<std::string> preview_text(const ExternalPreview& p) {
  core::OrderedJson tables = core::OrderedJson::array();
  for (const ExternalTable& t : p.tables) {
    core::OrderedJson columns = core::OrderedJson::array();
    for (const ExternalColumn& c : t.columns) {
      core::OrderedJson options = core::OrderedJson::array();
      // Options and config are held in the other JSON type; writing and parsing them again
      // converts them to the ordered one.
      for (const Json& o : c.options) options.push_back(core::OrderedJson::parse(o.dump()));
      columns.push_back({{"name", c.name},
                         {"label", c.label},
                         {"kind", c.kind},
                         {"supported", c.supported},
                         {"reason", optional_text(c.reason)},
                         {"targetRole", optional_text(c.target_role)},
                         {"options", options},
                         {"config", core::OrderedJson::parse(c.config.dump())},
                         {"format", optional_text(c.format)},
                         {"multi", c.multi}});
    }
    columns = columns.is_null() ? core::OrderedJson::array() : columns;
    tables.push_back({{"name", t.name},
                      {"label", t.label},
                      {"role", optional_text(t.role)},
                      {"locked", t.locked},
                      {"icon", optional_text(t.icon)},
                      {"rowCount", t.row_count},
                      {"columns", columns},
                      {"sampleRows", t.sample_rows}});
  }
  core::OrderedJson out{{"fileName", p.file_name}, {"sourceDigest", p.source_digest},
                        {"token", p.token},        {"name", p.name},
                        {"legacy", p.legacy},      {"tables", tables}};
  auto text = core::dump_compact(out);
  if (!text) return core::fail(DatasetErrorCode::SerializationFailed);
  return std::move(*text);
}

}  // namespace external

using external::Stmt;

namespace {

// Tables that describe a legacy file instead of holding its rows. They are left out only if the
// file is recognised as legacy; elsewhere a table with such a name is ordinary data and is listed.
const std::set<std::string> kBookkeeping{"_fields",          "_objects",           "_view_state",
                                         "_field_links",     "_schema_meta",       "_object_groups",
                                         "_object_children", "_import_idempotency"};

// A kind outside this set does not fail the file. Its column is shown as unsupported with a
// reason, and the import leaves it out if skips were accepted.
const std::set<std::string> kLegacyKinds{
    "id",           "text",        "long-text",   "rich-text",    "number",
    "currency",     "auto-number", "date",        "boolean",      "select",
    "multi-select", "status",      "image",       "member",       "department",
    "relation",     "created-by",  "modified-by", "created-time", "modified-time"};

struct LegacyObject {
  std::string id;
  std::string label;
  bool locked = false;
  std::optional<std::string> icon;
};

struct Legacy {
  // Keyed by table name and then column name, so the fields of one table come out in name order.
  std::map<std::pair<std::string, std::string>, ExternalColumn> fields;
  // Keyed by the physical table name, not by the object's id, because the preview starts from the
  // tables it finds.
  std::map<std::string, LegacyObject> objects;
};

// Answers nothing for a value not stored as text, where SQLite would otherwise convert it. The
// type is read first, since fetching the text may change it.
std::optional<std::string> column_string(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

// Reads the legacy description tables strictly: one malformed row fails the whole inspection.
// Unknown field kinds are the exception and are kept as unsupported columns.
Result<Legacy> read_legacy(sqlite3* db) {
  const DatasetError invalid = DatasetErrorCode::ExternalLegacyInvalid;
  std::uint32_t version = 0;
  {
    Stmt meta;
    if (!external::prepare(db, "SELECT value FROM _schema_meta WHERE key='schema_version'", meta) ||
        sqlite3_step(meta.raw) != SQLITE_ROW)
      return core::fail(invalid);
    // No type check here: SQLite converts on request, so the version may be stored as text or as
    // an integer.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(meta.raw, 0));
    std::string_view text = p ? p : "";
    // One leading plus is allowed and the rest must be digits to the end: "+4" reads as 4, while
    // "4a", "0" and an empty text fail.
    if (text.starts_with('+')) text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || version == 0)
      return core::fail(invalid);
    if (version > 6) return core::fail(DatasetErrorCode::ExternalSchemaTooNew);
  }
  Legacy legacy;
  {
    Stmt rows;
    if (!external::prepare(db,
                           "SELECT table_name,key,label,field_contract_version,field_type,"
                           "data_format,data_multi,data_config,ui_type,ui_config FROM _fields "
                           "ORDER BY sort_order,key",
                           rows))
      return core::fail(invalid);
    for (;;) {
      int rc = sqlite3_step(rows.raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return core::fail(invalid);
      std::optional<std::string> t[8];
      // These seven columns must hold text; column 6 is the multi flag and must be an integer,
      // checked next.
      for (int i : {0, 1, 2, 3, 4, 5, 7}) {
        t[i] = column_string(rows.raw, i);
        if (!t[i]) return core::fail(invalid);
      }
      if (sqlite3_column_type(rows.raw, 6) != SQLITE_INTEGER) return core::fail(invalid);
      if (*t[3] != "qv00-v1") return core::fail(DatasetErrorCode::ExternalFieldVersionUnsupported);
      auto config = core::parse_json(*t[7]);
      if (!config) return core::fail(DatasetErrorCode::ExternalFieldInvalid);
      ExternalColumn c;
      c.name = *t[1];
      c.label = *t[2];
      c.kind = *t[4];
      // Two kinds point at fixed roles, and other kinds may name their target in the config.
      // hydrate() later maps the role to the object made for the table that has it.
      if (c.kind == "member") c.target_role = "members";
      else if (c.kind == "department") c.target_role = "departments";
      else if (config->is_object())
        if (auto it = config->find("targetObject"); it != config->end() && it->is_string())
          c.target_role = it->get<std::string>();
      c.supported = kLegacyKinds.contains(c.kind);
      if (!c.supported) c.reason = "当前版本无法保留此字段类型";
      if (config->is_object())
        if (auto it = config->find("options"); it != config->end() && it->is_array())
          c.options.assign(it->begin(), it->end());
      // Moved last, because the target role and the options above are read out of it.
      c.config = std::move(*config);
      c.format = *t[5];
      c.multi = sqlite3_column_int64(rows.raw, 6) == 1;
      // If a table and key occur twice, the row that comes later in the sort order replaces the
      // earlier one.
      legacy.fields[{*t[0], c.name}] = std::move(c);
    }
  }
  // This table is optional. Without it the tables keep their physical names, are unlocked and have
  // no role.
  if (OSTREL_TRY(external::has_table(db, "_objects"))) {
    Stmt rows;
    // For version 1 a constant 0 stands in for the locked column, so the rows have the same five
    // columns in both cases.
    if (!external::prepare(db,
                           version == 1
                               ? "SELECT id,label,primary_table,0,icon FROM _objects ORDER BY "
                                 "sort_order,id"
                               : "SELECT id,label,primary_table,locked,icon FROM _objects ORDER "
                                 "BY sort_order,id",
                           rows))
      return core::fail(invalid);
    for (;;) {
      int rc = sqlite3_step(rows.raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return core::fail(invalid);
      auto id = column_string(rows.raw, 0);
      auto label = column_string(rows.raw, 1);
      auto table = column_string(rows.raw, 2);
      const int icon_type = sqlite3_column_type(rows.raw, 4);
      if (!id || !label || !table || sqlite3_column_type(rows.raw, 3) != SQLITE_INTEGER ||
          (icon_type != SQLITE_NULL && icon_type != SQLITE_TEXT))
        return core::fail(invalid);
      legacy.objects[*table] = {*id, *label, sqlite3_column_int64(rows.raw, 3) == 1,
                                column_string(rows.raw, 4)};
    }
  }
  return legacy;
}

}  // namespace

Result<ExternalCandidate> inspect_external(const DatasetStore& store, const fs::path& chosen,
                                           std::chrono::milliseconds budget) {
  return inspect_external(store.root(), chosen, budget);
}

Result<ExternalCandidate> inspect_external(const fs::path& library_root, const fs::path& chosen,
                                           std::chrono::milliseconds budget) {
  const DatasetError invalid = external::kInvalid;
  const DatasetError path_invalid = DatasetErrorCode::ExternalPathInvalid;
  std::error_code ec;
  fs::path path = fs::canonical(chosen, ec);
  if (ec) return core::fail(path_invalid);
  struct stat st {};
  // Looks at the path as chosen, not at the canonical one: canonical() has already resolved links,
  // so a link given as the choice can be noticed only here.
  if (::lstat(chosen.c_str(), &st) != 0) return core::fail(DatasetErrorCode::ExternalUnavailable);
  if (!S_ISREG(st.st_mode)) return core::fail(path_invalid);
  std::string ext = path.extension().string();
  if (!core::is_valid_utf8(ext) || (ext != ".db" && ext != ".sqlite"))
    return core::fail(path_invalid);
  // weakly_canonical also accepts a root that does not exist yet. Both paths are then free of
  // links, as inside() needs.
  fs::path root = fs::weakly_canonical(library_root, ec);
  if (!ec && external::inside(path, root))
    return core::fail(DatasetErrorCode::ManagedReopenRequired);

  ExternalCandidate candidate;
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out the connection's own lock, so the candidate must not be used by two threads
  // at once.
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  std::optional<std::string> copied;
  int rc = SQLITE_OK;
  if (external::has_companions(path)) {
    const fs::path folder = OSTREL_TRY(external::make_copy_folder(library_root));
    // Owned from here on, so every failure below removes it.
    candidate.connection.get_deleter().copy_folder = folder;
    // A smart pointer does not call its deleter while it is null, so a failed copy would leave the
    // folder behind. This guard covers that gap and does nothing once the connection exists.
    struct RemoveUnlessOwned {
      const ExternalCandidate& c;
      fs::path folder;
      ~RemoveUnlessOwned() {
        if (!c.connection) {
          std::error_code ec;
          fs::remove_all(folder, ec);
        }
      }
    } guard{candidate, folder};
    const fs::path copy = folder / "source.sqlite";
    copied = OSTREL_TRY(external::copy_with_digest(path, copy));
    // Read-write on the private copy, so SQLite may recover its log or roll
    // back its journal there; queries still cannot write.
    rc = sqlite3_open_v2(copy.c_str(), &raw,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                         nullptr);
    // Taken over before the result is checked, because SQLite usually hands out a handle even when
    // opening fails, and that handle must be closed too.
    candidate.connection.reset(raw);
  } else {
    rc = external::closed_wal_file(path)
             ? sqlite3_open_v2(external::file_uri(path, "?immutable=1").c_str(), &raw,
                               flags | SQLITE_OPEN_URI, nullptr)
             : sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    candidate.connection.reset(raw);
  }
  if (rc != SQLITE_OK || !external::harden(raw)) return core::fail(invalid);
  // The budget starts after any copying and stops SQLite statements; it covers the integrity check
  // as well as the queries.
  external::Deadline deadline{core::monotonic_now() + budget};
  sqlite3_progress_handler(raw, external::kDeadlineCheckSteps, &external::Deadline::passed,
                           &deadline);
  // The candidate outlives this frame; its later reads are the import's.
  struct ClearHandler {
    // The handler holds a pointer to the local `deadline`. Being declared after it, this object is
    // destroyed first, on early returns too. `candidate` is declared before both, so the
    // connection is still open at that time.
    sqlite3* db;
    ~ClearHandler() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } clear_handler{raw};
  // No COMMIT follows: the connection stays in one read transaction until it is closed, so the
  // preview and the later import see the same snapshot. query_only also stops statements from
  // writing to the private copy.
  if (sqlite3_exec(raw, "PRAGMA query_only=ON; BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return core::fail(invalid);
  {
    Stmt check;
    // The argument 1 ends the check at the first problem. A sound file answers with the single row
    // "ok".
    if (!external::prepare(raw, "PRAGMA quick_check(1)", check) ||
        sqlite3_step(check.raw) != SQLITE_ROW)
      return core::fail(invalid);
    const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(check.raw, 0));
    if (!answer || std::string_view(answer) != "ok")
      return core::fail(DatasetErrorCode::ExternalCorrupt);
  }
  // Computed from the original path even when a copy is being read, and compared again after the
  // last query.
  std::string token = OSTREL_TRY(external::file_digest(path, true));
  // The copy must be the file the token names.
  if (copied && *copied != token) return core::fail(DatasetErrorCode::ExternalChanged);
  if (OSTREL_TRY(external::has_table(raw, "metadata"))) {
    Stmt format;
    // A metadata table without a text `format`, or without that column, belongs to some other
    // program and the inspection goes on. Only the library's own format value is turned away.
    if (external::prepare(raw, "SELECT format FROM metadata LIMIT 1", format) &&
        sqlite3_step(format.raw) == SQLITE_ROW &&
        sqlite3_column_type(format.raw, 0) == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(format.raw, 0));
      if (text && std::string_view(text) == kFileFormat)
        return core::fail(DatasetErrorCode::ManagedReopenRequired);
    }
  }
  ExternalPreview preview;
  Legacy legacy;
  // Both tables must be there; a file with just one of them is read as an ordinary database.
  preview.legacy = OSTREL_TRY(external::has_table(raw, "_fields")) &&
                   OSTREL_TRY(external::has_table(raw, "_schema_meta"));
  if (preview.legacy) legacy = OSTREL_TRY(read_legacy(raw));
  std::vector<std::string> names;
  std::set<std::string> virtual_tables;
  {
    Stmt list;
    if (!external::prepare(raw,
                           "SELECT name, sql LIKE 'CREATE VIRTUAL TABLE%' FROM sqlite_master "
                           "WHERE type='table' ORDER BY name",
                           list))
      return core::fail(invalid);
    for (;;) {
      rc = sqlite3_step(list.raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return core::fail(invalid);
      const auto* n = reinterpret_cast<const char*>(sqlite3_column_text(list.raw, 0));
      std::string name(n ? n : "", static_cast<std::size_t>(sqlite3_column_bytes(list.raw, 0)));
      // SQLite reserves names with this prefix for its own tables.
      if (name.starts_with("sqlite_")) continue;
      if (preview.legacy && kBookkeeping.contains(name)) continue;
      // Comes before the name is moved into the list, as it needs a copy of it.
      if (sqlite3_column_int(list.raw, 1) == 1) virtual_tables.insert(name);
      names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    ExternalTable table;
    table.name = name;
    table.label = name;
    const std::string quoted = external::quote(name);
    {
      Stmt count;
      if (!external::prepare(raw, "SELECT COUNT(*) FROM " + quoted, count)) {
        // A virtual table whose module or tokenizer this program lacks (the
        // full-text indexes of other programs often name their own) cannot
        // be read; the file's other tables still can, so it is left out.
        if (virtual_tables.contains(name) && !external::Deadline::passed(&deadline)) continue;
        return core::fail(invalid);
      }
      if (sqlite3_step(count.raw) != SQLITE_ROW) return core::fail(invalid);
      table.row_count = sqlite3_column_int64(count.raw, 0);
    }
    {
      Stmt info;
      if (!external::prepare(raw, "PRAGMA table_info(" + quoted + ")", info))
        return core::fail(invalid);
      for (;;) {
        rc = sqlite3_step(info.raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return core::fail(invalid);
        auto text = [&](int col) {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(info.raw, col));
          return std::string(p ? p : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(info.raw, col)));
        };
        ExternalColumn column;
        column.name = text(1);
        column.label = column.name;
        if (preview.legacy) {
          if (auto d = legacy.fields.find({name, column.name}); d != legacy.fields.end()) {
            // Replaces the whole column, so label, kind, options and target come from the legacy
            // definition and not from the declared type.
            column = d->second;
          } else {
            column.kind = "unsupported";
            column.supported = false;
            column.reason = "旧仓字段缺少 _fields 定义";
          }
        } else {
          auto kind = external::scalar_kind(text(2));
          column.kind = kind.value_or("unsupported");
          column.supported = kind.has_value();
          if (!kind) column.reason = "BLOB 无法安全映射";
        }
        table.columns.push_back(std::move(column));
      }
    }
    if (preview.legacy) {
      // Fields without a physical column, in name order (the map's order).
      const bool links = OSTREL_TRY(external::has_table(raw, "_field_links"));
      for (const auto& [where, d] : legacy.fields) {
        if (where.first != name) continue;
        bool physical = false;
        for (const ExternalColumn& c : table.columns) physical = physical || c.name == d.name;
        if (physical) continue;
        ExternalColumn column = d;
        // Links of a relation may be stored in _field_links, so a relation without a column is
        // normal when that table exists. For other kinds there is nothing to read.
        if (!(d.kind == "relation" && links)) {
          column.supported = false;
          column.reason = "旧仓字段没有可读取的物理列";
        }
        table.columns.push_back(std::move(column));
      }
      if (auto o = legacy.objects.find(name); o != legacy.objects.end()) {
        table.label = o->second.label;
        table.role = o->second.id;
        table.locked = o->second.locked;
        table.icon = o->second.icon;
      }
    }
    {
      Stmt rows;
      if (!external::prepare(raw, "SELECT * FROM " + quoted + " LIMIT 5", rows))
        return core::fail(invalid);
      const int n = sqlite3_column_count(rows.raw);
      std::vector<int> index;
      for (const ExternalColumn& c : table.columns) {
        // Sample rows follow the order of table.columns, which may include fields without a
        // physical column. Those keep -1 and get an empty cell, so each row still lines up with
        // the columns.
        int found = -1;
        for (int i = 0; i < n && found < 0; ++i) {
          const char* cn = sqlite3_column_name(rows.raw, i);
          if (cn && c.name == cn) found = i;
        }
        index.push_back(found);
      }
      for (;;) {
        rc = sqlite3_step(rows.raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return core::fail(invalid);
        std::vector<std::string> row;
        for (int i : index) row.push_back(i < 0 ? "" : external::sample_text(rows.raw, i));
        table.sample_rows.push_back(std::move(row));
      }
    }
    preview.tables.push_back(std::move(table));
  }
  if (preview.tables.empty()) return core::fail(DatasetErrorCode::ExternalEmpty);
  // A change during the inspection could leave the preview describing neither the old nor the new
  // file, so the token is checked once more after the last query.
  if (OSTREL_TRY(external::file_digest(path, true)) != token)
    return core::fail(DatasetErrorCode::ExternalChanged);
  preview.file_name = external::leaf_or(path, false, "source.sqlite");
  preview.name = external::leaf_or(path, true, "导入的数据库");
  preview.source_digest = OSTREL_TRY(external::file_digest(path, false));
  preview.token = std::move(token);
  // Moved only now, because the names and both digests above still needed the path.
  candidate.path = std::move(path);
  candidate.preview = std::move(preview);
  return candidate;
}

// Writes the state as text, reads it back and normalizes the result, so a state that loading would
// reject is found before it is stored. The copy that was read back is dropped, and `state` itself
// is not changed.
Status check_readable(const State& state) {
  std::string text = OSTREL_TRY(write_state_text(state));
  auto back = read_state_text(text);
  if (!back) return core::fail(DatasetErrorCode::StateInvalid);
  return normalize_state(*back);
}

namespace {

// Turns a raw cell into the value a record holds. A failure is put in `error` and null is
// returned; since null is also a valid value, the caller must look at `error` and not at the
// result.
Json hydrate(const ExternalColumn& column, Json raw,
             const std::map<std::string, std::string>& roles, std::optional<DatasetError>& error) {
  // An empty cell is valid for each kind, references included, so it passes before any role is
  // looked up.
  if (raw.is_null()) return raw;
  if (column.target_role) {
    auto target = roles.find(*column.target_role);
    if (target == roles.end()) {
      error = DatasetErrorCode::ExternalReferenceTargetMissing;
      return nullptr;
    }
    // Checks that each entry is a string, not that the record exists. That has to wait until the
    // records of all tables have been made.
    auto refs = [&](const Json& list) -> Json {
      Json out = Json::array();
      for (const Json& e : list) {
        if (!e.is_string()) {
          error = DatasetErrorCode::ExternalReferenceInvalid;
          return nullptr;
        }
        out.push_back({{"objectId", target->second}, {"recordId", e}});
      }
      return out;
    };
    if (raw.is_array()) return refs(raw);
    // A multi column keeps its ids as JSON text: ["a","b"] becomes two references, both to the
    // object made for the target role. A list from _field_links is already an array and was
    // handled above.
    if (raw.is_string() && column.multi) {
      auto parsed = core::parse_json(raw.get_ref<const std::string&>());
      if (!parsed || !parsed->is_array()) {
        error = DatasetErrorCode::ExternalReferenceInvalid;
        return nullptr;
      }
      return refs(*parsed);
    }
    if (raw.is_string()) return {{"objectId", target->second}, {"recordId", raw}};
    error = DatasetErrorCode::ExternalReferenceInvalid;
    return nullptr;
  }
  // These kinds keep JSON text in the cell. Text that does not parse is a failure, but the shape
  // of the result is not checked here.
  if (column.kind == "image" || column.kind == "rich-text" || column.kind == "multi-select") {
    std::optional<Json> parsed;
    if (raw.is_string())
      if (auto p = core::parse_json(raw.get_ref<const std::string&>())) parsed = std::move(*p);
    if (!parsed) {
      error = DatasetErrorCode::ExternalJsonInvalid;
      return nullptr;
    }
    return std::move(*parsed);
  }
  if (column.kind == "boolean") {
    // Only the integers 0 and 1 are accepted; a 2 or the text "true" fails instead of being
    // guessed at.
    if (raw.is_number_integer() && (raw == 0 || raw == 1)) return Json(raw == 1);
    error = DatasetErrorCode::ExternalBooleanInvalid;
    return nullptr;
  }
  return raw;
}

// Recognises a reference by its shape, two string members with these names, and not by the kind of
// its field. It looks at the value and at the direct entries of a list, no deeper.
void collect_refs(const Json& value, std::vector<std::pair<std::string, std::string>>& out) {
  auto one = [&](const Json& v) {
    if (!v.is_object()) return;
    auto o = v.find("objectId");
    auto r = v.find("recordId");
    if (o != v.end() && r != v.end() && o->is_string() && r->is_string())
      out.emplace_back(o->get<std::string>(), r->get<std::string>());
  };
  one(value);
  if (value.is_array())
    for (const Json& e : value) one(e);
}

}  // namespace

Result<LibraryRef> import_external_configured(
    const DatasetStore& store, const ExternalCandidate& candidate,
    const std::vector<std::string>& tables, bool accept_skips, const std::string& wanted,
    const std::string& key, const std::map<std::string, std::string>& table_names) {
  const ExternalPreview& preview = candidate.preview;
  // Covers what the caller chose apart from the key, so calls that differ in tables, skips or
  // names get different digests. table_names is a sorted map, so its order cannot matter, while
  // the order of `tables` does.
  Json request = Json::array({tables, accept_skips, wanted, table_names});
  SourceImport record{local_import::scope_digest(preview.source_digest, tables),
                      preview.source_digest, tables, key,
                      OSTREL_TRY(local_import::canonical_digest(request))};
  // Comes before the lookup of earlier imports, so a changed file fails even if the same request
  // succeeded before.
  if (OSTREL_TRY(external::file_digest(candidate.path, true)) != preview.token)
    return core::fail(DatasetErrorCode::ExternalChanged);
  // A request that was already carried out answers with the library made then and builds nothing.
  if (auto earlier = OSTREL_TRY(local_import::check_source_import(store, record))) return *earlier;
  const DatasetError selection = DatasetErrorCode::ExternalSelectionInvalid;
  // The set drops duplicates, so a smaller size means that a table was named twice.
  if (tables.empty() || std::set<std::string>(tables.begin(), tables.end()).size() != tables.size())
    return core::fail(selection);
  if (tables.size() > external::kMaxTables) return core::fail(DatasetErrorCode::ExternalLimit);
  std::vector<const ExternalTable*> chosen;
  // Keeps the caller's order, which becomes the order of the new objects. The pointers refer into
  // candidate.preview, which must stay unchanged until the builder has run.
  for (const std::string& t : tables) {
    const ExternalTable* found = nullptr;
    for (const ExternalTable& e : preview.tables)
      if (e.name == t) found = &e;
    if (!found) return core::fail(selection);
    chosen.push_back(found);
  }
  std::string name = OSTREL_TRY(names::name(wanted));
  // Names are compared trimmed and in lower case, so " Sales" and "SALES" count as the same name.
  auto lower = [](std::string_view s) { return core::to_lower_full(core::trim_white_space(s)); };
  for (const LibraryRef& entry : OSTREL_TRY(store.catalog()))
    if (lower(entry.name) == lower(name)) return core::fail(DatasetErrorCode::LibraryNameExists);

  sqlite3* db = candidate.connection.get();
  return store.create_with_builder(name, [&](const std::string& id) -> Result<State> {
    State state = OSTREL_TRY(State::fresh(id));
    // Relies on a fresh state having at least one group; the imported objects all go into the
    // first.
    const std::string group = state.groups.front().id;
    std::map<std::string, std::string> roles;
    std::vector<std::string> object_ids, lowered;
    // Creates the ids of all objects before any column is read, because a column in the first
    // table may refer to a table that comes later.
    for (const ExternalTable* t : chosen) {
      std::string object_id = OSTREL_TRY(fresh_id());
      if (t->role) roles[*t->role] = object_id;
      auto mapped = table_names.find(t->name);
      std::string object_name =
          OSTREL_TRY(names::name(mapped != table_names.end() ? mapped->second : t->label));
      std::string l = lower(object_name);
      if (std::find(lowered.begin(), lowered.end(), l) != lowered.end())
        return core::fail(DatasetErrorCode::ObjectNameExists);
      lowered.push_back(l);
      state.objects.push_back({object_id, group, object_name, false, t->icon, t->role, t->locked});
      object_ids.push_back(std::move(object_id));
    }
    // Holds pairs of object id and record id. It finds repeated ids while rows are read and
    // afterwards shows whether each reference has a target.
    std::set<std::pair<std::string, std::string>> made;
    // Declared outside the loop, so the limit applies to all chosen tables together.
    std::size_t text_bytes = 0;
    const DatasetError limit = DatasetErrorCode::ExternalLimit;
    for (std::size_t ti = 0; ti < chosen.size(); ++ti) {
      const ExternalTable& t = *chosen[ti];
      const std::string& object_id = object_ids[ti];
      std::vector<std::pair<const ExternalColumn*, std::string>> kept;
      std::size_t skipped = 0;
      for (const ExternalColumn& c : t.columns) {
        // `roles` holds the chosen tables only, so a reference to a table that was not selected is
        // skipped like an unsupported column.
        if (!c.supported || (c.target_role && !roles.contains(*c.target_role))) {
          ++skipped;
          continue;
        }
        Field f;
        f.id = OSTREL_TRY(fresh_id());
        f.object_id = object_id;
        f.key = c.name;
        f.label = c.label;
        f.kind = c.kind;
        f.options = c.options;
        f.config = c.config;
        f.format = c.format;
        f.multi = c.multi;
        // Only a table with a legacy role gets its title marked here.
        f.title = t.role && (c.name == "name" || c.name == "title");
        static const std::set<std::string> hidden{"id", "created-by", "modified-by", "created-time",
                                                  "modified-time"};
        static const std::set<std::string> writable{
            "text", "long-text", "number", "date", "boolean", "select", "status", "multi-select"};
        f.hidden = hidden.contains(c.kind);
        // Kinds missing from `writable`, such as currency, image and relation, are imported with
        // their values but cannot be edited.
        f.read_only = !writable.contains(c.kind);
        kept.emplace_back(&c, f.id);
        state.fields.push_back(std::move(f));
      }
      // Stands after the loop, so all columns of the table have been judged before the import is
      // refused.
      if (skipped > 0 && !accept_skips)
        return core::fail(DatasetErrorCode::ExternalSkipsRequireConfirmation);
      if (kept.empty()) return core::fail(DatasetErrorCode::ExternalNoSupportedColumns);
      if (kept.size() > external::kMaxColumns) return core::fail(limit);

      Stmt rows;
      if (!external::prepare(db, "SELECT * FROM " + external::quote(t.name), rows))
        return core::fail(external::kInvalid);
      const int n = sqlite3_column_count(rows.raw);
      auto column_index = [&](const std::string& wanted_name) {
        for (int i = 0; i < n; ++i) {
          const char* cn = sqlite3_column_name(rows.raw, i);
          if (cn && wanted_name == cn) return i;
        }
        return -1;
      };
      // Searched in the query's own columns, so record ids are taken from "id" even if that column
      // is not among the kept fields.
      const int id_index = column_index("id");
      // Answers the target ids as a list of strings in their stored order, the form that hydrate()
      // takes for a reference with several targets.
      auto links = [&](const std::string& source_table, const std::string& source_id,
                       const std::string& field_key) -> Result<Json> {
        const DatasetError legacy_invalid = DatasetErrorCode::ExternalLegacyInvalid;
        Stmt q;
        if (!external::prepare(db,
                               "SELECT target_id FROM _field_links WHERE source_table=?1 AND "
                               "source_id=?2 AND field_key=?3 ORDER BY sort_order,target_id",
                               q))
          return core::fail(legacy_invalid);
        if (sqlite3_bind_text(q.raw, 1, source_table.data(), static_cast<int>(source_table.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_bind_text(q.raw, 2, source_id.data(), static_cast<int>(source_id.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_bind_text(q.raw, 3, field_key.data(), static_cast<int>(field_key.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
          return core::fail(legacy_invalid);
        Json out = Json::array();
        for (;;) {
          int rc = sqlite3_step(q.raw);
          if (rc == SQLITE_DONE) break;
          auto target = rc == SQLITE_ROW ? column_string(q.raw, 0) : std::nullopt;
          if (!target) return core::fail(legacy_invalid);
          out.push_back(*target);
        }
        return out;
      };
      std::vector<int> indexes;
      for (const auto& [c, field_id] : kept) indexes.push_back(column_index(c->name));
      std::size_t count = 0;
      for (;;) {
        int rc = sqlite3_step(rows.raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return core::fail(external::kInvalid);
        // The count starts again for each table, unlike the byte total.
        if (++count > external::kMaxRows) return core::fail(limit);
        auto read = [&](int i) -> Result<Json> {
          sqlite3_value* v = sqlite3_column_value(rows.raw, i);
          if (sqlite3_value_type(v) == SQLITE_TEXT || sqlite3_value_type(v) == SQLITE_BLOB) {
            // The size is checked before the content is copied into JSON. Numbers add nothing to
            // the total.
            auto size = static_cast<std::size_t>(sqlite3_value_bytes(v));
            if (size > external::kMaxCellBytes) return core::fail(limit);
            text_bytes += size;
            if (text_bytes > external::kMaxTextBytes) return core::fail(limit);
          }
          return external::sqlite_value(v);
        };
        Record r;
        r.object_id = object_id;
        // Only non-empty text serves as the record id. A row with the integer 7 as its id gets a
        // fresh one, and the 7 stays a field value if that column is kept.
        if (id_index >= 0) {
          Json id_value = OSTREL_TRY(read(id_index));
          if (id_value.is_string() && !id_value.get_ref<const std::string&>().empty())
            r.id = id_value.get<std::string>();
        }
        if (r.id.empty()) r.id = OSTREL_TRY(fresh_id());
        // An id may occur once per object; the same id in two tables is no conflict.
        if (!made.emplace(object_id, r.id).second)
          return core::fail(DatasetErrorCode::ExternalRecordIdConflict);
        for (std::size_t k = 0; k < kept.size(); ++k) {
          Json raw = indexes[k] >= 0 ? OSTREL_TRY(read(indexes[k])) : Json(nullptr);
          // A relation with its own column is read from that column. The link table is asked only
          // if there is none, by the record id just set.
          if (indexes[k] < 0 && kept[k].first->kind == "relation" &&
              OSTREL_TRY(external::has_table(db, "_field_links")))
            raw = OSTREL_TRY(links(t.name, r.id, kept[k].first->name));
          std::optional<DatasetError> error;
          Json value = hydrate(*kept[k].first, std::move(raw), roles, error);
          if (error) return core::fail(std::move(*error));
          // Stored under the new field's id, not under the column name of the source.
          r.values[kept[k].second] = std::move(value);
        }
        state.records.push_back(std::move(r));
      }
    }
    // Runs after all tables are read, since a row may refer to a later row or to another table. A
    // single missing target fails the whole import.
    std::vector<std::pair<std::string, std::string>> refs;
    for (const Record& r : state.records)
      for (const auto& item : r.values.items()) collect_refs(item.value(), refs);
    for (const auto& ref : refs)
      if (!made.contains(ref)) return core::fail(DatasetErrorCode::ExternalReferenceBroken);
    // Shows that the file did not change while its rows were being read; a difference discards the
    // finished state.
    if (OSTREL_TRY(external::file_digest(candidate.path, true)) != preview.token)
      return core::fail(DatasetErrorCode::ExternalChanged);
    // Set inside the state, so the new library carries the digests, tables and key of the import
    // that made it.
    state.source_import = record;
    OSTREL_TRY_VOID(check_readable(state));
    return state;
  });
}

}  // namespace ostrel::dataset
