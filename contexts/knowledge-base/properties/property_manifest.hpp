#pragma once
// The property files of a scope: the manifest read within its budget and
// checked, encoded, committed by compare-and-swap against the bytes read;
// the transaction journal that lets a change of a note and the manifest be
// finished or rolled back after a crash; the per-vault lock that keeps the
// transactions of several processes from interleaving; and the recovery.
//
// Errors are config-corrupt without a path unless said otherwise.
//
// Budgets: a manifest may be 32 MiB, so the 50,000 entries a manifest may
// hold fit with room for their values; the journal, holding two manifests
// and two texts of at most 16 MiB, may be 160 MiB.
//
// Processes: a transaction holds an exclusive flock on
// ".ostrel/properties/transaction.lock" from before its journal is written
// until the journal is cleared, and recovery takes it before it judges a
// journal, so one process never judges another's transaction half way.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/properties/manifest_layout.hpp"
#include "contexts/knowledge-base/properties/property_model.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::properties {

inline constexpr std::string_view kManifestFile = ".ostrel-properties.json";
inline constexpr std::string_view kVaultScopeName = "vault";
inline constexpr std::string_view kLocalScopeName = "local-files";
inline constexpr std::string_view kJournalPath = ".ostrel/properties/transaction.json";
inline constexpr std::string_view kLockPath = ".ostrel/properties/transaction.lock";
inline constexpr std::string_view kAbandonedDir = ".ostrel/properties/abandoned";
inline constexpr std::uint64_t kManifestBudget = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kJournalBudget = 160ull * 1024 * 1024;
inline constexpr std::string_view kRecoveryPrefix = "PROPERTY_RECOVERY_REQUIRED: ";
inline constexpr std::string_view kAmbiguous =
    "PROPERTY_RECOVERY_REQUIRED: 正文可能已提交，属性待恢复；当前内容及前后快照均保留，拒绝覆盖";
inline constexpr std::string_view kPersistFailed = "cannot persist property transaction";

// Wall clock in Unix milliseconds; 0 before 1970.
std::uint64_t now_ms();

// A regular file's bytes within `budget`; none when it or its folder is
// missing. "property file exceeds size budget", "property file is not
// regular", "property file unreadable"; walk errors pass through.
StoreResult<std::optional<std::string>> read_at(const VaultScope& scope, std::string_view rel_path,
                                                std::uint64_t budget);

struct LoadedManifest {
  PropertyManifest manifest;
  std::optional<std::string> bytes;  // as read; none when the file is absent
  // Handed to an `Edit` load with a kept parse, when known: the content hash
  // of `bytes`, and their layout when they are this program's encoding of
  // `manifest`.
  std::optional<std::string> bytes_hash = std::nullopt;
  std::optional<ManifestLayout> layout = std::nullopt;
};

// A missing file is the empty manifest of `scope_name`; "property manifest
// corrupt; originals retained", the validation errors, "property scope
// mismatch". The parse of the bytes last read or written is kept: a file
// that still holds those bytes is compared, not parsed again (or, seen
// holding them at a settled status, recognised by device, inode, size and
// times).
//
// `Edit` is for a caller that changes the manifest and commits its successor
// (with the parse, so the successor is kept in its place): the kept parse is
// handed over rather than copied, so a change costs its encoding, not a copy
// of every entry as well. Should the commit not happen, the next read parses
// the file again.
enum class ManifestUse { Read, Edit };
StoreResult<LoadedManifest> manifest_at(const VaultScope& scope, std::string_view file_name,
                                        std::string_view scope_name,
                                        ManifestUse use = ManifestUse::Read);

// Gives back what an `Edit` load handed over, for a caller that found
// nothing to change.
void keep_unchanged(const VaultScope& scope, std::string_view file_name, LoadedManifest loaded);

// What `manifest_at` refuses, without copying out a kept parse.
StoreStatus check_manifest_at(const VaultScope& scope, std::string_view file_name,
                              std::string_view scope_name);

// Validated, compact; "invalid property manifest", "property manifest
// exceeds size budget".
StoreResult<std::string> encoded(const PropertyManifest& manifest);

// An editor's encoding, with its layout for the edit after it.
struct EncodedManifest {
  std::string bytes;
  std::optional<ManifestLayout> layout;
};
// `encoded`, laid out.
StoreResult<EncodedManifest> encoded_laid_out(const PropertyManifest& manifest);
// The same for a manifest as loaded (checked whole) with only the entry of
// `stable_id` and the revision changed since: that entry alone is checked
// again and, when the load handed over the layout of its bytes, encoded
// alone into them.
StoreResult<EncodedManifest> encoded_after_entry(LoadedManifest& loaded,
                                                 std::string_view stable_id);

// Writes `bytes` only while the file still holds `expected` (or, with none
// expected, creates it exclusively): "PROPERTY_CONFLICT: manifest changed;
// reload before retry". Registered with no watcher's suppressor. `parsed`,
// the manifest `bytes` encode, is kept for the next `manifest_at`.
StoreStatus commit_manifest(const VaultScope& scope, std::string_view rel_path,
                            const std::optional<std::string>& expected, std::string_view bytes,
                            std::optional<PropertyManifest> parsed = std::nullopt);
