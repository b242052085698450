#pragma once
// The dataset library: the directory "datasets-v1" in the application-data
// directory, holding catalog.json (the datasets the UI lists, with display
// names) and one SQLite file "{id}.sqlite" per dataset.
//
// Every operation reads the catalog and opens the dataset file itself. The
// one thing kept between calls is the committed state of the last dataset a
// command changed (state_cache.hpp), used again only when the file proves
// unchanged. Callers run the operations one at a time; commands of one store
// are serialised all the same. The catalog is only ever replaced whole:
// written to an exclusive temporary file (mode 0600), flushed, renamed over
// catalog.json and the directory flushed, so a crash leaves the old or the
// new catalog, never a partial one. Dataset files are created with mode 0600
// and flushed, with their directory entry, before the catalog names them.
//
// Errors are the "DATASET_..." code texts, without detail.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/dataset/state.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::dataset {

inline constexpr std::string_view kLibraryDirName = "datasets-v1";
inline constexpr std::string_view kCatalogName = "catalog.json";
inline constexpr std::string_view kFileFormat = "ostrel.dataset.m0";
inline constexpr std::int64_t kWrittenSchemaVersion = 5;
inline constexpr std::int64_t kRelationSchemaVersion = 6;
inline constexpr std::int64_t kNewestSchemaVersion = 6;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::string_view kRecoveredName = "恢复的数据集";
inline constexpr std::string_view kPresetsName = "数据工作台";

struct LibraryRef {
  std::string id;
  std::string name;
  friend bool operator==(const LibraryRef&, const LibraryRef&) = default;
};

struct Snapshot;
struct CommandResult;
class StateCache;

// A catalog entry that ensure_default_presets could not read.
struct SkippedEntry {
  std::string id;
  DatasetError error;
};

struct DefaultPresets {
  LibraryRef entry;
  bool created = false;
  std::vector<SkippedEntry> skipped;
};

class DatasetStore {
 public:
  using StateBuilder = std::function<Result<State>(const std::string& id)>;

  // Touches nothing on disk.
  explicit DatasetStore(const std::filesystem::path& app_data_dir);

  const std::filesystem::path& root() const { return root_; }

  // A missing library or catalog is an empty list.
  Result<std::vector<LibraryRef>> catalog() const;
  Result<std::vector<LibraryRef>> list() const { return catalog(); }
  Status save_catalog(const std::vector<LibraryRef>& entries) const;
  Status ensure_root() const;

  // The root joined with "{id}.sqlite", the id as given; "DATASET_ID_INVALID"
  // unless the id is a UUID in one of its standard text forms.
  Result<std::filesystem::path> file_path(std::string_view id) const;
  // A dataset file that passed the checks, registered or not.
  Result<core::Database> open_file(std::string_view id) const;
  // The file of a registered dataset, after the checks.
  Result<core::Database> open(std::string_view id) const;
  Result<std::filesystem::path> registered_path(std::string_view id) const;

  Result<LibraryRef> create(std::string_view name) const;
  Result<LibraryRef> create_with_seed(std::string_view name, std::string_view seed) const;
  Result<LibraryRef> create_with_builder(std::string_view name, const StateBuilder& builder) const;
  // Adds an entry for an existing dataset file of that id.
  Result<LibraryRef> register_dataset(std::string_view id, std::string_view name) const;
  // Adds an entry for a file that lies in the library under its own id.
  Result<LibraryRef> register_path(const std::filesystem::path& path) const;
  Status rename(std::string_view id, std::string_view name) const;
  // Drops the entry; the file stays and can be registered again.
  Status remove(std::string_view id) const;

  // {"bytes": [...], "mime": ..., "name": ...} of one asset of the object's
  // field.
  Result<Json> read_attachment(std::string_view dataset_id, std::string_view object_id,
                               std::string_view field_id, std::string_view asset_id) const;

  Result<Snapshot> snapshot(std::string_view id) const;

  // Runs one operation on a registered dataset in one write transaction:
  // load, apply, check the relations, collect unused attachments, raise the
  // revision (not for a replayed import), write back, commit. A failure
  // before the commit rolls everything back, attachment bytes included.
  // After the commit no error is returned: see CommandResult. The load is
  // the kept state of the previous command when the file is unchanged since
  // it committed.
  Result<CommandResult> command(std::string_view id, const Json& operation) const;

  // The library's presets dataset: the first readable entry whose state has
  // an object with a role, else a new one named "数据工作台". Entries that
  // cannot be opened or loaded are skipped and listed.
  Result<DefaultPresets> ensure_default_presets() const;
  Result<LibraryRef> create_presets(std::string_view name) const;
  Result<LibraryRef> create_sample(std::string_view name) const;

 private:
  std::filesystem::path root_;
  std::shared_ptr<StateCache> cache_;
};

// Writes a state back into an open dataset file inside the caller's
// transaction: the schema version becomes the larger of `current_version`
// and the state's (6 with relations, else 5); above 5 the guard trigger that
// refuses any lowering is created first. "DATASET_WRITE_UNAVAILABLE" or
// "DATASET_SERIALIZATION_FAILED". With `record_texts`, the state text is
// written through them (write_state_text with RecordTexts).
Status store_state(core::Database& db, const State& state, std::int64_t current_version,
                   std::vector<std::string>* record_texts = nullptr);

// The metadata checks made whenever a dataset file is opened: a row of this
// format for `id` ("DATASET_FORMAT_UNSUPPORTED") and a schema version that
// is known ("DATASET_SCHEMA_TOO_NEW", "DATASET_SCHEMA_UNSUPPORTED").
Status check_metadata(core::Database& db, std::string_view id);

// The schema version of an open dataset file; "DATASET_STATE_INVALID".
Result<std::int64_t> schema_version(core::Database& db);

}  // namespace ostrel::dataset
