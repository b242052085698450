#pragma once
// Reading and writing a vault's identity registry file: bounded reads of
// app-private files, the atomic replacement with its backup rotation, the
// archive of superseded bytes, and the test seam between persist's steps.
// The loader and the flushes themselves are IdentityRegistry members
// (identity.hpp); this header gives the file steps they are made of.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::identity {

inline constexpr std::uint64_t kRegistryReadBudget = 64ull * 1024 * 1024;
// The budget every read and write of the registry's files keeps to:
// kRegistryReadBudget, unless a test put a smaller one in place.
std::uint64_t registry_budget();
// A flush that would make the registry larger than a whole file within the
// budget can be: nothing is written, and entries the flush would have added
// are taken back, so the registry stays one a load reads and a fold can
// write whole.
inline constexpr std::string_view kRegistryWouldExceedBudget =
    "the identity registry would exceed its size budget";
// How much of the live file the instance-id peek reads, and the size from
// which a caller that only needs the id peeks instead of loading.
inline constexpr std::size_t kInstanceHeadBytes = 64 * 1024;
inline constexpr std::uint64_t kInstancePeekFrom = 1u << 20;
inline constexpr std::string_view kAppPrivateDir = ".ostrel";
inline constexpr std::string_view kRegistryLeaf = "objectref-registry.json";
inline constexpr std::string_view kRegistryBackupLeaf = "objectref-registry.json.bak";
inline constexpr std::string_view kConflictsDir = ".ostrel/object-identity/conflicts";
inline constexpr std::string_view kMoveMarkerPath = ".ostrel/cross-vault-moves/pending.json";
inline constexpr std::string_view kMoveDir = ".ostrel/cross-vault-moves";
inline constexpr std::string_view kMoveSnapshotLeaf = "identity-before.json";
inline constexpr std::string_view kIdentityTempMarker = "ostrel-itmp";
inline constexpr std::string_view kMoveFenceMessage =
    "MOVE_RECOVERY_REQUIRED: 跨库交接期间不能重写或重新登记身份";

// The live file's text (encode_registry_file_pretty) handed out in pieces of
// about kRegistrySpillBytes as it is written; the answer is the last piece.
// A spill that answers false stops the writing with kSpillFailed.
using RegistrySpill = std::function<bool(std::string_view)>;
inline constexpr std::size_t kRegistrySpillBytes = 256 * 1024;
inline constexpr std::string_view kSpillFailed =
    "the identity registry text could not be handed on";
core::Result<std::string, CodecError> encode_registry_file_pretty_spilled(
    const IdentityRegistryFile& file, const RegistrySpill& spill);

// The bytes of an app-private file, none when it or a folder on the way is
// missing. At most kRegistryReadBudget bytes are accepted.
StoreResult<std::optional<std::string>> read_bytes(const VaultScope& scope,
                                                   std::string_view rel_path);

// Writes the live registry file atomically; with `rotate` the current live
// file first becomes the backup.
StoreStatus persist(const VaultScope& scope, std::string_view bytes, bool rotate);

// What an archive holds: the superseded bytes of a legacy or schema-1 file,
// a live file that could not be read when it was replaced, or the entries
// that lost to another writer's on the same paths (a registry file of
// those entries alone).
enum class ArchiveKind { Legacy, Unreadable, Conflict };

// ".ostrel/object-identity/conflicts/{prefix}-{sha256 hex}.json".
std::string archive_path(ArchiveKind kind, std::string_view bytes);
// Makes the bytes durable under archive_path; equal bytes replace an equal
// archive.
StoreStatus archive_superseded(const VaultScope& scope, ArchiveKind kind, std::string_view bytes);

// ".{leaf}.ostrel-itmp-{pid}-{seq}".
std::string identity_temporary_name(std::string_view leaf);

// Test seam: the points inside persist and archive_superseded where a crash
// leaves a distinct state on disk.
enum class PersistStep {
  ArchiveTempCreated,  // archive temporary file exists, empty
  ArchiveTempSynced,   // archive temporary file written and flushed
  ArchiveRenamed,      // archive in place, directory not synced
  TempCreated,         // registry temporary file exists, empty
  TempSynced,          // registry temporary file written and flushed
  Rotated,             // live file moved to the backup; no live file
  Renamed,             // new live file in place, directory not synced
  JournalWritten,      // a log record written, not yet flushed (or a new log's temporary file)
  JournalPlaced,       // a new log in place, directory not synced
  JournalSynced,       // the record durable
};
inline constexpr int kPersistStepCount = 10;

using PersistStepHook = std::function<void(PersistStep)>;
// Calls the hook in place, if any.
void at_persist_step(PersistStep step);

class ScopedPersistStepHook {
 public:
  explicit ScopedPersistStepHook(PersistStepHook hook);
  ~ScopedPersistStepHook();
  ScopedPersistStepHook(const ScopedPersistStepHook&) = delete;
  ScopedPersistStepHook& operator=(const ScopedPersistStepHook&) = delete;

 private:
  PersistStepHook hook_;
  const PersistStepHook* previous_;
};

// Test seam: a smaller budget while it lives (at least 1 KiB).
class ScopedRegistryBudget {
 public:
  explicit ScopedRegistryBudget(std::uint64_t bytes);
  ~ScopedRegistryBudget();
  ScopedRegistryBudget(const ScopedRegistryBudget&) = delete;
  ScopedRegistryBudget& operator=(const ScopedRegistryBudget&) = delete;

 private:
  std::uint64_t previous_;
};

// Test seam: while it lives every refresh reads the whole registry again,
// as the reference a refresh from the log's new records is checked against.
class ScopedWholeRefresh {
 public:
  ScopedWholeRefresh();
  ~ScopedWholeRefresh();
  ScopedWholeRefresh(const ScopedWholeRefresh&) = delete;
  ScopedWholeRefresh& operator=(const ScopedWholeRefresh&) = delete;

 private:
  bool previous_;
};

// fork_copy's file access bound to one vault.
class ScopeRegistryFiles final : public RegistryFileIo {
 public:
  explicit ScopeRegistryFiles(const VaultScope& scope) : scope_(scope) {}
  StoreResult<std::optional<std::string>> read_bounded(std::string_view rel_path) override;
  StoreStatus flush_ordinary(IdentityRegistry& registry) override;

 private:
  const VaultScope& scope_;
};

}  // namespace ostrel::kb::identity