// `commit_manifest` of an editor's encoding against the bytes `loaded` was
// read from, keeping its manifest, the new bytes' hash and their layout for
// the next load.
StoreStatus commit_edit(const VaultScope& scope, std::string_view rel_path, LoadedManifest loaded,
                        EncodedManifest encoding);

// The exclusive per-vault lock of property transactions; released when
// dropped.
class TransactionLock {
 public:
  // Blocks until no other holder remains; write-failed "cannot persist
  // property transaction" naming `display_path` (none when empty) when the
  // lock file cannot be made.
  static StoreResult<TransactionLock> acquire(const VaultScope& scope,
                                              std::string_view display_path);

  // The folder of the lock file, which holds the journal too.
  const DirFd& folder() const { return folder_; }

 private:
  TransactionLock(FileFd fd, DirFd folder) : fd_(std::move(fd)), folder_(std::move(folder)) {}
  FileFd fd_;
  DirFd folder_;
};

// Content hash of the document's current text, by stable id.
using SourceHashOf = std::function<StoreResult<std::string>(std::string_view stable_id)>;

// What a recovery did that the caller reports once: a journal that matched
// none of its states was set aside with both snapshots.
struct RecoveryNotice {
  std::string message;
};

// Finishes or rolls back a transaction that stopped between its steps. A
// journal whose note and manifest match none of its states is moved,
// write-once, to ".ostrel/properties/abandoned/{operationId}.json" and the
// vault goes on; a document gone while the manifest is still the old one
// counts as rolled back. `locked` tells that the caller holds the lock.
// The caller has checked the move fence.
StoreResult<std::optional<RecoveryNotice>> recover_properties(const VaultScope& scope,
                                                              const SourceHashOf& source_hash_of,
                                                              bool locked = false);

struct SourceChange {
  std::string_view stable_id;
  std::string_view old_source;
  std::string_view new_source;
  std::string_view before_hash;
  // The content hash of `new_source` when the caller has it already.
  std::optional<std::string_view> new_source_hash = std::nullopt;
};

// The lock taken and any journal left before it settled: what every writer
// of the manifest does first. Errors name `display_path` (none when empty)
// rather than a file of the journal's.
struct LockedVault {
  TransactionLock lock;
  std::optional<RecoveryNotice> notice;
};
StoreResult<LockedVault> lock_and_recover(const VaultScope& scope, std::string_view display_path,
                                          const SourceHashOf& source_hash_of);

// A text change and the manifest that follows it, committed in explicit
// steps while the caller holds the vault's lock: `begin` journals the
// change with the manifest bytes it was derived from and syncs the journal;
// the caller then commits the text and settles with one of the three steps
// below. A transaction that stops between the steps (a crash) keeps its
// journal for recovery. `begin` refuses with "manifest utf8", the journal
// writer's errors ("cannot persist property transaction" when the journal
// cannot be written or synced), and names `display_path` (the note) rather
// than a file of the journal's.
class PropertyTransaction {
 public:
  // `parsed` (and `layout`, when known), what `encoded` encodes, are kept
  // for the next load once the manifest is committed.
  static StoreResult<PropertyTransaction> begin(
      TransactionLock lock, const VaultScope& scope, const SourceChange& change,
      const std::optional<std::string>& previous_bytes, std::string encoded,
      std::string_view display_path, const SourceHashOf& source_hash_of,
      std::optional<PropertyManifest> parsed = std::nullopt,
      std::optional<ManifestLayout> layout = std::nullopt);

  // The text did not reach the disk: the journal goes, the manifest stays.
  StoreStatus abandon();
  // The text is in place: the manifest follows ("PROPERTY_PARTIAL_COMMIT:
  // 正文可能已提交，属性待恢复；" and the cause when it cannot; the journal
  // then stays for recovery), then the journal goes.
  StoreStatus complete();
  // The text write failed in a way that leaves its outcome open: recovery
  // judges the journal from the files.
  StoreStatus resolve();

 private:
  PropertyTransaction(const VaultScope& scope, TransactionLock lock,
                      std::optional<std::string> previous, std::string encoded,
                      SourceHashOf source_hash_of, std::optional<PropertyManifest> parsed,
                      std::optional<ManifestLayout> layout)
      : scope_(&scope),
        lock_(std::move(lock)),
        previous_(std::move(previous)),
        encoded_(std::move(encoded)),
        source_hash_of_(std::move(source_hash_of)),
        parsed_(std::move(parsed)),
        layout_(std::move(layout)) {}

  const VaultScope* scope_;
  TransactionLock lock_;
  std::optional<std::string> previous_;
  std::string encoded_;
  SourceHashOf source_hash_of_;
  std::optional<PropertyManifest> parsed_;  // what encoded_ encodes, when known
  std::optional<ManifestLayout> layout_;    // and where its entries lie
};

}  // namespace ostrel::kb::properties
