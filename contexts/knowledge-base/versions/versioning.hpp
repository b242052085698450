#pragma once
// Saved versions of vault documents: immutable snapshot files, one folder
// per document identity, whose names carry all the metadata (time, sequence,
// why it was recorded, content hash), so listing the folder is the index.
//
//   .ostrel/versions/{stableId}/{createdMs}-{seq}-{source}-{hex}.snapshot
//   .ostrel/versions/{stableId}/{versionId}.pinned   (empty; exempts from pruning)
//
// A snapshot gets its name only after its bytes are synced, by a rename that
// never replaces anything, so a crash leaves either no version or a whole
// one (plus at most a temporary file, which listing skips). These functions
// work on a scope only: the store checks the move fence and the identity
// and holds its lock around them.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::versions {

inline constexpr std::string_view kVersionsRoot = ".ostrel/versions";
inline constexpr std::string_view kSnapshotSuffix = ".snapshot";
inline constexpr std::string_view kPinSuffix = ".pinned";
inline constexpr std::uint64_t kSnapshotBudget = 64ull * 1024 * 1024;
inline constexpr std::size_t kDirEntryLimit = 10'000;
inline constexpr std::size_t kRecordRefusedAt = 5'000;
inline constexpr std::size_t kNeverPruned = 10;
inline constexpr std::uint64_t kPruneAgeMs = 2'592'000'000ull;

enum class VersionSource { Baseline, Auto, Manual, External, Restore };

std::string_view source_text(VersionSource source);
std::optional<VersionSource> source_from_text(std::string_view text);

struct DocumentVersion {
  std::string version_id;
  std::string stable_id;
  std::uint64_t created_ms = 0;
  std::string hash;
  std::uint64_t byte_size = 0;
  std::optional<VersionSource> source;  // none for a legacy name
  bool pinned = false;

  core::OrderedJson to_json() const;
};

struct DocumentVersionList {
  std::vector<DocumentVersion> versions;
  std::optional<std::string> warning;

  core::OrderedJson to_json() const;
};

struct DocumentVersionBytes {
  DocumentVersion version;
  std::vector<std::uint8_t> bytes;

  // Streamed: the bytes become a number array without a value per byte.
  std::string to_json_text() const;
};

struct DocumentVersionContent {
  DocumentVersion version;
  std::string text;

  core::OrderedJson to_json() const;
};

// Messages of the version store.
inline constexpr std::string_view kInvalidIdentity = "invalid document identity";
inline constexpr std::string_view kInvalidHandle = "invalid version handle";
inline constexpr std::string_view kInvalidSource = "invalid version source";
inline constexpr std::string_view kInvalidDate = "invalid version date";
inline constexpr std::string_view kOverMetadataBudget =
    "version history exceeds its metadata budget";
inline constexpr std::string_view kOverVersionCount =
    "version history exceeds its metadata budget; unpin old versions";
inline constexpr std::string_view kOverSnapshotBudget = "checkpoint exceeds size budget";
inline constexpr std::string_view kGone = "version no longer available";
inline constexpr std::string_view kHashMismatch = "checkpoint content hash mismatch";
inline constexpr std::string_view kNotUtf8 = "checkpoint is not UTF-8";
inline constexpr std::string_view kPinNotPersisted = "cannot persist pin";
inline constexpr std::string_view kPinNotRegular = "existing pin marker is not a regular file";
inline constexpr std::string_view kCheckpointStale =
    "document changed since the saved baseline; refresh before checkpoint";

// Warning texts kept per document in memory.
inline constexpr std::string_view kCheckpointWarning = "版本记录失败：";
inline constexpr std::string_view kBaselineWarning = "初始版本记录失败（不影响正文保存）：";
inline constexpr std::string_view kRestoreRecordWarning = "已恢复正文，但版本记录失败：";
inline constexpr std::string_view kRestoreReadBackWarning =
    "正文已恢复，但重新读取失败或检测到随后发生的外部变更，请刷新当前文档。";
inline constexpr std::string_view kBinaryRestoreWarning = "已恢复文件，但版本记录失败：";

// config-corrupt with `message` and no path.
StoreError invalid(std::string_view message);

// The process-wide counter of snapshot and temporary names.
extern std::atomic<std::uint64_t> SEQUENCE;

// ".ostrel/versions/{stableId}" for a canonical version 4 UUID (either case).
StoreResult<std::string> dir(std::string_view stable_id);

// The record a snapshot name stands for.
StoreResult<DocumentVersion> parse(std::string_view stable_id, std::string_view name,
                                   std::uint64_t byte_size, bool pinned);

// Unix milliseconds; 0 before 1970.
std::uint64_t now_ms();

// The name of a new snapshot. Times before 2001 are zero-padded to the ten
// digits a name needs, so the store never writes a name it would refuse.
std::string snapshot_name(std::uint64_t created_ms, std::uint64_t seq, VersionSource source,
                          std::string_view hex);

// All versions, newest name first. No folder: none.
StoreResult<std::vector<DocumentVersion>> list(const VaultScope& scope, std::string_view stable_id);

// A listed version's bytes, checked against the hash in its name.
StoreResult<DocumentVersionBytes> read_bytes(const VaultScope& scope, std::string_view stable_id,
                                             std::string_view version_id);

// Records `bytes` as a new version, then prunes; none when they equal the
// newest version (which is read back to prove it intact).
StoreResult<std::optional<DocumentVersion>> record(const VaultScope& scope,
                                                   std::string_view stable_id,
                                                   std::span<const std::uint8_t> bytes,
                                                   VersionSource source);

// Writes `bytes` through a synced temporary sibling and gives it `name` by
// a rename that never replaces anything (target-exists when taken).
StoreStatus publish_exclusive(const DirFd& dir, std::string_view dir_rel, std::string_view name,
                              std::span<const std::uint8_t> bytes);

// Creates or removes the pin marker of a listed, intact version.
StoreStatus pin(const VaultScope& scope, std::string_view stable_id, std::string_view version_id,
                bool pinned);

// Test seam: the durable steps of a record and of a pin, where a crash test
// stops the process.
enum class DurableStep {
  TempWritten,  // temporary snapshot written and synced, not yet named
  Named,        // snapshot renamed into place, folder not yet synced
  Pruned,       // old versions unlinked, folder not yet synced again
  PinCreated,   // pin marker created, not yet synced
};
using DurableStepHook = void (*)(DurableStep step);
void set_durable_step_hook(DurableStepHook hook);

}  // namespace ostrel::kb::versions
