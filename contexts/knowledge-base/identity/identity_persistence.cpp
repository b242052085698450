// Loading a vault's registry (with recovery from the backup, a move snapshot
// or the legacy format), flushing it atomically with a backup rotation, and
// refusing to write while a cross-vault move is pending.
#include "contexts/knowledge-base/identity/identity_persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <span>
#include <system_error>

#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/identity/registry_lock.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/huge_pages.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_pull.hpp"
#include "platform/core/parallel_for.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::identity {
namespace {

using Code = StoreErrorCode;

constexpr std::string_view kOutsidePrivate = "app-private writer refused a path outside .ostrel";
constexpr std::string_view kCannotRead = "cannot read the identity registry";
constexpr std::string_view kOverBudget = "the identity registry exceeds its size budget";
constexpr std::string_view kWouldExceedBudget = kRegistryWouldExceedBudget;
constexpr std::string_view kBadMarker = "invalid migration marker";
constexpr std::string_view kBadOperation = "invalid migration operation";
constexpr std::string_view kCannotArchive = "cannot archive the legacy identity registry";
constexpr std::string_view kCannotSerialize = "cannot serialize the identity registry";
constexpr std::string_view kCannotPersist = "cannot persist the identity registry";

const PersistStepHook* active_hook = nullptr;
std::atomic<std::uint64_t> budget_in_place{kRegistryReadBudget};

void at_step(PersistStep step) { at_persist_step(step); }

// Writes and flushes a new temporary file; on failure it is removed again.
StoreStatus write_temporary(const DirFd& dir, std::string_view temp, std::string_view bytes,
                            std::string_view display_path, std::string_view failure,
                            PersistStep created_step, PersistStep synced_step) {
  auto file = OSTREL_TRY(create_leaf_exclusive(dir, temp, display_path));
  at_step(created_step);
  const bool written = write_all(file.get(), as_bytes(bytes)) && full_sync(file.get());
  const int error_number = errno;
  file.reset();
  if (!written) {
    (void)unlink_leaf(dir, temp, display_path);
    return core::fail(unless_disk_full(
        error_number, StoreError::with_path(Code::WriteFailed, failure, display_path)));
  }
  at_step(synced_step);
  return {};
}

// A large file read in pieces on several threads, at their offsets, into
// `out` sized one past the file's length; true when every piece was read
// whole and nothing follows them. The descriptor's own offset is left at the
// start, so a caller can still read the file from there. The first touch of
// a fresh buffer's pages is most of such a read, and it is shared out.
bool read_in_pieces(int fd, std::uint64_t size, std::string& out) {
  constexpr std::uint64_t kPiece = 4 << 20;
  out.resize_and_overwrite(static_cast<std::size_t>(size) + 1,
                           [](char*, std::size_t n) { return n; });
  core::prefer_huge_pages(out.data(), out.size());
  const std::size_t pieces = static_cast<std::size_t>((size + kPiece - 1) / kPiece);
  std::atomic<bool> whole{true};
  core::parallel_for(
      pieces, 1, core::parallel_workers(), [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end && whole; ++i) {
          const std::uint64_t at = i * kPiece;
          const std::uint64_t stop = std::min(size, at + kPiece);
          if (!read_whole_at(fd, out.data() + at, static_cast<std::size_t>(stop - at), at)) {
            whole = false;
          }
        }
      });
  // A file that grew meanwhile is read again in one pass.
  if (!whole || sys().pread(fd, out.data() + size, 1, static_cast<off_t>(size)) != 0) return false;
  out.resize(static_cast<std::size_t>(size));
  return true;
}

