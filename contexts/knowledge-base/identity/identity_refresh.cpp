// What another writer made durable, merged into a registry in memory: the
// records appended to the log since this registry last read or wrote it,
// read from where it left off, or, when anything else changed, the whole
// registry read again and merged path by path.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/identity/registry_lock.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"

namespace ostrel::kb::identity {
namespace {

using Slot = std::optional<IdentityEntry>;

std::atomic<bool> whole_refreshes_only{false};

// The keys `mine` changed from `base` are set (or removed) in `out`, which
// holds the other writer's map; the keys it left alone keep theirs.
template <class Map>
void merge_changed(const Map& base, const Map& mine, Map& out) {
  for (const auto& [key, value] : mine) {
    auto was = base.find(key);
    if (was == base.end() || was->second != value) out.insert_or_assign(key, value);
  }
  for (const auto& [key, value] : base) {
    if (!mine.contains(key)) out.erase(key);
  }
}

template <class Set>
void merge_changed_set(const Set& base, const Set& mine, Set& out) {
  for (const auto& item : mine) {
    if (!base.contains(item)) out.insert(item);
  }
  for (const auto& item : base) {
    if (!mine.contains(item)) out.erase(item);
  }
}

// The entry a path keeps when this registry changed it from `before` to
// `mine` while the other writer left `on_disk`. Where both gave it
// different identities the one issued at the higher revision stays (on a
// tie the one on disk) and the other goes to `superseded`.
Slot merged_slot(const std::string& path, const Slot& on_disk, const Slot& mine, const Slot& before,
                 EntryMap& superseded) {
  if (on_disk == before || mine == on_disk) return mine;
  // Only the other writer changed it.
  if (mine == before) return on_disk;
  if (mine && on_disk) {
    if (mine->stable_id == on_disk->stable_id) return mine;
    if (mine->revision > on_disk->revision) {
      superseded.emplace(path, *on_disk);
      return mine;
    }
    superseded.emplace(path, *mine);
    return on_disk;
  }
  if (mine) {
    // Carried away on disk; kept here only when this registry issued the
    // path a new identity.
    if (!before || before->stable_id != mine->stable_id) return mine;
    return on_disk;
  }
  // Dropped here, only its fingerprint changed on disk: the drop holds.
  if (before && before->stable_id == on_disk->stable_id) return std::nullopt;
  return on_disk;
}

bool same_identity(const Slot& a, const Slot& b) {
  return (a ? a->stable_id : std::string()) == (b ? b->stable_id : std::string());
}

// The losing entries stay findable beside the registry; a failure to keep
// them does not stop the merge.
void archive_lost(const VaultScope& scope, EntryMap superseded, const std::string& instance_id,
                  std::uint64_t revision) {
  if (superseded.empty()) return;
  IdentityRegistryFile lost;
  lost.vault_instance_id = instance_id;
  lost.revision = revision;
  lost.entries = std::move(superseded);
  if (auto bytes = encode_registry_file_pretty(lost)) {
    (void)archive_superseded(scope, ArchiveKind::Conflict, *bytes);
  }
}

bool read_exactly(int fd, std::string& out, std::size_t size, std::uint64_t at) {
  out.resize(size);
  return read_whole_at(fd, out.data(), size, at);
}

}  // namespace

ScopedWholeRefresh::ScopedWholeRefresh() : previous_(whole_refreshes_only.exchange(true)) {}
ScopedWholeRefresh::~ScopedWholeRefresh() { whole_refreshes_only = previous_; }

StoreResult<bool> IdentityRegistry::refresh_under(const VaultScope& scope,
                                                  const RegistryLock& lock) {
  auto refreshed = refresh_seeing(scope, lock.folder());
  if (refreshed && !tentative_ && lock.held() && lock.excludes_others())
    refreshed_in_hold_ = lock.hold_serial();
  return refreshed;
}

StoreResult<bool> IdentityRegistry::refresh(const VaultScope& scope) {
  return refresh_seeing(scope, nullptr);
}

StoreResult<bool> IdentityRegistry::refresh_seeing(const VaultScope& scope, const DirFd* app) {
  refreshed_in_hold_.reset();
  // A batch that may still be rolled back is merged after it settles.
  if (tentative_) return false;
  const auto stamps = app ? stamps_in(*app) : stamps_of(scope);
  stamps_under_lock_ = stamps;
  const auto& [live, log] = stamps;
  // No live file: nothing another writer left to merge; the next write is
  // a whole file anyway.
  if (!live) return false;
  if (live == seen_live_ && log == own_journal_) return false;
  if (auto appended = read_appended(scope, stamps)) return *appended;
  auto disk = load(scope);
  // A file of another vault (a folder replaced, a copy restored over it)
  // is not merged, nor is any file into a registry re-keyed as a whole (a
  // fork): this registry's next write replaces it whole, as before. A
  // registry that never saw a live file takes the first one.
  const bool rekeyed = stored_.vault_instance_id != base_extras_.vault_instance_id;
  if (disk && (rekeyed ||
               (seen_live_ && disk->stored_.vault_instance_id != base_extras_.vault_instance_id))) {
    disk = core::fail(corrupt("another vault's registry"));
  }
  if (!disk) {
    // Not a registry: this one stays as it is, and its next write replaces
    // the file as before.
    seen_live_ = live;
    own_journal_ = log;
    return false;
  }
  merge_from(std::move(*disk), scope);
  return true;
}

std::optional<bool> IdentityRegistry::read_appended(const VaultScope& scope,
                                                    const FileStamps& stamps) {
  if (whole_refreshes_only.load(std::memory_order_relaxed)) return std::nullopt;
  // The live file must be the one this registry read or wrote last and the
  // one its log extends, in the state a plain load leaves.
  if (stamps.live != seen_live_ || stamps.live != base_stamp_ || !base_hash_ || legacy_bytes_ ||
      unreadable_bytes_ || restored_from_backup_ ||
      stored_.vault_instance_id != base_extras_.vault_instance_id) {
    return std::nullopt;
  }
  // Records of the log already merged are known by where they end and by
  // the bytes that end them (the last one's hash); the log is then the
  // same file, as long or longer. Without them the live file alone is this
  // registry's base, and the log, whichever it is, is read whole.
  const std::uint64_t known = journal_bytes_;
  const bool same_file = stamps.log && own_journal_ && stamps.log->dev == own_journal_->dev &&
                         stamps.log->ino == own_journal_->ino;
  if (known > 0 && (!same_file || stamps.log->size < known ||
                    journal_tail_.size() != kJournalTailBytes || known < kJournalTailBytes)) {
    return std::nullopt;
  }
  if (!stamps.log) {
    own_journal_.reset();
    return false;
  }
  auto opened = open_if_present(scope, kJournalPath, O_NONBLOCK);
  if (!opened || !*opened) return std::nullopt;
  const int fd = (*opened)->get();
  struct stat st {};
  // Still the file whose status was compared, read no further than then.
  if (retried_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status_stamp(st) != *stamps.log ||
      stamps.log->size > registry_budget()) {
    return std::nullopt;
  }
  const std::uint64_t size = stamps.log->size;
  // `text` holds the log from `from` on; records start at `start` in it.
  std::string text;
  std::uint64_t from = 0;
  std::size_t start = 0;
  if (known > 0) {
    const std::string header = encode_journal_header(*base_hash_);
    std::string head;
    if (header.size() > known || !read_exactly(fd, head, header.size(), 0) || head != header)
      return std::nullopt;
    from = known - kJournalTailBytes;
    start = kJournalTailBytes;
    if (!read_exactly(fd, text, static_cast<std::size_t>(size - from), from) ||
        !text.starts_with(journal_tail_)) {
      return std::nullopt;
    }
  } else {
    if (!read_exactly(fd, text, static_cast<std::size_t>(size), 0)) return std::nullopt;
    auto header_end = journal_header_end(text, *base_hash_);
    // A log of another live file, or none at all: the live file alone
    // stands, as a load finds.
    if (!header_end) {
      own_journal_ = stamps.log;
      return false;
    }
    start = *header_end;
  }
  const ParsedJournal parsed = parse_journal_records(text, start);

  // The entries the records leave on disk, path by path, and what they add
  // to the whole file's size. A path's entry before them is this
  // registry's, or, where it changed it since, the one it changed.
  std::map<std::string, Slot, std::less<>> on_disk;
  const auto disk_before = [&](const std::string& path) -> Slot {
    if (auto d = on_disk.find(path); d != on_disk.end()) return d->second;
    if (auto t = touched_.find(path); t != touched_.end()) return t->second;
    auto it = whole().entries.find(path);
    return it == whole().entries.end() ? Slot() : Slot(it->second);
  };
  std::uint64_t valid = known;
  std::optional<std::uint64_t> last_revision;
  bool any = false;
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    const auto& record = parsed.records[i];
    // A record whose entries a load would refuse ends the log there, as it
    // does for a load.
    const bool sound =
        std::all_of(record.changes.begin(), record.changes.end(), [&](const auto& c) {
          if (!c.second) return true;
          if (!check_entry(c.first, *c.second)) return false;
          const auto& aliases = base_extras_.reference_aliases;
          auto alias = aliases.find(c.second->stable_id);
          return alias == aliases.end() || alias->second == alias->first;
        });
    if (!sound) break;
    for (const auto& [path, entry] : record.changes) {
      if (const Slot was = disk_before(path))
        log_growth_ -= static_cast<std::int64_t>(pretty_entry_bytes(path, *was));
      if (entry) log_growth_ += static_cast<std::int64_t>(pretty_entry_bytes(path, *entry));
      on_disk.insert_or_assign(path, entry);
    }
    last_revision = record.revision;
    valid = from + parsed.record_ends[i];
    any = true;
  }

