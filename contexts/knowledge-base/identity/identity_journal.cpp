// The registry's append log: its encoding, its replay at load, and the
// appending flush that makes one operation's identity changes durable at a
// cost that does not grow with the vault.
#include "contexts/knowledge-base/identity/identity_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/identity/registry_lock.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::kb::identity {
namespace {

using core::Json;
using Code = StoreErrorCode;

constexpr std::string_view kHeaderKey = "ostrelRegistryJournal";
constexpr std::uint64_t kJournalFormat = 1;
constexpr std::string_view kCannotAppend = "cannot append to the identity registry log";
constexpr std::size_t kHashHexLength = 64;
constexpr std::string_view kRecordNotUtf8 =
    "the identity registry log holds text that is not UTF-8";

// The log's bytes and its length reach the disk; its times may not, and no
// load reads them. This is the one sync a listing that issues identities
// waits for before it shows them.
bool data_sync(int fd) {
  return retry_eintr([&] { return sys().fdatasync(fd); }) == 0;
}

std::string hex_of(std::string_view bytes) {
  const std::string hash = content_hash(bytes);
  return hash.substr(hash.find(':') + 1);
}

// "{json}\t{hex}\n"
std::string framed(std::string json) {
  std::string hex = hex_of(json);
  json.push_back('\t');
  json += hex;
  json.push_back('\n');
  return json;
}

// One framed line starting at `at`: its JSON text, or none when the line is
// cut short or its hash does not match.
std::optional<std::string_view> unframe(std::string_view bytes, std::size_t at, std::size_t& next) {
  const std::size_t end = bytes.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(at, end - at);
  const std::size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || line.size() - tab - 1 != kHashHexLength) return std::nullopt;
  const std::string_view json = line.substr(0, tab);
  if (hex_of(json) != line.substr(tab + 1)) return std::nullopt;
  next = end + 1;
  return json;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<IdentityEntry> decode_entry(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  IdentityEntry entry;
  auto id = text_member(v, "stableId");
  auto revision = v.find("revision");
  if (!id || revision == v.end() || !revision->is_number_unsigned()) return std::nullopt;
  entry.stable_id = std::move(*id);
  entry.revision = revision->get<std::uint64_t>();
  entry.object_type = text_member(v, "objectType");
  entry.fingerprint = text_member(v, "fingerprint");
  return entry;
}

std::optional<JournalRecord> decode_record(std::string_view json) {
  auto parsed = core::parse_json(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto revision = parsed->find("revision");
  auto set = parsed->find("set");
  auto drop = parsed->find("drop");
  if (revision == parsed->end() || !revision->is_number_unsigned() || set == parsed->end() ||
      !set->is_object() || drop == parsed->end() || !drop->is_array()) {
    return std::nullopt;
  }
  JournalRecord record{revision->get<std::uint64_t>(), {}};
  for (const auto& path : *drop) {
    if (!path.is_string()) return std::nullopt;
    record.changes.emplace_back(path.get<std::string>(), std::nullopt);
  }
  for (const auto& [path, value] : set->items()) {
    auto entry = decode_entry(value);
    if (!entry) return std::nullopt;
    record.changes.emplace_back(path, std::move(*entry));
  }
  return record;
}

}  // namespace

std::string encode_journal_header(std::string_view base_hash) {
  Json header = Json::object();
  header[std::string(kHeaderKey)] = kJournalFormat;
  header["base"] = std::string(base_hash);
  return framed(header.dump());
}

namespace {

// The record as a value tree; for changes not in strictly ascending path
// order, whose compact form the tree's sorting and merging decides.
core::Result<std::string, CodecError> record_through_tree(const JournalRecord& record) {
  Json set = Json::object();
  Json drop = Json::array();
  for (const auto& [path, entry] : record.changes) {
    if (!entry) {
      drop.push_back(path);
      continue;
    }
    Json value = Json::object();
    value["stableId"] = entry->stable_id;
    value["revision"] = entry->revision;
    if (entry->object_type) value["objectType"] = *entry->object_type;
    if (entry->fingerprint) value["fingerprint"] = *entry->fingerprint;
    set[path] = std::move(value);
  }
  Json out = Json::object();
  out["revision"] = record.revision;
  out["set"] = std::move(set);
  out["drop"] = std::move(drop);
  auto text = core::dump_compact(out);
  if (!text) return core::fail(CodecError{std::string(kRecordNotUtf8)});
  return std::move(*text);
}

}  // namespace

core::Result<std::string, CodecError> encode_journal_record(const JournalRecord& record) {
  const auto ascending =
      std::ranges::adjacent_find(record.changes, [](const auto& a, const auto& b) {
        return a.first >= b.first;
      }) == record.changes.end();
  if (!ascending) {
    auto text = OSTREL_TRY(record_through_tree(record));
    return framed(std::move(text));
  }
  std::vector<JournalChange> changes;
  changes.reserve(record.changes.size());
  for (const auto& [path, entry] : record.changes)
    changes.push_back(JournalChange{path, entry ? &*entry : nullptr});
  std::string out;
  OSTREL_TRY_VOID(append_journal_record(out, record.revision, changes));
  return out;
}

core::Status<CodecError> append_journal_record(std::string& out, std::uint64_t revision,
                                               std::span<const JournalChange> changes) {
  // Written directly, in the same bytes the value tree gives (members in
  // key order, compact), since a listing encodes one per folder under the
  // store's lock.
  const std::size_t start = out.size();
  out.reserve(start + 48 + changes.size() * 192);
  core::JsonCheckedTextSink sink(out);
  sink.raw("{");
  core::json_key(sink, "drop", true);
  sink.raw("[");
  bool first = true;
  for (const auto& change : changes) {
    if (change.entry) continue;
    if (!first) sink.raw(",");
    first = false;
    sink.string(change.path);
  }
  sink.raw("]");
  core::json_key(sink, "revision");
  sink.uint(revision);
  core::json_key(sink, "set");
  sink.raw("{");
  first = true;
  for (const auto& change : changes) {
    if (!change.entry) continue;
    const IdentityEntry& entry = *change.entry;
    core::json_key(sink, change.path, first);
    first = false;
    sink.raw("{");
    bool first_member = true;
    if (entry.fingerprint) {
      core::json_key(sink, "fingerprint", first_member);
      first_member = false;
      sink.string(*entry.fingerprint);
    }
    if (entry.object_type) {
      core::json_key(sink, "objectType", first_member);
      first_member = false;
      sink.string(*entry.object_type);
    }
    core::json_key(sink, "revision", first_member);
    sink.uint(entry.revision);
    core::json_key(sink, "stableId");
    sink.string(entry.stable_id);
    sink.raw("}");
  }
  sink.raw("}}");
  if (!sink.ok()) {
    out.resize(start);
    return core::fail(CodecError{std::string(kRecordNotUtf8)});
  }
  const std::string hex = hex_of(std::string_view(out).substr(start));
  out.push_back('\t');
  out += hex;
  out.push_back('\n');
  return {};
}

std::optional<std::size_t> journal_header_end(std::string_view bytes, std::string_view base_hash) {
  std::size_t at = 0;
  auto header_json = unframe(bytes, 0, at);
  if (!header_json) return std::nullopt;
  auto header = core::parse_json(*header_json);
  if (!header || !header->is_object()) return std::nullopt;
  auto format = header->find(kHeaderKey);
  if (format == header->end() || !format->is_number_unsigned() ||
      format->get<std::uint64_t>() != kJournalFormat || text_member(*header, "base") != base_hash) {
    return std::nullopt;
  }
  return at;
}

ParsedJournal parse_journal_records(std::string_view bytes, std::size_t at) {
  ParsedJournal out;
  out.valid_bytes = at;
  while (at < bytes.size()) {
    std::size_t next = at;
    auto json = unframe(bytes, at, next);
    if (!json) break;
    auto record = decode_record(*json);
    if (!record) break;
    out.records.push_back(std::move(*record));
    at = next;
    out.valid_bytes = at;
    out.record_ends.push_back(at);
  }
  return out;
}

std::optional<ParsedJournal> parse_journal(std::string_view bytes, std::string_view base_hash) {
  const auto header_end = journal_header_end(bytes, base_hash);
  if (!header_end) return std::nullopt;
  return parse_journal_records(bytes, *header_end);
}

void IdentityRegistry::adopt_base(const VaultScope& scope, std::string_view bytes,
                                  std::optional<FileStamp> stamp,
                                  std::optional<std::string> digest) {
  base_hash_ = digest ? std::move(*digest) : content_hash(bytes);
  base_bytes_ = bytes.size();
  base_stamp_ = stamp;
  journal_bytes_ = 0;
  journal_tail_.clear();
  log_growth_ = 0;
  own_journal_ = stamp_of(scope, kJournalPath);
  // A log that cannot be read is left for the next whole-file write to
  // replace; the live file alone is then the registry.
  auto log = read_bytes(scope, kJournalPath);
  if (!log || !*log) return;
  auto parsed = parse_journal(**log, *base_hash_);
  if (!parsed) return;
  for (std::size_t i = 0; i < parsed->records.size(); ++i) {
    const auto& record = parsed->records[i];
    // A record whose entries would not pass the live file's checks ends the
    // log: what follows it was written after it.
    const bool sound =
        std::all_of(record.changes.begin(), record.changes.end(), [&](const auto& c) {
          if (!c.second) return true;
          if (!check_entry(c.first, *c.second)) return false;
          auto alias = stored_.reference_aliases.find(c.second->stable_id);
          return alias == stored_.reference_aliases.end() || alias->second == alias->first;
        });
    if (!sound) break;
    for (const auto& [path, entry] : record.changes) {
      auto it = whole().entries.find(path);
      if (it != whole().entries.end())
        log_growth_ -= static_cast<std::int64_t>(pretty_entry_bytes(path, it->second));
      if (entry) {
        log_growth_ += static_cast<std::int64_t>(pretty_entry_bytes(path, *entry));
        put_entry(path, *entry);
      } else if (it != whole().entries.end()) {
        take_entry(it);
      }
    }
    stored_.revision = record.revision;
    journal_bytes_ = parsed->record_ends[i];
  }
  if (journal_bytes_ > 0)
    journal_tail_ = (**log).substr(journal_bytes_ - kJournalTailBytes, kJournalTailBytes);
  // Without a sound record the log starts over (journal_bytes_ stays 0).
  touched_.clear();
}

void IdentityRegistry::rebase(const VaultScope& scope, std::string_view bytes) {
  journal_fd_.reset();
  base_hash_ = content_hash(bytes);
  base_bytes_ = bytes.size();
  base_stamp_ = own_live_;
  journal_bytes_ = 0;
  journal_tail_.clear();
  log_growth_ = 0;
  // The log now names a file that is no longer live and is ignored; it is
  // removed so a load does not read it.
  if (auto parent = scope.descend_to_parent(kJournalPath, false)) {
    (void)unlink_leaf(parent->dir, parent->leaf, kJournalPath);
  }
  own_journal_ = stamp_of(scope, kJournalPath);
  touched_.clear();
  needs_whole_file_ = false;
}

bool IdentityRegistry::can_append(const VaultScope& scope, std::uint64_t record_bytes) const {
  if (!base_hash_ || !base_stamp_ || needs_whole_file_ || legacy_bytes_ || unreadable_bytes_ ||
      restored_from_backup_) {
    return false;
  }
  // Never past what a load reads of it.
  const std::uint64_t limit =
      std::min(std::max<std::uint64_t>(kJournalFoldFloor, base_bytes_), registry_budget());
  if (journal_bytes_ + record_bytes > limit) return false;
  // Someone else wrote the live file or the log since: the whole file is
  // written instead, as a flush without the log would.
  const auto stamps = stamps_under_lock_ ? *stamps_under_lock_ : stamps_of(scope);
  return stamps.live == base_stamp_ && stamps.log == own_journal_;
}

StoreStatus IdentityRegistry::append_record(const VaultScope& scope, std::string_view record,
                                            std::shared_ptr<const FileFd>* unsynced) {
  // errno of the call that failed, read where it is called.
  const auto failed = [](int error_number = errno) {
    return core::fail(unless_disk_full(
        error_number, StoreError::with_path(Code::WriteFailed, kCannotAppend, kJournalPath)));
  };
  // The record onto the open log; the log's status after it. `known`: the
  // file is the kept log, whose status is own_journal_ with exactly the
  // valid length, as the name's was when checked under the lock.
  const auto append_to = [&](std::shared_ptr<const FileFd> file,
                             bool known) -> StoreResult<FileStamp> {
    struct stat st {};
    if (!known) {
      if (retried_fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_size) < journal_bytes_) {
        return failed();
      }
      // A record a crash cut short is dropped before the next one goes on.
      if (static_cast<std::uint64_t>(st.st_size) > journal_bytes_ &&
          ::ftruncate(file->get(), static_cast<off_t>(journal_bytes_)) != 0) {
        return failed();
      }
    }
    if (!write_all(file->get(), as_bytes(record))) return failed();
    at_persist_step(PersistStep::JournalWritten);
    // The status of the file written, not of whatever the name may meanwhile
    // hold: a log someone else put there is then not taken for this one.
    if (retried_fstat(file->get(), &st) != 0) return failed();
    // An append creates no name: no folder sync.
    if (unsynced) {
      *unsynced = file;
    } else if (!data_sync(file->get())) {
      return failed();
    }
    journal_bytes_ += record.size();
    journal_tail_.assign(record.substr(record.size() - kJournalTailBytes));
    journal_fd_ = std::move(file);
    journal_fd_stamp_ = status_stamp(st);
    return *journal_fd_stamp_;
  };
  // Kept only while this append goes through it.
  auto kept = std::exchange(journal_fd_, nullptr);
  std::optional<FileStamp> stamp;
  if (kept && journal_bytes_ > 0 && journal_fd_stamp_ && journal_fd_stamp_ == own_journal_ &&
      own_journal_->size == journal_bytes_) {
    stamp = OSTREL_TRY(append_to(std::move(kept), true));
  }
  kept.reset();
  if (!stamp && journal_bytes_ > 0) {
    // The log opened in one call where the kernel walks to it as descend
    // does; otherwise the walk's way below.
    const std::string path(kJournalPath);
    FileFd file(retry_eintr([&] {
      return sys().open_file_beneath(scope.root().get(), path.c_str(), O_WRONLY | O_APPEND);
    }));
    if (file.valid())
      stamp = OSTREL_TRY(append_to(std::make_shared<const FileFd>(std::move(file)), false));
  }
  if (!stamp) {
    auto parent = OSTREL_TRY(scope.descend_to_parent(kJournalPath, true));
    if (journal_bytes_ == 0) {
      // A new log appears whole or not at all.
      const std::string bytes = encode_journal_header(*base_hash_) + std::string(record);
      const std::string temp = identity_temporary_name(kJournalLeaf);
      auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, kJournalPath));
      // The new name is made durable by the folder sync below.
      const bool written = write_all(file.get(), as_bytes(bytes)) && data_sync(file.get());
      struct stat st {};
      const bool stated = written && retried_fstat(file.get(), &st) == 0;
      const int error_number = errno;
      file.reset();
      if (!stated) {
        (void)unlink_leaf(parent.dir, temp, kJournalPath);
        return failed(error_number);
      }
      at_persist_step(PersistStep::JournalWritten);
      if (auto renamed = rename_leaf(parent.dir, temp, parent.leaf, kJournalPath); !renamed) {
        (void)unlink_leaf(parent.dir, temp, kJournalPath);
        return renamed;
      }
      at_persist_step(PersistStep::JournalPlaced);
      OSTREL_TRY_VOID(sync_dir(parent.dir, kJournalPath));
      journal_bytes_ = bytes.size();
      journal_tail_.assign(bytes, bytes.size() - kJournalTailBytes);
      stamp = stamp_at(parent.dir, parent.leaf);
    } else {
      const std::string leaf(parent.leaf);
      FileFd file(retry_eintr([&] {
        return sys().openat(parent.dir.get(), leaf.c_str(),
                            O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0);
      }));
      if (!file.valid()) return failed();
      stamp = OSTREL_TRY(append_to(std::make_shared<const FileFd>(std::move(file)), false));
    }
  }
  if (!unsynced || !*unsynced) at_persist_step(PersistStep::JournalSynced);
  own_journal_ = stamp;
  touched_.clear();
  dirty_ = false;
  identity_changed_ = false;
  return {};
}