// Reads at most budget + 1 bytes straight into the result, sized from the
// file's length, so a large registry is read without regrowing or zeroing
// its buffer; false on a read error.
bool read_whole(int fd, std::string& out) {
  const std::uint64_t limit = registry_budget() + 1;
  constexpr std::uint64_t kPiecesFrom = 8 << 20;
  std::uint64_t expected = kHashChunk;
  if (struct stat st{}; retried_fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode) && size >= kPiecesFrom && size < limit &&
        read_in_pieces(fd, size, out)) {
      return true;
    }
    expected = std::min<std::uint64_t>(size + 1, limit);
  }
  out.clear();
  std::size_t have = 0;
  while (have < limit) {
    if (have == out.size()) {
      const auto grown =
          std::min<std::uint64_t>(std::max<std::uint64_t>(expected, 2 * have), limit);
      out.resize_and_overwrite(static_cast<std::size_t>(grown),
                               [&](char*, std::size_t n) { return n; });
    }
    const ssize_t n =
        retry_eintr([&] { return sys().read(fd, out.data() + have, out.size() - have); });
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return true;
}

// A registry from a file's bytes: schema 2 or 1 first, then the legacy claim.
// The error is the schema reading's.
StoreResult<IdentityRegistry> read_any(std::string_view bytes) {
  auto registry = IdentityRegistry::from_bytes(bytes);
  if (registry) return registry;
  if (auto claimed = IdentityRegistry::claim_from_bytes(bytes)) return std::move(*claimed);
  return registry;
}

// The same for the live file, whose bytes the registry may keep.
StoreResult<IdentityRegistry> read_any(std::shared_ptr<const std::string> bytes) {
  auto registry = IdentityRegistry::from_owned_bytes(bytes);
  if (registry) return registry;
  if (auto claimed = IdentityRegistry::claim_from_bytes(*bytes)) return std::move(*claimed);
  return registry;
}

// The operation id of a pending move's marker.
StoreResult<std::string> marker_operation(std::string_view marker) {
  auto parsed = core::parse_json(marker, core::JsonParseOptions{.reject_duplicate_keys = false});
  if (!parsed) return core::fail(corrupt(std::string(kBadMarker)));
  if (parsed->is_object()) {
    auto it = parsed->find("operationId");
    if (it != parsed->end() && it->is_string()) {
      std::string id = it->get<std::string>();
      if (core::parse_uuid(id)) return id;
    }
  }
  return core::fail(corrupt(std::string(kBadOperation)));
}

}  // namespace

std::uint64_t registry_budget() { return budget_in_place.load(std::memory_order_relaxed); }

ScopedRegistryBudget::ScopedRegistryBudget(std::uint64_t bytes)
    : previous_(budget_in_place.exchange(std::max<std::uint64_t>(bytes, 1024))) {}

ScopedRegistryBudget::~ScopedRegistryBudget() { budget_in_place = previous_; }

void at_persist_step(PersistStep step) {
  if (active_hook != nullptr && *active_hook) (*active_hook)(step);
}

ScopedPersistStepHook::ScopedPersistStepHook(PersistStepHook hook)
    : hook_(std::move(hook)), previous_(active_hook) {
  active_hook = &hook_;
}

ScopedPersistStepHook::~ScopedPersistStepHook() { active_hook = previous_; }

std::string identity_temporary_name(std::string_view leaf) {
  return "." + std::string(leaf) + "." + std::string(kIdentityTempMarker) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(next_write_sequence());
}

StoreResult<std::optional<std::string>> read_bytes(const VaultScope& scope,
                                                   std::string_view rel_path) {
  if (!is_app_private(rel_path)) {
    return core::fail(rejected(Code::Protected, kOutsidePrivate, rel_path));
  }
  // Non-blocking open, so a FIFO put in the file's place reads as empty
  // instead of hanging the loader; regular files are unaffected.
  auto file = OSTREL_TRY(open_if_present(scope, rel_path, O_NONBLOCK));
  if (!file) return std::optional<std::string>{};
  std::string bytes;
  if (!read_whole(file->get(), bytes)) {
    return core::fail(StoreError::with_path(Code::ReadFailed, kCannotRead, rel_path));
  }
  if (bytes.size() > registry_budget()) return core::fail(corrupt(std::string(kOverBudget)));
  return std::optional<std::string>(std::move(bytes));
}

