#pragma once
// The per-vault identity registry: a map from each user document's
// vault-relative path to its stable identity, plus the vault instance id and
// the alias bookkeeping that keeps old references and attachment folders
// reachable. The operations work on the registry in memory; loading and
// flushing the file (identity_persistence.cpp) go through the file layer.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/vault_fs/status_stamp.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb {
class VaultScope;
}

namespace ostrel::kb::identity {

inline constexpr std::string_view kRegistryPath = ".ostrel/objectref-registry.json";
inline constexpr std::string_view kRegistryBackupPath = ".ostrel/objectref-registry.json.bak";
inline constexpr std::string_view kVaultDocument = "vault-document";
// A fold that stopped writing because other work waited for the store: the
// files are as they were, and the fold is tried again later.
inline constexpr std::string_view kFoldGaveWay = "the registry fold gave way to waiting work";
inline constexpr std::string_view kAttachmentsPrefix = "attachments/";
inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr std::size_t kReferenceAliasMaxBytes = 256;
inline constexpr std::size_t kIdentityPoolRefill = 256;

// UUID version 4 text as every registry check reads it: 36 characters,
// hyphens at 8, 13, 18 and 23, hex digits of either case elsewhere, "4" at
// 14 and one of 89abAB at 19.
using core::is_uuid_v4_text;

// A new identity: UUID version 4 in lower-case hyphenated text.
StoreResult<std::string> new_identity_text();

// One change of a log record (identity_journal.hpp).
struct JournalChange;

struct IdentityEntry {
  std::string stable_id;
  std::uint64_t revision = 0;
  std::optional<std::string> object_type;
  std::optional<std::string> fingerprint;

  bool operator==(const IdentityEntry&) const = default;
};

using EntryMap = std::map<std::string, IdentityEntry, std::less<>>;

// The persisted record. Maps and the set are ordered so the same content
// always encodes to the same bytes.
struct IdentityRegistryFile {
  std::uint32_t schema_version = kSchemaVersion;
  std::string vault_instance_id;
  std::uint64_t revision = 0;
  EntryMap entries;
  std::map<std::string, std::vector<std::string>, std::less<>> attachment_owner_aliases;
  std::map<std::string, std::string, std::less<>> reference_aliases;
  std::set<std::string, std::less<>> managed_attachment_dirs;

  bool operator==(const IdentityRegistryFile&) const = default;
};

// The codec used by cross-vault moves: strict decoding (no repeated members,
// only white space after the value, no checks beyond the record's types) and
// compact encoding.
struct CodecError {
  std::string message;
};
core::Result<IdentityRegistryFile, CodecError> decode_registry_file(std::string_view bytes);
core::Result<std::string, CodecError> encode_registry_file(const IdentityRegistryFile& file);
// The live file's form: two-space indentation, no final newline.
core::Result<std::string, CodecError> encode_registry_file_pretty(const IdentityRegistryFile& file);
// What one entry adds to that form, its separator included (the last
// entry's one byte less).
std::size_t pretty_entry_bytes(std::string_view path, const IdentityEntry& entry);
// Whether the bytes are a schema 2 file in the form a flush writes, told by
// one scan without a value tree: such a file holds its entries as an
// object, so it is never a legacy registry.
bool in_flushed_form(std::string_view bytes);

StoreError corrupt(std::string message);
// The checks a loaded file's entry passes: a path inside user content, a
// UUIDv4, a known object type, a well-formed fingerprint.
StoreStatus check_entry(std::string_view path, const IdentityEntry& entry);
// Whether a path may carry an identity.
StoreStatus admit(std::string_view path);
StoreStatus assert_known_object_type(std::string_view object_type);

// Tells whether the file an entry names is still on disk, without following
// symbolic links. Bound to the vault scope by the document store: true when
// the name opens (a directory counts), false when it is gone (not-found),
// any other failure as an error.
class PathProbe {
 public:
  virtual ~PathProbe() = default;
  virtual StoreResult<bool> present(std::string_view rel_path) = 0;
};

// What fork_copy needs of the file layer: the bounded app-private read of
// the live registry file (nullopt when absent) and the ordinary flush.
class IdentityRegistry;
class RegistryLock;

// How a flush treats a backup that holds a legacy registry: an ordinary
// flush rotates over it, an observation flush (after listings) keeps it.
enum class FlushPolicy { Ordinary, Observation };

class RegistryFileIo {
 public:
  virtual ~RegistryFileIo() = default;
  virtual StoreResult<std::optional<std::string>> read_bounded(std::string_view rel_path) = 0;
  virtual StoreStatus flush_ordinary(IdentityRegistry& registry) = 0;
};

// What one listing or observation pass learned about tracked paths that
// share a fingerprint: which of them were gone when first probed. Files the
// pass itself finds are on disk, so a later file of the same content in the
// pass reuses the answer instead of probing every path again.
class ObservationMemo {
 private:
  friend class IdentityRegistry;
  std::unordered_map<std::string, std::vector<std::string>> gone_by_fingerprint_;
};

class IdentityRegistry {
 public:
  // A fresh registry: new instance id, counter 0, nothing tracked, clean.
  static StoreResult<IdentityRegistry> empty();
  // Decodes and checks a registry file (schema 2, or schema 1 migrated).
  static StoreResult<IdentityRegistry> from_bytes(std::string_view bytes);
  // The same, keeping the bytes for entries decoded later.
  static StoreResult<IdentityRegistry> from_owned_bytes(std::shared_ptr<const std::string> bytes);
  // Takes over content that already passed the checks (legacy claim).
  static IdentityRegistry adopt(IdentityRegistryFile file, std::optional<std::string> legacy_bytes);
  // The registry of an older generation's file, none for any other bytes.
  static std::optional<IdentityRegistry> claim_from_bytes(std::string_view bytes);