IdentityRegistry::Growth IdentityRegistry::unwritten_growth(
    std::span<const JournalChange> now) const {
  Growth growth;
  auto change = now.begin();
  for (const auto& [path, before] : touched_) {
    OSTREL_ASSERT(change != now.end() && change->path == path);
    if (before) {
      growth.bytes -= static_cast<std::int64_t>(pretty_entry_bytes(path, *before));
      --growth.entries;
    }
    if (change->entry) {
      growth.bytes += static_cast<std::int64_t>(pretty_entry_bytes(path, *change->entry));
      ++growth.entries;
    }
    ++change;
  }
  return growth;
}

std::vector<JournalChange> IdentityRegistry::unwritten_changes() const {
  std::vector<JournalChange> changes;
  changes.reserve(touched_.size());
  const auto& entries = whole().entries;
  for (const auto& [path, before] : touched_) {
    auto it = entries.find(path);
    changes.push_back(JournalChange{path, it == entries.end() ? nullptr : &it->second});
  }
  return changes;
}

void IdentityRegistry::take_back_unwritten() {
  if (tentative_) return;
  auto undo = std::exchange(touched_, {});
  for (auto& [path, before] : undo) {
    if (before) {
      put_entry(path, std::move(*before));
    } else if (auto it = whole().entries.find(path); it != whole().entries.end()) {
      take_entry(it);
    }
  }
  touched_.clear();
  // What is left to write is what the log cannot carry.
  dirty_ = needs_whole_file_ || legacy_bytes_ || unreadable_bytes_ || restored_from_backup_;
  identity_changed_ = dirty_;
}