std::string archive_path(ArchiveKind kind, std::string_view bytes) {
  const std::string hash = content_hash(bytes);
  const std::string_view prefix = kind == ArchiveKind::Legacy       ? "legacy-registry-"
                                  : kind == ArchiveKind::Unreadable ? "unreadable-registry-"
                                                                    : "conflict-registry-";
  return std::string(kConflictsDir) + "/" + std::string(prefix) + hash.substr(hash.find(':') + 1) +
         ".json";
}

StoreStatus archive_superseded(const VaultScope& scope, ArchiveKind kind, std::string_view bytes) {
  const std::string target = archive_path(kind, bytes);
  auto parent = OSTREL_TRY(scope.descend_to_parent(target, true));
  const std::string temp = identity_temporary_name(parent.leaf);
  OSTREL_TRY_VOID(write_temporary(parent.dir, temp, bytes, target, kCannotArchive,
                                  PersistStep::ArchiveTempCreated, PersistStep::ArchiveTempSynced));
  if (auto renamed = rename_leaf(parent.dir, temp, parent.leaf, target); !renamed) {
    (void)unlink_leaf(parent.dir, temp, target);
    return renamed;
  }
  at_step(PersistStep::ArchiveRenamed);
  return sync_dir(parent.dir, target);
}

// The live file replaced by what `fill` writes into a new temporary file
// (synced, the old file rotated to the backup when asked, renamed over,
// the folder synced). A failure of `fill` is answered as it is.
StoreStatus persist_filled(const VaultScope& scope, const std::function<StoreStatus(int fd)>& fill,
                           bool rotate) {
  auto parent = OSTREL_TRY(scope.descend_to_parent(kRegistryPath, true));
  const std::string temp = identity_temporary_name(kRegistryLeaf);
  {
    auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, kRegistryPath));
    at_step(PersistStep::TempCreated);
    StoreStatus filled = fill(file.get());
    if (filled && !full_sync(file.get())) {
      const int error_number = errno;
      filled = core::fail(unless_disk_full(
          error_number, StoreError::with_path(Code::WriteFailed, kCannotPersist, kRegistryPath)));
    }
    file.reset();
    if (!filled) {
      (void)unlink_leaf(parent.dir, temp, kRegistryPath);
      return filled;
    }
    at_step(PersistStep::TempSynced);
  }
  if (rotate) {
    auto rotated = rename_leaf(parent.dir, kRegistryLeaf, kRegistryBackupLeaf, kRegistryPath);
    if (!rotated && rotated.error().code() != Code::NotFound) {
      (void)unlink_leaf(parent.dir, temp, kRegistryPath);
      return rotated;
    }
    at_step(PersistStep::Rotated);
  }
  if (auto renamed = rename_leaf(parent.dir, temp, kRegistryLeaf, kRegistryPath); !renamed) {
    (void)unlink_leaf(parent.dir, temp, kRegistryPath);
    return renamed;
  }
  at_step(PersistStep::Renamed);
  return sync_dir(parent.dir, kAppPrivateDir);
}

StoreStatus persist(const VaultScope& scope, std::string_view bytes, bool rotate) {
  return persist_filled(
      scope,
      [&](int fd) -> StoreStatus {
        if (!write_all(fd, as_bytes(bytes))) {
          const int error_number = errno;
          return core::fail(unless_disk_full(
              error_number,
              StoreError::with_path(Code::WriteFailed, kCannotPersist, kRegistryPath)));
        }
        return {};
      },
      rotate);
}