  // Loading and persistence (identity_persistence.cpp). A load never writes.
  static StoreResult<IdentityRegistry> load(const VaultScope& scope);
  // The live file's "vaultInstanceId" read from the file's head alone, for a
  // caller that only asks whether a vault opens: none whenever the head does
  // not plainly show a schema 2 file with a well-formed id, or the file is
  // smaller than `whole_below` (the caller then loads the registry, which
  // gives the answer and any error). Reads at most kInstanceHeadBytes.
  static std::optional<std::string> peek_instance_id(const VaultScope& scope,
                                                     std::uint64_t whole_below);
  // Each write below takes the registry lock itself, or, given `lock`,
  // works in that hold of the caller's (taking it into `lock` when it
  // holds nothing yet): the lock is never taken twice.
  StoreStatus flush_with_policy(const VaultScope& scope, FlushPolicy policy);
  StoreStatus flush_with_policy(const VaultScope& scope, FlushPolicy policy, RegistryLock& lock);
  StoreStatus flush_observation(const VaultScope& scope);
  // The store's flush: the entries changed since the last write are
  // appended to the registry's log (identity_journal.hpp) when the live
  // file and the log are still as this registry left or read them; any
  // other change, or a log grown past the live file, writes the whole file
  // as flush_with_policy does. Durable on success either way.
  StoreStatus flush_appending(const VaultScope& scope, FlushPolicy policy);
  StoreStatus flush_appending(const VaultScope& scope, FlushPolicy policy, RegistryLock& lock);
  // flush_appending, except that a record appended to an existing log is
  // not synced here: the log comes back in `unsynced`, and the caller syncs
  // it (one sync may serve several flushes) before it shows anything the
  // record holds. Every other write is durable on return, as before.
  struct Flushed {
    bool wrote = false;
    std::shared_ptr<const FileFd> unsynced;
  };
  StoreResult<Flushed> flush_appending_deferred(const VaultScope& scope, FlushPolicy policy);
  StoreResult<Flushed> flush_appending_deferred(const VaultScope& scope, FlushPolicy policy,
                                                RegistryLock& lock);
  // A deferred sync of the log failed, so what it held may never reach the
  // disk: the next flush writes the whole file.
  void log_sync_failed() { mark_changed_whole(); }
  // Whether the live file alone lacks changes that sit in the log.
  bool journal_pending() const { return journal_bytes_ > 0; }
  // Writes the file when it is missing or legacy bytes wait; gives the
  // vault instance id.
  StoreResult<std::string> ensure_persisted(const VaultScope& scope);
  StoreResult<std::string> ensure_persisted(const VaultScope& scope, RegistryLock& lock);
  // What another writer (another process, another registry of this one)
  // made durable since this registry last read or wrote the files is
  // merged in: their new entries and drops are kept, and so are this
  // registry's changes not yet written. Where both changed one path to
  // different identities the entry issued at the higher revision stays (on
  // a tie the one on disk) and the other is archived in the conflicts
  // folder. The caller holds the registry lock (registry_lock.hpp) or
  // writes nothing on what it learns. True when anything was read. When
  // the log alone grew, only its new records are read, from where this
  // registry's last reading or writing of it ended.
  StoreResult<bool> refresh(const VaultScope& scope);
  // refresh under `lock`, the caller's hold of the registry lock: a flush
  // made later in that same hold, while nothing was written meanwhile, need
  // not look at the files again.
  StoreResult<bool> refresh_under(const VaultScope& scope, const RegistryLock& lock);
  // refresh, with the stamps taken in `app` (the locked folder) when given.
  StoreResult<bool> refresh_seeing(const VaultScope& scope, const DirFd* app);
  // Writes the live file whole when the log holds changes it lacks or
  // anything is dirty, so the live file alone is the registry; the log is
  // then removed. For closing a store and for its quiet periods. True when
  // it wrote.
  // With `give_way`, asked before each piece of the whole file is written:
  // true stops the fold before anything is renamed (write-failed
  // kFoldGaveWay), the live file and the log left as they were, so that
  // work waiting for the store does not wait for a whole-file write.
  using GiveWay = std::function<bool()>;
  StoreResult<bool> fold(const VaultScope& scope);
  StoreResult<bool> fold(const VaultScope& scope, RegistryLock& lock, const GiveWay& give_way = {});
  // fork_copy over the vault's own files.
  StoreResult<std::string> fork_copy(const VaultScope& scope);

