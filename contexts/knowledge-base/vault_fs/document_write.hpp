#pragma once
// Guarded writes of one file inside an open directory: the atomic replace
// that refuses to overwrite bytes other than those the caller loaded, the
// exclusive create with read-back and rollback, bounded reads, and the
// records that report a save to the UI.
#include <sys/types.h>
#include <time.h>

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
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

inline constexpr std::uint64_t kDefaultReadBudget = 16ull * 1024 * 1024;
inline constexpr std::string_view kTempMarker = "ostrel-wtmp";
inline constexpr std::string_view kRegistryTempMarker = "ostrel-itmp";
inline constexpr std::string_view kRollbackPrefix = ".ostrel-rollback-";
inline constexpr int kRollbackAttempts = 32;
// Below this size a save does not ask the device to start writing early.
inline constexpr std::size_t kEarlyWritebackMin = 64 * 1024;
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
  // The new bytes are in place and read back, but the folder sync that
  // makes the rename durable failed: the error to report. A caller answers
  // it, yet treats the file as written (it stands under its name).
  std::optional<StoreError> unconfirmed = std::nullopt;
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
  // The text is saved but its properties were not: why (key left out when
  // absent).
  std::optional<std::string> properties_notice;
};

struct WriteOutcome {
  std::variant<WrittenOutcome, VaultWriteConflict> value;

  core::OrderedJson to_json() const;
  std::string to_json_text() const;
};

VaultWriteConflict conflict(WriteConflictKind kind, bool committed, std::string_view before_hash,
                            std::optional<std::string> current_hash, std::string_view message);

// The stale-hash conflict: the file holds other bytes than the caller loaded.
VaultWriteConflict stale_conflict(std::string_view before_hash,
                                  std::optional<std::string> current_hash);

// ".{leaf}.ostrel-wtmp-{pid}-{seq}"; a leaf too long for NAME_MAX is cut at a
// character boundary and tagged with a digest of the whole leaf, so the name
// stays unique and valid.
std::string temporary_name(std::string_view leaf, pid_t pid, std::uint64_t seq);
std::string rollback_quarantine_name(pid_t pid, std::uint64_t seq);
// The process-wide counter shared by temporary and quarantine names; it
// starts at a random point.
std::uint64_t next_write_sequence();

StoreResult<std::vector<std::uint8_t>> read_leaf_bytes_bounded(const DirFd& dir,
                                                               std::string_view name,
                                                               std::string_view rel_path,
                                                               std::uint64_t budget);
StoreResult<std::vector<std::uint8_t>> read_leaf_bytes(const DirFd& dir, std::string_view name,
                                                       std::string_view rel_path);

// What a guarded replace remembers of the target it read, to notice any
// change made by another program before its rename.
struct TargetSeen {
  InodeId id;
  mode_t mode = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool racy = false;  // changed too recently for its times to be trusted
};

// The target as a guarded replace read it. The bytes stay in memory until
// the rename, for the check just before it, and so does the descriptor they
// were read through: while the name still gives its inode, that descriptor
// reads what the name holds.
struct ReadTarget {
  TargetSeen seen;
  HashedRead current;  // `read_error` and `size > budget` are the caller's to refuse
  FileFd file;
};

// Reads the target through one descriptor, never following a link and never
// blocking on a FIFO: a regular file's status and at most budget + 1 bytes
// with their hash. A missing target is the "no longer exists" conflict.
StoreResult<std::variant<ReadTarget, VaultWriteConflict>> read_target(const DirFd& dir,
                                                                      std::string_view name,
                                                                      std::string_view before_hash,
                                                                      std::string_view rel_path,
                                                                      std::uint64_t budget);

// The rest of the guarded replace for a target read by `read_target` whose
// bytes hash to `before_hash`: a synced temporary sibling with the target's
// permissions, renamed over the target only while it is the same inode with
// the same status (or, when that is uncertain, the same bytes), then read
// back. A change by another writer is a conflict, with `committed` telling
// whether the rename had happened; no temporary file is left behind.
// `bytes_hash`, when given, is the content hash of `bytes` the caller took.
StoreResult<Commit> replace_read_target(const DirFd& dir, std::string_view name,
                                        const ReadTarget& target,
                                        std::span<const std::uint8_t> bytes,
                                        std::string_view before_hash, std::string_view rel_path,
                                        SelfWriteSuppressor& suppressor, std::uint64_t budget,
                                        std::optional<std::string_view> bytes_hash = std::nullopt);

// `read_target`, a stale-hash conflict unless the target hashes to
// `before_hash`, then `replace_read_target`. Reading more than `budget`
// bytes is write-failed.
StoreResult<Commit> write_in_dir_bounded(const DirFd& dir, std::string_view name,
                                         std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::string_view rel_path,
                                         SelfWriteSuppressor& suppressor, std::uint64_t budget);
// `write_in_dir_bounded` for a caller that still holds the bytes it loaded,
// `expected`, whose content hash is `before_hash`: the file on disk is
// compared with them byte for byte instead of being hashed, and hashed only
// for the stale-hash conflict when it differs.
StoreResult<Commit> write_in_dir_expecting(const DirFd& dir, std::string_view name,
                                           std::span<const std::uint8_t> bytes,
                                           std::string_view before_hash,
                                           std::span<const std::uint8_t> expected,
                                           std::string_view rel_path,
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
StoreStatus rollback_created_leaf(const DirFd& dir, std::string_view name,
                                  std::string_view rel_path, const InodeId& created);

std::optional<VaultWriteConflict> verify_committed(const DirFd& dir, std::string_view name,
                                                   std::string_view before_hash,
                                                   std::string_view after_hash,
                                                   std::string_view rel_path, std::uint64_t budget);

// Removes temporary files (guarded-write, registry and effect-record forms)
// that writers which no longer run left behind (a crash between create and
// rename). Files of live processes, this one included, are left alone; a
// name with this process's pid that this process never issued is a dead
// writer's that had the same pid. Gives the number removed.
StoreResult<std::size_t> reconcile_write_temporaries(const DirFd& dir,
                                                     std::string_view display_path);
// The writer a temporary name stands for.
struct TemporaryWriter {
  pid_t pid = 0;
  std::uint64_t seq = 0;
};
// ".{leaf}.ostrel-wtmp-{pid}-{seq}", ".{leaf}.ostrel-itmp-{pid}-{seq}" or
// ".effect-{pid}-{seq}.tmp".
std::optional<TemporaryWriter> temporary_writer(std::string_view name);
// True when the writer no longer runs: its pid is gone, or the pid is this
// process's and the sequence is not one of the names it issued.
bool temporary_writer_gone(const TemporaryWriter& writer);
// ".effect-{pid}-{seq}.tmp", the temporary of an effect record.
std::string effect_temporary_name(pid_t pid, std::uint64_t seq);
// True for a name of the temporary form, with the writer's pid.
std::optional<pid_t> temporary_name_pid(std::string_view name);
// The writer's pid of a registry temporary ".{leaf}.ostrel-itmp-{pid}-{seq}".
std::optional<pid_t> registry_temporary_pid(std::string_view name);
// Any name the store's writers give a file that is not yet, or no longer, a
// document: guarded-write and registry temporaries, rollback quarantines.
bool is_temporary_name(std::string_view name);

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