StoreResult<std::optional<std::pair<std::string, IdentityRegistry::FileStamp>>>
IdentityRegistry::read_live(const VaultScope& scope) {
  using Out = std::optional<std::pair<std::string, FileStamp>>;
  auto file = OSTREL_TRY(open_if_present(scope, kRegistryPath, O_NONBLOCK));
  if (!file) return Out{};
  // The status of the very file read: the log may extend it only while the
  // live name still holds it.
  struct stat st {};
  std::string bytes;
  if (retried_fstat(file->get(), &st) != 0 || !read_whole(file->get(), bytes)) {
    return core::fail(StoreError::with_path(Code::ReadFailed, kCannotRead, kRegistryPath));
  }
  if (bytes.size() > registry_budget()) return core::fail(corrupt(std::string(kOverBudget)));
  return Out(std::pair{std::move(bytes), status_stamp(st)});
}

StoreResult<IdentityRegistry> IdentityRegistry::load(const VaultScope& scope) {
  auto registry = load_files(scope);
  if (registry) registry->base_extras_ = registry->extras();
  return registry;
}

std::optional<std::string> IdentityRegistry::peek_instance_id(const VaultScope& scope,
                                                              std::uint64_t whole_below) {
  using Event = core::JsonPullReader::Event;
  auto file = open_if_present(scope, kRegistryPath, O_NONBLOCK);
  if (!file || !*file) return std::nullopt;
  const int fd = (*file)->get();
  struct stat st {};
  if (retried_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < whole_below || size > registry_budget()) return std::nullopt;
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kInstanceHeadBytes)),
                   '\0');
  if (!read_whole_at(fd, head.data(), head.size(), 0)) return std::nullopt;
  // The encoder writes "schemaVersion" and then "vaultInstanceId" first;
  // any other opening is left to the full load.
  core::JsonPullReader reader(head);
  if (reader.next() != Event::object_start) return std::nullopt;
  bool schema_two = false;
  std::optional<std::string> id;
  while (!schema_two || !id) {
    if (reader.next() != Event::key || reader.depth() != 1) return std::nullopt;
    const std::string key = reader.text();
    const Event value = reader.next();
    if (key == "schemaVersion" && !schema_two) {
      if (value != Event::unsigned_number || reader.unsigned_value() != 2) return std::nullopt;
      schema_two = true;
    } else if (key == "vaultInstanceId" && !id) {
      if (value != Event::string || !is_uuid_v4_text(reader.text())) return std::nullopt;
      id = std::move(reader.text());
    } else {
      return std::nullopt;
    }
  }
  // The last value must end inside the head: a number cut at its end could
  // read as another.
  const Event after = reader.next();
  if (after != Event::key && after != Event::object_end) return std::nullopt;
  return id;
}

namespace {
constexpr std::size_t kDigestAsideFrom = 1 << 20;
}  // namespace

StoreResult<IdentityRegistry> IdentityRegistry::load_files(const VaultScope& scope) {
  if (auto read = OSTREL_TRY(read_live(scope))) {
    const auto owned = std::make_shared<const std::string>(std::move(read->first));
    const std::string& live = *owned;
    // A large file's digest, which the log's base needs, is taken while the
    // file is decoded.
    std::future<std::string> digest;
    if (live.size() >= kDigestAsideFrom) {
      try {
        digest = std::async(std::launch::async, [&live] { return content_hash(live); });
      } catch (const std::system_error&) {
      }
    }
    auto registry = read_any(owned);
    if (registry) {
      registry->adopt_base(
          scope, live, read->second,
          digest.valid() ? std::optional<std::string>(digest.get()) : std::nullopt);
      registry->seen_live_ = read->second;
      return registry;
    }
    // A backup only stands in for the live file; its own read failure
    // leaves the live file's error as the answer.
    auto backup = read_bytes(scope, kRegistryBackupPath);
    if (backup && *backup) {
      if (auto restored = read_any(**backup)) {
        restored->adopt_base(scope, **backup, std::nullopt);
        restored->mark_changed_whole();
        restored->restored_from_backup_ = true;
        restored->seen_live_ = read->second;
        // The unreadable file may be a newer copy (a sync tool's conflict);
        // the flush that replaces it archives it first.
        restored->unreadable_bytes_ = live;
        return restored;
      }
    }
    return registry;
  }
  if (auto marker = OSTREL_TRY(read_bytes(scope, kMoveMarkerPath))) {
    const std::string operation = OSTREL_TRY(marker_operation(*marker));
    const std::string snapshot =
        std::string(kMoveDir) + "/" + operation + "/" + std::string(kMoveSnapshotLeaf);
    if (auto bytes = OSTREL_TRY(read_bytes(scope, snapshot))) return from_bytes(*bytes);
  }
  auto backup = OSTREL_TRY(read_bytes(scope, kRegistryBackupPath));
  if (!backup) return empty();
  auto restored = OSTREL_TRY(read_any(*backup));
  // A crash between the rotation and the rename of a whole-file write
  // leaves the backup as the file the log extends.
  restored.adopt_base(scope, *backup, std::nullopt);
  restored.mark_changed_whole();
  restored.restored_from_backup_ = true;
  return restored;
}