  // The whole record; a loaded file's entries are decoded here on first
  // need (see PendingEntries).
  const IdentityRegistryFile& file() const { return whole(); }
  // Without decoding the entries.
  const std::string& vault_instance_id() const { return stored_.vault_instance_id; }
  // Whether the entries of the loaded file still wait in its bytes.
  bool entries_pending() const { return pending_ != nullptr; }

  // A batch whose changes can be taken back as a whole, without copying
  // the registry: changes after begin_tentative are undone by
  // rollback_tentative and kept by commit_tentative.
  void begin_tentative();
  void rollback_tentative();
  void commit_tentative();
  const std::optional<std::string>& legacy_bytes() const { return legacy_bytes_; }
  // Bytes of a live file no reader could take, kept after a recovery from
  // the backup so the flush that replaces that file archives them first.
  const std::optional<std::string>& unreadable_bytes() const { return unreadable_bytes_; }
  bool dirty() const { return dirty_; }
  // Nothing but fingerprints changed since the last write: no identity was
  // issued, carried or re-keyed, and nothing waits to be archived.
  bool only_fingerprints_pending() const {
    return dirty_ && !identity_changed_ && !legacy_bytes_ && !unreadable_bytes_ &&
           !restored_from_backup_;
  }
  bool restored_from_backup() const { return restored_from_backup_; }

  // Hooks for tests and fork_copy's file access.
  void drop_legacy_bytes() { legacy_bytes_.reset(); }
  void mark_flushed() {
    dirty_ = false;
    identity_changed_ = false;
    restored_from_backup_ = false;
    touched_.clear();
    needs_whole_file_ = false;
  }
  core::Result<std::string, CodecError> pretty_bytes() const;

  // Issuing and resolving.
  std::optional<std::string> id_at(std::string_view path) const;
  StoreResult<std::string_view> require_rel(std::string_view stable_id) const;
  StoreResult<std::string> assign(std::string_view path,
                                  std::optional<std::string_view> object_type);
  StoreResult<std::string> assign_fresh(std::string_view path,
                                        std::optional<std::string_view> object_type);
  StoreResult<std::string> assign_initial(std::string_view path,
                                          std::optional<std::string_view> object_type,
                                          std::string_view proposed);
  StoreStatus validate_initial_identity(std::string_view proposed) const;
  StoreResult<std::string> mint(std::string_view path, std::optional<std::string_view> object_type);
  // With a memo, the paths sharing the fingerprint are probed once per
  // pass, so each file's work does not grow with the files of its content.
  StoreResult<std::string> assign_observed(PathProbe& probe, std::string_view path,
                                           std::optional<std::string_view> fingerprint,
                                           std::optional<std::string_view> object_type,
                                           ObservationMemo* memo = nullptr);
  // The same, the identity appended to `out`: a listing keeps its files'
  // identities in one string, not one string per file.
  StoreStatus assign_observed_to(std::string& out, PathProbe& probe, std::string_view path,
                                 std::optional<std::string_view> fingerprint,
                                 std::optional<std::string_view> object_type,
                                 ObservationMemo* memo = nullptr);
  void update_fingerprint(std::string_view path, std::string_view fingerprint);
  StoreStatus reinstate(std::string_view path, std::string_view stable_id);
  StoreResult<std::string> reference_identity(std::string_view reference) const;
  bool shares_stable_id_with(const IdentityRegistry& other) const;