StoreStatus IdentityRegistry::flush_appending(const VaultScope& scope, FlushPolicy policy) {
  RegistryLock lock;
  return flush_appending(scope, policy, lock);
}

StoreStatus IdentityRegistry::flush_appending(const VaultScope& scope, FlushPolicy policy,
                                              RegistryLock& lock) {
  OSTREL_TRY(flush_appending_to(scope, policy, nullptr, lock));
  return {};
}

StoreResult<IdentityRegistry::Flushed> IdentityRegistry::flush_appending_deferred(
    const VaultScope& scope, FlushPolicy policy) {
  RegistryLock lock;
  return flush_appending_deferred(scope, policy, lock);
}

StoreResult<IdentityRegistry::Flushed> IdentityRegistry::flush_appending_deferred(
    const VaultScope& scope, FlushPolicy policy, RegistryLock& lock) {
  Flushed flushed;
  flushed.wrote = OSTREL_TRY(flush_appending_to(scope, policy, &flushed.unsynced, lock));
  return flushed;
}

StoreResult<bool> IdentityRegistry::flush_appending_to(const VaultScope& scope, FlushPolicy policy,
                                                       std::shared_ptr<const FileFd>* unsynced,
                                                       RegistryLock& lock) {
  if (OSTREL_TRY(read_bytes(scope, kMoveMarkerPath))) {
    return core::fail(StoreError::make(Code::WriteFailed, kMoveFenceMessage));
  }
  if (!dirty_) return false;
  // Under the lock, with what others appended or wrote merged in, the log
  // (theirs as well) is extended rather than the live file replaced.
  const bool was_held = lock.held();
  OSTREL_TRY_VOID(RegistryLock::take_unless_held(lock, scope));
  // Merged at the start of this same hold of the lock, with nothing written
  // since (a write drops the stamps): no other writer can have come between.
  const bool merged =
      was_held && stamps_under_lock_ && refreshed_in_hold_ == std::optional(lock.hold_serial());
  if (!merged) {
    stamps_under_lock_.reset();
    auto refreshed = refresh(scope);
    if (!refreshed) stamps_under_lock_.reset();
    OSTREL_TRY(std::move(refreshed));
  }
  if (!dirty_) {
    stamps_under_lock_.reset();
    return false;
  }
  // The changed paths in their order, each with its entry as it stands:
  // nothing is copied before it is written.
  const std::vector<JournalChange> changes = unwritten_changes();
  // Entries a whole file within the budget could not hold are refused
  // before anything is written; a 64th of the budget stays for changes
  // that only lengthen entries (renames to longer names, fingerprints).
  const Growth growth = unwritten_growth(changes);
  if (growth.entries > 0) {
    const auto budget = static_cast<std::int64_t>(registry_budget());
    const std::int64_t whole_after =
        static_cast<std::int64_t>(base_bytes_) + log_growth_ + growth.bytes;
    if (whole_after > budget - budget / 64) {
      stamps_under_lock_.reset();
      take_back_unwritten();
      return core::fail(StoreError::with_path(
          Code::WriteFailed, std::string(kRegistryWouldExceedBudget), kRegistryPath));
    }
  }
  if (!needs_whole_file_ && base_hash_) {
    // The text goes into a buffer kept between flushes: a listing's flush
    // per folder allocates none for it.
    record_buffer_.clear();
    const bool encoded =
        append_journal_record(record_buffer_, stored_.revision, changes).has_value();
    const bool fits = encoded && can_append(scope, record_buffer_.size());
    stamps_under_lock_.reset();
    const bool appended = fits && append_record(scope, record_buffer_, unsynced).has_value();
    record_buffer_.clear();
    if (appended) {
      log_growth_ += growth.bytes;
      return true;
    }
    if (fits) {
      // A failed append leaves at most a cut record past the valid length,
      // which no load reads; the whole-file write below then stands in
      // (what did reach the log is this registry's own, not another
      // writer's to merge).
      own_journal_ = stamp_of(scope, kJournalPath);
      mark_changed_whole();
    }
  }
  OSTREL_TRY_VOID(flush_with_policy(scope, policy, lock));
  return true;
}

}  // namespace ostrel::kb::identity