std::optional<IdentityRegistry::FileStamp> IdentityRegistry::stamp_at(const DirFd& dir,
                                                                      std::string_view leaf) {
  const std::string c(leaf);
  struct stat st {};
  if (retried_fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return status_stamp(st);
}

std::optional<IdentityRegistry::FileStamp> IdentityRegistry::stamp_of(const VaultScope& scope,
                                                                      std::string_view rel_path) {
  auto parent = scope.descend_to_parent(rel_path, false);
  if (!parent) return std::nullopt;
  return stamp_at(parent->dir, parent->leaf);
}

IdentityRegistry::FileStamps IdentityRegistry::stamps_of(const VaultScope& scope) {
  // What stamp_of gives for each path, with the walk to their common
  // folder made once.
  auto app = scope.descend_to_parent(kRegistryPath, false);
  if (!app) return {};
  return stamps_in(app->dir);
}

IdentityRegistry::FileStamps IdentityRegistry::stamps_in(const DirFd& app) {
  FileStamps out;
  out.live = stamp_at(app, kRegistryLeaf);
  // The log's status in one call, through its folder's name. It is only
  // compared with the status this registry left or read: a match is that
  // same file, and anything else reads the files again by the walk that
  // follows no link.
  static const std::string log_below_app =
      std::string(kJournalDirLeaf) + "/" + std::string(kJournalLeaf);
  out.log = stamp_at(app, log_below_app);
  return out;
}

StoreStatus IdentityRegistry::flush_with_policy(const VaultScope& scope, FlushPolicy policy) {
  RegistryLock lock;
  return flush_with_policy(scope, policy, lock);
}

StoreStatus IdentityRegistry::flush_with_policy(const VaultScope& scope, FlushPolicy policy,
                                                RegistryLock& lock) {
  return flush_giving_way(scope, policy, lock, {});
}

StoreStatus IdentityRegistry::flush_giving_way(const VaultScope& scope, FlushPolicy policy,
                                               RegistryLock& lock, const GiveWay& give_way) {
  if (OSTREL_TRY(read_bytes(scope, kMoveMarkerPath))) {
    return core::fail(StoreError::make(Code::WriteFailed, kMoveFenceMessage));
  }
  if (!dirty_) return {};
  // Read-modify-write: what other writers made durable is merged in first,
  // so the whole file written holds their identities too.
  OSTREL_TRY_VOID(RegistryLock::take_unless_held(lock, scope));
  OSTREL_TRY(refresh(scope));
  if (!dirty_) return {};
  if (legacy_bytes_) {
    OSTREL_TRY_VOID(archive_superseded(scope, ArchiveKind::Legacy, *legacy_bytes_));
    legacy_bytes_.reset();
  }
  if (unreadable_bytes_) {
    OSTREL_TRY_VOID(archive_superseded(scope, ArchiveKind::Unreadable, *unreadable_bytes_));
    unreadable_bytes_.reset();
  }
  // Asked before each step that reads or writes a large file; once it
  // answered true, nothing after it is written.
  bool gave_way = false;
  const auto giving_way = [&] { return gave_way || (gave_way = give_way && give_way()); };
  const auto way_given = [] {
    return core::fail(StoreError::make(Code::WriteFailed, std::string(kFoldGaveWay)));
  };
  if (giving_way()) return way_given();
  bool keep_backup = restored_from_backup_;
  if (!keep_backup && policy == FlushPolicy::Observation) {
    // A backup that is still the file this process wrote holds no legacy
    // registry; only another one is read and offered to the claim.
    const bool ours = own_backup_ && stamp_of(scope, kRegistryBackupPath) == own_backup_;
    if (!ours) {
      if (auto backup = OSTREL_TRY(read_bytes(scope, kRegistryBackupPath))) {
        keep_backup = claim_from_bytes(*backup).has_value();
      }
    }
  }
  if (giving_way()) return way_given();
  const bool live_was_ours = own_live_ && stamp_of(scope, kRegistryPath) == own_live_;
  const auto had_live = own_live_;
  const auto had_backup = own_backup_;
  own_live_.reset();
  own_backup_.reset();
  // The text goes to the temporary file as it is encoded, a piece at a
  // time: a registry of many notes is never held whole besides its entries.
  core::Sha256 digest;
  std::uint64_t length = 0;
  bool unencodable = false;
  // A registry no read would take back is never written: the vault would
  // not open again.
  bool over_budget = false;
  const std::uint64_t budget = registry_budget();
  // Kept at the failed write: the encoder runs on before it reports.
  int write_error = 0;
  const auto write_piece = [&](int fd, std::string_view piece) {
    if (giving_way()) return false;
    if (over_budget || length + piece.size() > budget) {
      over_budget = true;
      return false;
    }
    digest.update(piece);
    const std::uint64_t offset = length;
    length += piece.size();
    const bool written = write_all(fd, as_bytes(piece));
    if (!written) {
      write_error = errno;
      return false;
    }
    // The piece starts for the disk now, while the next is encoded, so the
    // sync before the rename waits for little more than the last piece (the
    // sync itself still makes the file durable).
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(piece.size()),
                            SYNC_FILE_RANGE_WRITE);
    return true;
  };
  const auto cannot_write = [&] {
    return core::fail(unless_disk_full(
        write_error, StoreError::with_path(Code::WriteFailed, kCannotPersist, kRegistryPath)));
  };
  auto persisted = persist_filled(
      scope,
      [&](int fd) -> StoreStatus {
        const RegistrySpill spill = [&](std::string_view piece) { return write_piece(fd, piece); };
        auto tail = encode_registry_file_pretty_spilled(whole(), spill);
        const auto too_large = [] {
          return core::fail(StoreError::with_path(Code::WriteFailed,
                                                  std::string(kWouldExceedBudget), kRegistryPath));
        };
        if (gave_way) return way_given();
        if (over_budget) return too_large();
        if (!tail && tail.error().message == kSpillFailed) return cannot_write();
        if (!tail) {
          unencodable = true;
          return core::fail(corrupt(std::string(kCannotSerialize)));
        }
        if (!write_piece(fd, *tail)) {
          if (gave_way) return way_given();
          return over_budget ? too_large() : cannot_write();
        }
        // The last moment to give way: the sync and the renames follow.
        if (giving_way()) return way_given();
        return {};
      },
      !keep_backup);
  if (!persisted) {
    if (unencodable || over_budget || gave_way) {
      // Nothing was renamed: the files are as they were.
      own_live_ = had_live;
      own_backup_ = had_backup;
      return persisted;
    }
    // Under the lock whatever the live name now holds is this write's: a
    // later refresh must not take it for another writer's and forget that
    // this registry is still to be written.
    seen_live_ = stamp_of(scope, kRegistryPath);
    return persisted;
  }
  mark_flushed();
  own_live_ = stamp_of(scope, kRegistryPath);
  seen_live_ = own_live_;
  base_extras_ = extras();
  rebase(scope, std::string_view());
  // The text was hashed and counted as it was written.
  base_hash_ = digest.finish_content_hash();
  base_bytes_ = length;
  if (!keep_backup && live_was_ours) own_backup_ = stamp_of(scope, kRegistryBackupPath);
  return {};
}