  // Renames, copies, forks and attachments.
  StoreResult<std::size_t> carry_through_rename(std::string_view from, std::string_view to);
  std::vector<std::string> tracked_descendants(std::string_view dir) const;
  // Forgets the identity of `path` and of every path below it, so that a
  // later file at a freed path is not taken for the one that left; gives the
  // forgotten (path, stableId) pairs.
  std::vector<std::pair<std::string, std::string>> release(std::string_view path);
  StoreStatus inherit_attachment_owners(std::string_view source, std::string_view copy);
  StoreResult<std::vector<std::string>> attachment_owners(std::string_view stable_id) const;
  StoreResult<std::string> fork_copy(RegistryFileIo& io);
  // The in-memory half of fork_copy: re-keys every identity and keeps the
  // durable bytes for archiving. Leaves the registry dirty.
  StoreResult<std::string> fork_in_memory(std::string durable_bytes);
  bool is_attachment_dir(std::string_view dir);
  void mark_attachment_dir(std::string_view dir);

 private:
  IdentityRegistry() = default;
  // flush_with_policy's whole-file write, giving way as fold says.
  StoreStatus flush_giving_way(const VaultScope& scope, FlushPolicy policy, RegistryLock& lock,
                               const GiveWay& give_way);
  void reset_attachment_cache() { attachment_dirs_cache_.reset(); }
  // Each index is built on its first need: a rename needs only the first,
  // an observation of new files only the second.
  void ensure_id_index() const;
  void ensure_fingerprint_index() const;
  void drop_indexes();
  void index_add(const EntryMap::value_type& node);
  void index_remove(const EntryMap::value_type& node);
  void put_entry(std::string path, IdentityEntry entry);
  IdentityEntry take_entry(EntryMap::iterator it);
  void set_fingerprint(EntryMap::iterator it, std::optional<std::string> fingerprint);
  // Identities are drawn from a small pool filled by one read of the random
  // device, so observing a large vault does not pay a device open per file.
  StoreResult<std::string> draw_identity();
  StoreResult<std::vector<std::string>> gone_with_fingerprint(PathProbe& probe,
                                                              const std::string& fingerprint) const;
  // An observed path the registry does not track yet.
  StoreResult<std::string> assign_unknown(PathProbe& probe, std::string_view path,
                                          std::optional<std::string_view> fingerprint,
                                          std::optional<std::string_view> object_type,
                                          ObservationMemo* memo);
  StoreResult<std::string> issue(std::string_view path, std::optional<std::string_view> object_type,
                                 std::string stable_id, std::optional<std::string> fingerprint);

  // Status of a registry file as this process left it, so a flush can tell
  // its own earlier writes from a file someone else put there.
  using FileStamp = StatusStamp;
  static std::optional<FileStamp> stamp_of(const VaultScope& scope, std::string_view rel_path);
  static std::optional<FileStamp> stamp_at(const DirFd& dir, std::string_view leaf);
  // The live file's and the log's, from one walk to ".ostrel".
  struct FileStamps {
    std::optional<FileStamp> live;
    std::optional<FileStamp> log;
  };
  static FileStamps stamps_of(const VaultScope& scope);
  // The same, of `app`, an open ".ostrel" folder.
  static FileStamps stamps_in(const DirFd& app);
  // The registry fields beside the entries, as last read or written: the
  // base of a merge with what another writer left.
  struct Extras {
    std::string vault_instance_id;
    std::map<std::string, std::vector<std::string>, std::less<>> attachment_owner_aliases;
    std::map<std::string, std::string, std::less<>> reference_aliases;
    std::set<std::string, std::less<>> managed_attachment_dirs;
    bool operator==(const Extras&) const = default;
  };
  Extras extras() const;
  void merge_from(IdentityRegistry disk, const VaultScope& scope);
  // The refresh when only the log grew: the records past those already
  // merged, read from where they end and merged as merge_from merges a
  // load of the files. Whether anything was read; none when the files
  // changed otherwise or any check of the log's known part fails, and the
  // whole registry is read instead.
  std::optional<bool> read_appended(const VaultScope& scope, const FileStamps& stamps);
  // The entry at `path` set (none: removed) as it stands on disk, without
  // noting a change.
  void place_entry(const std::string& path, const std::optional<IdentityEntry>& entry);