  // The counter as a load gives it (the last record's), merged as
  // merge_from merges it.
  const std::uint64_t revision = std::max(stored_.revision, last_revision.value_or(0));

  // Each path as merge_from would leave it against a load of the files.
  EntryMap superseded;
  for (auto& [path, disk] : on_disk) {
    auto it = whole().entries.find(path);
    const Slot mine = it == whole().entries.end() ? Slot() : Slot(it->second);
    auto t = touched_.find(path);
    const Slot result =
        t == touched_.end() ? disk : merged_slot(path, disk, mine, t->second, superseded);
    if (result != mine) place_entry(path, result);
    if (result != disk) {
      if (t != touched_.end()) {
        t->second = std::move(disk);
      } else {
        touched_.emplace(path, std::move(disk));
      }
    } else if (t != touched_.end()) {
      touched_.erase(t);
    }
  }
  // A path changed here and back again is as on disk.
  bool identity_pending = false;
  std::erase_if(touched_, [&](const auto& node) {
    auto it = whole().entries.find(node.first);
    const Slot now = it == whole().entries.end() ? Slot() : Slot(it->second);
    if (now == node.second) return true;
    identity_pending = identity_pending || !same_identity(now, node.second);
    return false;
  });
  archive_lost(scope, std::move(superseded), stored_.vault_instance_id, revision);
  stored_.revision = revision;
  const bool whole_file = needs_whole_file_ || extras() != base_extras_;
  needs_whole_file_ = whole_file;
  dirty_ = !touched_.empty() || whole_file;
  identity_changed_ = identity_pending || whole_file;

