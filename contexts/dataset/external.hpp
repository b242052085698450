#pragma once
// Outside SQLite files picked for import: inspection into a preview that
// keeps its read-only connection and read transaction open, and the import
// of chosen tables into a new dataset from that same snapshot. Plain files
// offer every table with kinds from the declared column types; the older
// worktable layout (tables "_fields" and "_schema_meta") describes its own
// tables, labels, kinds and references, and its bookkeeping is hidden.
// A virtual table that cannot be read here (its module or its full-text
// tokenizer belongs to another program) is left out of the preview rather
// than making the whole file unreadable.
//
// The file is untrusted: it is opened read-only, without following a
// symbolic link, with the defensive flag on, schema code untrusted and the
// connection's limits lowered, and no query may write. The import holds the
// same limits as the local table import and checks them while it streams.
//
// Nothing is ever written beside the user's file. A file with no companion
// is read in place (immutable when it is in WAL mode, since even a read-only
// connection would create "-shm" and "-wal" for it). A file with a log, a
// shared-memory file or a rollback journal beside it (a live or crashed
// writer) is copied with its log and journal into a private folder under the
// application-data directory, and the copy is read; the folder goes with the
// connection. The inspection's queries run under a deadline, so a file whose
// schema makes reading it slow answers in bounded time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contexts/dataset/library.hpp"

struct sqlite3;

namespace ostrel::dataset {

struct ExternalColumn {
  std::string name;
  std::string label;
  std::string kind;
  bool supported = true;
  std::optional<std::string> reason;
  std::optional<std::string> target_role;
  std::vector<Json> options;
  Json config = nullptr;
  std::optional<std::string> format;
  bool multi = false;
};

struct ExternalTable {
  std::string name;
  std::string label;
  std::optional<std::string> role;
  bool locked = false;
  std::optional<std::string> icon;
  std::int64_t row_count = 0;
  std::vector<ExternalColumn> columns;
  std::vector<std::vector<std::string>> sample_rows;
};

struct ExternalPreview {
  std::string file_name;
  std::string source_digest;
  std::string token;
  std::string name;
  bool legacy = false;
  std::vector<ExternalTable> tables;
};

// Closes the connection, then removes the private copy it read, if any.
struct ExternalConnectionClose {
  std::filesystem::path copy_folder;
  void operator()(sqlite3* db) const;
};

// Held in memory only; dropping it ends the read transaction.
struct ExternalCandidate {
  std::filesystem::path path;
  ExternalPreview preview;
  std::unique_ptr<sqlite3, ExternalConnectionClose> connection;
};

namespace external {

inline constexpr std::size_t kMaxTables = 128;
inline constexpr std::size_t kMaxColumns = 256;
inline constexpr std::size_t kMaxRows = 50000;
inline constexpr std::size_t kMaxCellBytes = 1048576;
inline constexpr std::size_t kMaxTextBytes = 33554432;
inline constexpr std::size_t kSampleRows = 5;
inline constexpr std::size_t kSampleChars = 200;
// Wall time the inspection's queries may take together; past it the running
// query is interrupted and the inspection fails "DATASET_EXTERNAL_INVALID".
inline constexpr std::chrono::milliseconds kInspectionDeadline{10000};
// Beside the library root in the application-data directory: private
// copies of files that a writer holds, one folder per inspection.
inline constexpr std::string_view kCopiesDirName = "dataset-external-copies";

// SHA-256 hex over the file and its "-wal" companion (sizes, optionally
// device and inode, then the bytes). "DATASET_EXTERNAL_UNAVAILABLE",
// "DATASET_EXTERNAL_PATH_INVALID".
Result<std::string> file_digest(const std::filesystem::path& path, bool with_identity);

// "DATASET_EXTERNAL_INVALID" when the test cannot run.
Result<bool> has_table(sqlite3* db, const std::string& name);

// A double-quoted identifier, inner quotes doubled.
std::string quote(std::string_view identifier);

// "number" or "text" from a declared column type; nothing for a BLOB type.
std::optional<std::string> scalar_kind(std::string_view declared_type);

// One stored value as JSON: "DATASET_EXTERNAL_VALUE_UNSUPPORTED" for blobs
// and non-finite reals, "DATASET_EXTERNAL_ENCODING_INVALID" for text that is
// not UTF-8. `value` is an sqlite3_value*.
Result<Json> sqlite_value(void* value);

// {fileName, sourceDigest, token, name, legacy, tables} as JSON text.
Result<std::string> preview_text(const ExternalPreview& preview);

}  // namespace external

Result<ExternalCandidate> inspect_external(
    const DatasetStore& store, const std::filesystem::path& path,
    std::chrono::milliseconds deadline = external::kInspectionDeadline);
// The same for the library at `library_root`, without its store: reads
// nothing of the library, so it needs none of the library's locks.
Result<ExternalCandidate> inspect_external(
    const std::filesystem::path& library_root, const std::filesystem::path& path,
    std::chrono::milliseconds deadline = external::kInspectionDeadline);

// Imports the chosen tables of the candidate into a new dataset; on a
// replay of the same request, the dataset made the first time. Past a limit
// while the rows stream: "DATASET_EXTERNAL_LIMIT", nothing written.
Result<LibraryRef> import_external_configured(
    const DatasetStore& store, const ExternalCandidate& candidate,
    const std::vector<std::string>& tables, bool accept_skips, const std::string& name,
    const std::string& idempotency_key, const std::map<std::string, std::string>& table_names);

// Runs the checks that reading a stored state makes (text round trip and
// normalisation) on a state about to be written, so no import leaves a
// dataset that cannot be read back.
Status check_readable(const State& state);

}  // namespace ostrel::dataset