  // Any change but a fingerprint's.
  void mark_changed() {
    dirty_ = true;
    identity_changed_ = true;
  }
  // A change the log cannot carry (aliases, owners, managed folders, the
  // instance id, bytes to archive): the next flush writes the whole file.
  void mark_changed_whole() {
    mark_changed();
    needs_whole_file_ = true;
  }
  // The entry at `path`, `current` (none when there is none), is about to
  // change: noted for the log and for a tentative batch.
  void note_change(const std::string& path, const IdentityEntry* current);
  // The live file just read (or its backup, without a stamp) becomes the
  // base of the log; the log's records for it are applied.
  // `digest`, when given, is the content hash of `bytes`, taken meanwhile.
  void adopt_base(const VaultScope& scope, std::string_view bytes, std::optional<FileStamp> stamp,
                  std::optional<std::string> digest = std::nullopt);
  // After a whole-file write of `bytes`: the log starts over.
  void rebase(const VaultScope& scope, std::string_view bytes);
  bool can_append(const VaultScope& scope, std::uint64_t record_bytes) const;
  // What the changes not yet written add to the whole file: bytes, and
  // entries gained less entries lost. `now` holds each changed path's entry
  // as it stands, in the changed paths' order (unwritten_changes).
  struct Growth {
    std::int64_t bytes = 0;
    std::int64_t entries = 0;
  };
  Growth unwritten_growth(std::span<const JournalChange> now) const;
  // Each changed path with its entry now (none: it lost its entry), in
  // path order, found once for both the budget and the log's record.
  std::vector<JournalChange> unwritten_changes() const;
  // Puts every path changed since the last durable write back as it was.
  void take_back_unwritten();
  // Whether anything was written.
  StoreResult<bool> flush_appending_to(const VaultScope& scope, FlushPolicy policy,
                                       std::shared_ptr<const FileFd>* unsynced, RegistryLock& lock);
  // With `unsynced`, an append to an existing log leaves the sync to the
  // caller and hands it the log.
  StoreStatus append_record(const VaultScope& scope, std::string_view record,
                            std::shared_ptr<const FileFd>* unsynced = nullptr);
  static StoreResult<std::optional<std::pair<std::string, FileStamp>>> read_live(
      const VaultScope& scope);
  static StoreResult<IdentityRegistry> load_files(const VaultScope& scope);

  // A loaded file in the form a flush writes keeps its bytes and where each
  // entry's texts sit in them, every entry checked as a decode checks it;
  // the entries are decoded once something asks for them, so opening a
  // vault to search it pays a scan of the file, not a map of every path.
  struct PendingEntries;
  static std::optional<IdentityRegistry> from_flushed_bytes(
      std::shared_ptr<const std::string> bytes);
  // The record with its entries decoded. Every access to them goes
  // through here; the fields beside them are decoded at load.
  IdentityRegistryFile& whole() const {
    if (pending_) decode_pending();
    return stored_;
  }
  void decode_pending() const;

  mutable IdentityRegistryFile stored_;
  mutable std::shared_ptr<const PendingEntries> pending_;
  std::optional<std::string> legacy_bytes_;
  std::optional<std::string> unreadable_bytes_;
  std::optional<std::set<std::string, std::less<>>> attachment_dirs_cache_;
  bool dirty_ = false;
  bool identity_changed_ = false;
  bool restored_from_backup_ = false;
  std::optional<FileStamp> own_live_;
  std::optional<FileStamp> own_backup_;
  std::vector<std::string> identity_pool_;