IdentityRegistry::Extras IdentityRegistry::extras() const {
  return Extras{stored_.vault_instance_id, stored_.attachment_owner_aliases,
                stored_.reference_aliases, stored_.managed_attachment_dirs};
}

StoreResult<bool> IdentityRegistry::fold(const VaultScope& scope) {
  RegistryLock lock;
  return fold(scope, lock);
}

StoreResult<bool> IdentityRegistry::fold(const VaultScope& scope, RegistryLock& lock,
                                         const GiveWay& give_way) {
  if (!dirty_ && !journal_pending()) return false;
  if (OSTREL_TRY(read_bytes(scope, kMoveMarkerPath))) {
    return core::fail(StoreError::make(Code::WriteFailed, kMoveFenceMessage));
  }
  OSTREL_TRY_VOID(RegistryLock::take_unless_held(lock, scope));
  OSTREL_TRY(refresh(scope));
  const bool was_dirty = dirty_;
  const bool was_changed = identity_changed_;
  const bool was_whole = needs_whole_file_;
  if (journal_pending()) mark_changed_whole();
  if (!dirty_) return false;
  auto flushed = flush_giving_way(scope, FlushPolicy::Observation, lock, give_way);
  if (!flushed && (flushed.error().message() == kFoldGaveWay ||
                   flushed.error().message() == kWouldExceedBudget)) {
    // The log still extends the live file: the next flush appends to it.
    // A registry too large for one file (grown so by an older build) stays
    // in the live file and its log, which still load.
    dirty_ = was_dirty;
    identity_changed_ = was_changed;
    needs_whole_file_ = was_whole;
  }
  OSTREL_TRY_VOID(std::move(flushed));
  return true;
}