  if (valid != known) {
    journal_bytes_ = valid;
    journal_tail_ =
        text.substr(static_cast<std::size_t>(valid - from - kJournalTailBytes), kJournalTailBytes);
  }
  own_journal_ = stamps.log;
  // The log kept open for appends is this file: it goes on through it.
  if (journal_fd_ && journal_fd_stamp_ && journal_fd_stamp_->dev == own_journal_->dev &&
      journal_fd_stamp_->ino == own_journal_->ino) {
    journal_fd_stamp_ = own_journal_;
  }
  return any;
}

void IdentityRegistry::place_entry(const std::string& path, const Slot& entry) {
  reset_attachment_cache();
  auto& entries = whole().entries;
  auto it = entries.lower_bound(path);
  const bool present = it != entries.end() && it->first == path;
  if (present) index_remove(*it);
  if (!entry) {
    if (present) entries.erase(it);
    return;
  }
  if (present) {
    it->second = *entry;
    index_add(*it);
    return;
  }
  index_add(*entries.emplace_hint(it, path, *entry));
}

void IdentityRegistry::merge_from(IdentityRegistry disk, const VaultScope& scope) {
  std::map<std::string, Slot, std::less<>> pending;
  EntryMap merged;
  EntryMap superseded;
  bool identity_pending = false;
  auto d = disk.whole().entries.begin();
  auto m = whole().entries.begin();
  const auto d_end = disk.whole().entries.end();
  const auto m_end = whole().entries.end();
  while (d != d_end || m != m_end) {
    const bool at_d = m == m_end || (d != d_end && d->first <= m->first);
    const bool at_m = d == d_end || (m != m_end && m->first <= d->first);
    const std::string& path = at_d ? d->first : m->first;
    Slot on_disk = at_d ? Slot(d->second) : std::nullopt;
    Slot mine = at_m ? Slot(m->second) : std::nullopt;
    // A path this registry did not change since it last read or wrote the
    // files is as the other writer left it.
    Slot result = on_disk;
    if (auto t = touched_.find(path); t != touched_.end())
      result = merged_slot(path, on_disk, mine, t->second, superseded);
    if (result != on_disk) {
      if (!same_identity(result, on_disk)) identity_pending = true;
      pending.emplace(path, std::move(on_disk));
    }
    if (result) merged.emplace_hint(merged.end(), path, std::move(*result));
    if (at_d) ++d;
    if (at_m) ++m;
  }

  const Extras base = base_extras_;
  const Extras mine = extras();
  Extras out = disk.extras();
  const Extras theirs = out;
  if (mine != base) {
    if (mine.vault_instance_id != base.vault_instance_id) {
      out.vault_instance_id = mine.vault_instance_id;
    }
    merge_changed(base.attachment_owner_aliases, mine.attachment_owner_aliases,
                  out.attachment_owner_aliases);
    merge_changed(base.reference_aliases, mine.reference_aliases, out.reference_aliases);
    merge_changed_set(base.managed_attachment_dirs, mine.managed_attachment_dirs,
                      out.managed_attachment_dirs);
  }
  const bool extras_pending = out != theirs;

  archive_lost(scope, std::move(superseded), out.vault_instance_id,
               std::max(stored_.revision, disk.stored_.revision));

  const std::uint64_t revision = std::max(stored_.revision, disk.stored_.revision);
  const bool whole = needs_whole_file_ || disk.needs_whole_file_ || extras_pending;
  // Every entry is in `merged`: the disk's own need not be decoded.
  stored_ = std::move(disk.stored_);
  pending_.reset();
  stored_.entries = std::move(merged);
  stored_.revision = revision;
  stored_.vault_instance_id = std::move(out.vault_instance_id);
  stored_.attachment_owner_aliases = std::move(out.attachment_owner_aliases);
  stored_.reference_aliases = std::move(out.reference_aliases);
  stored_.managed_attachment_dirs = std::move(out.managed_attachment_dirs);
  legacy_bytes_ = std::move(disk.legacy_bytes_);
  unreadable_bytes_ = std::move(disk.unreadable_bytes_);
  restored_from_backup_ = disk.restored_from_backup_;
  base_hash_ = std::move(disk.base_hash_);
  base_bytes_ = disk.base_bytes_;
  log_growth_ = disk.log_growth_;
  base_stamp_ = disk.base_stamp_;
  journal_bytes_ = disk.journal_bytes_;
  journal_tail_ = std::move(disk.journal_tail_);
  own_journal_ = disk.own_journal_;
  seen_live_ = disk.seen_live_;
  own_live_.reset();
  own_backup_.reset();
  base_extras_ = theirs;
  touched_ = std::move(pending);
  needs_whole_file_ = whole;
  dirty_ = !touched_.empty() || whole || disk.dirty_;
  identity_changed_ = identity_pending || whole || disk.identity_changed_;
  reset_attachment_cache();
  drop_indexes();
}

}  // namespace ostrel::kb::identity
