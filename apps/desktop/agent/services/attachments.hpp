#pragma once
// Agent attachments: files handed to a conversation are first copied into
// the private stage directory "context-attachments" of the application data
// (0700), as "<sourceRef>.bin" (0600, created exclusively), and remembered
// for 600 seconds in an in-memory stage table. A stage is born complete (a
// picked file) or incomplete (the first chunk of an upload), is read back by
// the UI in chunks, and is committed to the agent host by reference and
// digest, never by its bytes. A "<sourceRef>.json" sibling, written by
// another party, marks a staged file as taken over: the desktop then never
// deletes it. "<sourceRef>.reader.json" records the reader identity of a
// picked file's original.
//
// Files of an earlier run have no stage and no owner: those not taken over
// are swept when the table is created. Expired stages are pruned before a
// new stage is refused for the stage limit, for uploads as for picks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/checked_open.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::agent::attachments {

using Clock = std::chrono::steady_clock;
template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::size_t kStageLimit = 32;
inline constexpr std::uint64_t kMaxAttachmentBytes = 8'388'608;
inline constexpr std::uint64_t kDirectoryBudget = 134'217'728;
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr std::size_t kChunkBytes = 262'144;
inline constexpr std::chrono::seconds kStageLifetime{600};
inline constexpr std::size_t kMaxOriginalRecordBytes = 2048;
inline constexpr std::string_view kStageDirectory = "context-attachments";

struct AttachmentStage {
  std::string conversation_id;
  std::string name;
  std::string digest;  // 64 lower-case hex digits; empty while uploading
  Clock::time_point created;
  std::uint64_t size = 0;
  bool committed = false;
};

struct StagedObject {
  std::string source_ref;
  std::string name;
  std::uint64_t size = 0;
  core::Json to_json() const;
};

// The lower-cased extension after the last "." (the whole name without one)
// is one of the twelve accepted.
bool accepted_extension(std::string_view name, bool whole_name_without_dot);

// "<data>/context-attachments/<sourceRef>.bin"; "scope_denied" when the
// reference is not canonical UUID text or the stage directory is a link.
Result<std::filesystem::path> checked_path(const std::filesystem::path& data_dir,
                                           std::string_view source_ref);
// A read-only descriptor of a regular file, not through a final link.
Result<core::UniqueFd> open_snapshot(const std::filesystem::path& path);
core::Status<std::string> record_original(const std::filesystem::path& data_dir,
                                          std::string_view source_ref,
                                          std::string_view conversation_id,
                                          std::string_view reader_id);
// The recorded reader id, or nothing when there is no record.
Result<std::optional<std::string>> original_id(const std::filesystem::path& data_dir,
                                               std::string_view conversation_id,
                                               std::string_view source_ref);

struct UploadChunk {
  std::string conversation_id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> source_ref;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

class Stages {
 public:
  // Sweeps the files of earlier runs that nobody took over.
  explicit Stages(std::filesystem::path data_dir);

  Result<StagedObject> stage_file(const std::string& conversation_id,
                                  const std::filesystem::path& picked,
                                  Clock::time_point now = Clock::now());
  Result<StagedObject> upload(const UploadChunk& chunk, Clock::time_point now = Clock::now());
  Result<std::vector<std::uint8_t>> read_chunk(const std::string& conversation_id,
                                               const std::string& source_ref, std::uint64_t offset,
                                               Clock::time_point now = Clock::now());
  core::Status<std::string> discard(const std::string& conversation_id,
                                    const std::string& source_ref);
  // Marks a complete, live stage of the conversation committed and returns
  // a copy; "scope_denied" otherwise.
  Result<AttachmentStage> begin_commit(const std::string& conversation_id,
                                       const std::string& source_ref,
                                       Clock::time_point now = Clock::now());
  // After a definite refusal by the host.
  core::Status<std::string> clear_commit(const std::string& source_ref);
  std::size_t count();
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  using Table = std::map<std::string, AttachmentStage, std::less<>>;
  void prune_expired(Table& table, Clock::time_point now);
  Result<std::filesystem::path> prepare_directory();
  std::uint64_t directory_bytes();

  std::filesystem::path data_dir_;
  core::Guarded<Table> table_;
};

// Upload argument checks of the command: "resource_limit" or
// "protocol_error" (the extension).
core::Status<std::string> check_upload(std::string_view caller, const UploadChunk& chunk);

}  // namespace ostrel::desktop::agent::attachments
