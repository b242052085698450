#pragma once
// What the reader store needs of other subsystems, as small ports the
// application wires to their real implementations: the property store of
// local files, the media container check, the generated-copy read of the
// vault file layer and the consistency check of revision drafts.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/reader/records.hpp"

namespace ostrel::reader {

// What the reader knows of a local file when its properties are read.
struct LocalFileFacts {
  std::string file_name;
  std::string source_hash;
  std::string source_revision;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::optional<std::string> markdown;
};

// Property documents of files outside vaults, opened on the
// application-data directory. Failures carry the property store's message.
class LocalPropertyStore {
 public:
  virtual ~LocalPropertyStore() = default;
  // Adds an empty property document for the id unless one exists.
  virtual ReaderStatus initialize(std::string_view stable_id) = 0;
  // The file's property snapshot as JSON text. A store that keeps no
  // snapshots answers "storage_unavailable".
  virtual ReaderResult<std::string> read(std::string_view stable_id, const LocalFileFacts& facts);
  // Applies one property action; `action` holds the property subsystem's
  // own action value, which this layer only carries.
  virtual ReaderStatus patch(std::string_view stable_id, std::uint64_t expected_revision,
                             const std::any& action);
};

// What a reader of a file saw: "unix:{dev}:{ino}", "sha256:…", size, mtime.
struct FileIdentitySnapshot {
  std::string identity;
  std::string content_hash;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  friend bool operator==(const FileIdentitySnapshot&, const FileIdentitySnapshot&) = default;
};

struct GeneratedCopy {
  std::vector<std::uint8_t> bytes;
  FileIdentitySnapshot snapshot;
};

// Where rename_file stands; a checkpoint is called at each, so a crash or a
// failed commit can be staged at every step.
enum class RenameStage {
  journal_committed,  // journal row written, identity untouched
  identity_updated,   // inside the transaction, before the file is renamed
  file_renamed,       // file renamed on disk, before the commit
};

struct ReaderNeighbours {
  std::function<ReaderResult<std::unique_ptr<LocalPropertyStore>>(const std::filesystem::path& dir)>
      open_property_store;
  // Takes ownership of `fd`; accepts a non-empty regular file within
  // `limit` whose first bytes match the container its extension names.
  std::function<ReaderStatus(int fd, const std::string& path, std::uint64_t limit)> open_media_file;
  // Regular file of at most 6 MiB, read without following a final link.
  std::function<ReaderResult<GeneratedCopy>(std::string_view path)> read_generated_copy;
  // The revisions subsystem's consistency check of a draft.
  std::function<ReaderStatus(const RevisionDraft&)> validate_draft;
  // Optional. An error returned at `file_renamed` is taken as a failed commit.
  std::function<ReaderStatus(RenameStage)> rename_checkpoint;
};

}  // namespace ostrel::reader
