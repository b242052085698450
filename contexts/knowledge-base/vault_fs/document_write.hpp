#pragma once
// Guarded writes of one file inside an open directory: the atomic replace
// that refuses to overwrite bytes other than those the caller loaded, the
// exclusive create with read-back and rollback, bounded reads, and the
// records that report a save to the UI.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

inline constexpr std::uint64_t kDefaultReadBudget = 16ull * 1024 * 1024;
inline constexpr std::string_view kTempMarker = "ostrel-wtmp";
inline constexpr std::string_view kRollbackPrefix = ".ostrel-rollback-";
inline constexpr int kRollbackAttempts = 32;
inline constexpr std::size_t kNameMax = 255;

enum class WriteConflictKind { StaleHash, ExternalChange };

std::string_view conflict_kind_text(WriteConflictKind kind);

struct VaultWriteConflict {
  WriteConflictKind kind = WriteConflictKind::StaleHash;
  bool recoverable = true;
  bool committed = false;
  std::optional<std::string> before_hash;
  std::optional<std::string> current_hash;
  std::string message;

  core::OrderedJson to_json() const;
};

struct Committed {
  std::string after_hash;
};

// A guarded replace that met no error: committed, or a conflict.
using Commit = std::variant<Committed, VaultWriteConflict>;

// The document reference embedded in a written outcome.
struct VaultDocumentObjectRefV1 {
  std::string stable_id;
  std::optional<std::string> revision_hint;

  core::OrderedJson to_json() const;
  std::string to_json_text() const;
};

struct WrittenOutcome {
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  std::string after_hash;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> modified_ms;
};

struct WriteOutcome {
  std::variant<WrittenOutcome, VaultWriteConflict> value;

  core::OrderedJson to_json() const;
  std::string to_json_text() const;
};

VaultWriteConflict conflict(WriteConflictKind kind, bool committed, std::string_view before_hash,
                            std::optional<std::string> current_hash, std::string_view message);

// ".{leaf}.ostrel-wtmp-{pid}-{seq}"; a leaf too long for NAME_MAX is cut at a
// character boundary and tagged with a digest of the whole leaf, so the name
// stays unique and valid.
std::string temporary_name(std::string_view leaf, pid_t pid, std::uint64_t seq);
std::string rollback_quarantine_name(pid_t pid, std::uint64_t seq);
// The process-wide counter shared by temporary and quarantine names.
std::uint64_t next_write_sequence();

StoreResult<std::vector<std::uint8_t>> read_leaf_bytes_bounded(const DirFd& dir,
                                                               std::string_view name,
                                                               std::string_view rel_path,
                                                               std::uint64_t budget);
StoreResult<std::vector<std::uint8_t>> read_leaf_bytes(const DirFd& dir, std::string_view name,
                                                       std::string_view rel_path);

StoreResult<Commit> write_in_dir_bounded(const DirFd& dir, std::string_view name,
                                         std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::string_view rel_path,
                                         SelfWriteSuppressor& suppressor, std::uint64_t budget);
StoreResult<Commit> replace_in_dir(const DirFd& dir, std::string_view name,
                                   std::span<const std::uint8_t> bytes, std::string_view rel_path,
                                   SelfWriteSuppressor& suppressor);

struct CreatedLeaf {
  std::string hash;
  InodeId id;
};
StoreResult<CreatedLeaf> create_in_dir_bound(const DirFd& dir, std::string_view name,
                                             std::span<const std::uint8_t> bytes,
                                             std::string_view rel_path,
                                             SelfWriteSuppressor& suppressor);
StoreStatus rollback_created_leaf(const DirFd& dir, std::string_view name, std::string_view rel_path,
                                  const InodeId& created);

std::optional<VaultWriteConflict> verify_committed(const DirFd& dir, std::string_view name,
                                                   std::string_view before_hash,
                                                   std::string_view after_hash,
                                                   std::string_view rel_path, std::uint64_t budget);

// Removes temporary files that writers which no longer run left behind (a
// crash between create and rename). Files of live processes, this one
// included, are left alone. Gives the number removed.
StoreResult<std::size_t> reconcile_write_temporaries(const DirFd& dir, std::string_view display_path);
// True for a name of the temporary form, with the writer's pid.
std::optional<pid_t> temporary_name_pid(std::string_view name);

// Test seam: points between the steps of a guarded write where a second
// writer can act on the real files.
enum class WriteStep {
  CurrentRead,   // target read and matched; no temporary file yet
  TempNamed,     // temporary name chosen, not yet created
  TempComplete,  // temporary file written, flushed and read back
  Renamed,       // new bytes in place, not yet verified
  Created,       // exclusive create made the file, nothing written
};

struct WriteStepContext {
  WriteStep step;
  const DirFd& dir;
  std::string_view name;
  std::string_view temp_name;
};

using WriteStepHook = std::function<void(const WriteStepContext&)>;

class ScopedWriteStepHook {
 public:
  explicit ScopedWriteStepHook(WriteStepHook hook);
  ~ScopedWriteStepHook();
  ScopedWriteStepHook(const ScopedWriteStepHook&) = delete;
  ScopedWriteStepHook& operator=(const ScopedWriteStepHook&) = delete;

 private:
  WriteStepHook hook_;
  const WriteStepHook* previous_;
};

}  // namespace ostrel::kb