StoreStatus IdentityRegistry::flush_observation(const VaultScope& scope) {
  return flush_with_policy(scope, FlushPolicy::Observation);
}

StoreResult<std::string> IdentityRegistry::ensure_persisted(const VaultScope& scope) {
  RegistryLock lock;
  return ensure_persisted(scope, lock);
}

StoreResult<std::string> IdentityRegistry::ensure_persisted(const VaultScope& scope,
                                                            RegistryLock& lock) {
  OSTREL_TRY_VOID(RegistryLock::take_unless_held(lock, scope));
  OSTREL_TRY(refresh(scope));
  auto live = OSTREL_TRY(read_bytes(scope, kRegistryPath));
  // Readers of the live file alone (a cross-vault move's plan) must find
  // every identity in it: a pending log is folded in.
  if (!live || legacy_bytes_) mark_changed();
  if (journal_pending()) mark_changed_whole();
  OSTREL_TRY_VOID(flush_with_policy(scope, FlushPolicy::Ordinary, lock));
  return stored_.vault_instance_id;
}

StoreResult<std::string> IdentityRegistry::fork_copy(const VaultScope& scope) {
  ScopeRegistryFiles io(scope);
  return fork_copy(io);
}

StoreResult<std::optional<std::string>> ScopeRegistryFiles::read_bounded(
    std::string_view rel_path) {
  return read_bytes(scope_, rel_path);
}

StoreStatus ScopeRegistryFiles::flush_ordinary(IdentityRegistry& registry) {
  return registry.flush_with_policy(scope_, FlushPolicy::Ordinary);
}

}  // namespace ostrel::kb::identity