  // The log's state: the live file it extends (content hash, size, status
  // when read or written), its valid length (0: no log for that file) and
  // its status as this registry left it; the paths changed since the last
  // durable write, each with its entry as it was then (none: no entry).
  std::optional<std::string> base_hash_;
  std::uint64_t base_bytes_ = 0;
  // How much the entries the log holds add to the live file's size, as the
  // whole-file form counts them: base_bytes_ plus this is what a fold writes.
  std::int64_t log_growth_ = 0;
  std::optional<FileStamp> base_stamp_;
  std::uint64_t journal_bytes_ = 0;
  // The last kJournalTailBytes of that valid part, as read or written.
  std::string journal_tail_;
  std::optional<FileStamp> own_journal_;
  // The log this registry last appended to, kept open, and its status
  // right after that append. While own_journal_ is that status, and the
  // name's status checked before an append is too, the name holds this
  // very file (an open file's inode is not reused): the next append goes
  // on through it without opening the log again.
  std::shared_ptr<const FileFd> journal_fd_;
  std::optional<FileStamp> journal_fd_stamp_;
  std::map<std::string, std::optional<IdentityEntry>, std::less<>> touched_;
  // Where a flush encodes its log record; empty between flushes, its room
  // kept.
  std::string record_buffer_;
  // The live file's status and the fields beside the entries as this
  // registry last read or wrote them: a refresh reads again only when the
  // live file or the log changed since.
  std::optional<FileStamp> seen_live_;
  Extras base_extras_;
  bool needs_whole_file_ = false;

  // A tentative batch: each changed path with its entry before the change,
  // in order, and the counters to put back.
  struct Undo {
    std::string path;
    std::optional<IdentityEntry> before;
  };
  struct Tentative {
    std::vector<Undo> steps;
    std::uint64_t revision = 0;
    bool dirty = false, identity_changed = false;
  };
  std::optional<Tentative> tentative_;
  // What the refresh of a flush saw of the files, taken under the flush's
  // lock: no cooperating writer changes them while it is held, so the
  // append's own check needs no second look.
  std::optional<FileStamps> stamps_under_lock_;
  // The hold of the registry lock (RegistryLock::hold_serial) whose
  // refresh took stamps_under_lock_, when it kept other processes out.
  std::optional<std::uint64_t> refreshed_in_hold_;

  // Entries by one of their texts (identity or fingerprint). Each element
  // names one entry's own key and text inside `entries`, so it holds no
  // copies and stays valid until that entry changes; every change goes
  // through index_remove and index_add, and a whole-map replacement drops
  // the index. A copy starts unbuilt: it never points into another
  // registry's entries. One flat table with open addressing, one pointer
  // to the entry a slot: building it for a vault of many notes allocates
  // once instead of once per entry. `ByFingerprint` picks the text.
  template <bool ByFingerprint>
  class ReverseIndex {
   public:
    ReverseIndex() = default;
    ReverseIndex(const ReverseIndex&) {}
    ReverseIndex& operator=(const ReverseIndex&) {
      clear();
      return *this;
    }
    ReverseIndex(ReverseIndex&&) = default;
    ReverseIndex& operator=(ReverseIndex&&) = default;

    bool built() const { return built_; }
    void mark_built() { built_ = true; }
    void clear() {
      built_ = false;
      slots_ = {};
      size_ = 0;
    }
    void reserve(std::size_t n);
    // An entry with no text of this kind is not indexed.
    void add(const EntryMap::value_type& node);
    void remove(const EntryMap::value_type& node);
    bool contains(std::string_view text) const;
    // The paths under `text`, in path order.
    std::vector<const std::string*> paths(std::string_view text) const;
    // The first of them in path order, without gathering them all; null
    // when there is none.
    const std::string* first_path(std::string_view text) const;

   private:
    // The entry's text of this kind; none when it has none.
    static const std::string* text_of(const EntryMap::value_type& node) {
      if constexpr (ByFingerprint) {
        return node.second.fingerprint ? &*node.second.fingerprint : nullptr;
      } else {
        return &node.second.stable_id;
      }
    }
    static std::size_t hash(std::string_view text);
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const EntryMap::value_type* node) const {
      return hash(*text_of(*node)) & mask();
    }
    void erase_at(std::size_t at);

    bool built_ = false;
    // A power of two in size, at most half full; an empty slot is null.
    std::vector<const EntryMap::value_type*> slots_;
    std::size_t size_ = 0;
  };

  // Built on first need and kept in step with `entries` from then on, so
  // that observing a large untracked vault stays near linear.
  mutable ReverseIndex<false> by_id_;
  mutable ReverseIndex<true> by_fingerprint_;
};

}  // namespace ostrel::kb::identity
