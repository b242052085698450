#include "contexts/knowledge-base/properties/property_manifest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/properties/property_validation.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_leaf.hpp"
#include "contexts/knowledge-base/vault_fs/status_stamp.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json_escape.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/json_sink.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::properties {
namespace {

using Code = StoreErrorCode;

constexpr std::string_view kJournalDir = ".ostrel/properties";
constexpr std::string_view kJournalLeaf = "transaction.json";
constexpr std::string_view kPartialPrefix = "PROPERTY_PARTIAL_COMMIT: 正文可能已提交，属性待恢复；";

struct Journal {
  std::uint32_t schema_version = 1;
  std::string operation_id;
  std::string stable_id;
  std::string old_source;
  std::string new_source;
  std::string old_source_hash;
  std::string new_source_hash;
  std::optional<std::string> old_manifest;
  std::string new_manifest;
};

StoreError recovery_required(std::string_view detail) {
  return invalid(std::string(kRecoveryPrefix) + std::string(detail));
}

// The journal as written: views of the texts the transaction holds anyway,
// so no note or manifest is copied before it is encoded.
struct JournalText {
  std::string_view operation_id;
  std::string_view stable_id;
  std::string_view old_source;
  std::string_view new_source;
  std::string_view old_source_hash;
  std::string_view new_source_hash;
  std::optional<std::string_view> old_manifest;
  std::string_view new_manifest;
};

// The journal's JSON, written to a descriptor piece by piece through one
// small buffer: a journal holds two whole notes, and building it as one
// string would take twice the note's size in fresh memory on every save.
// A sink of the core writer (json_sink.hpp): each text is escaped, checked
// and counted against the budget in the one pass that writes it.
class JournalStream {
 public:
  // Bytes buffered before a write; pieces of a long text are cut at
  // character boundaries near this size.
  static constexpr std::size_t kChunk = 256 * 1024;

  enum class Fault { none, invalid_text, over_budget, write_failed };

  // Writes the journal, stopping at the first fault: a text that is not
  // UTF-8, more than `budget` bytes in all, or a failed write.
  static Fault write(int fd, const JournalText& j, std::uint64_t budget) {
    JournalStream sink(fd, budget);
    const auto member = [&](std::string_view key, std::string_view text) {
      core::json_key(sink, key);
      sink.string(text);
    };
    sink.raw("{");
    core::json_key(sink, "schemaVersion", true);
    sink.uint(1);
    member("operationId", j.operation_id);
    member("stableId", j.stable_id);
    member("oldSource", j.old_source);
    member("newSource", j.new_source);
    member("oldSourceHash", j.old_source_hash);
    member("newSourceHash", j.new_source_hash);
    core::json_key(sink, "oldManifest");
    if (j.old_manifest) {
      sink.string(*j.old_manifest);
    } else {
      sink.null();
    }
    member("newManifest", j.new_manifest);
    sink.raw("}");
    if (sink.fault_ == Fault::none) sink.flush();
    return sink.fault_;
  }

  void raw(std::string_view text) {
    if (fault_ != Fault::none) return;
    buffer_ += text;
    if (buffer_.size() >= kChunk) flush();
  }
  void string(std::string_view text) {
    if (fault_ != Fault::none) return;
    buffer_.push_back('"');
    while (!text.empty() && fault_ == Fault::none) {
      // Escaping makes a piece at most six times longer (a control
      // character), so the buffer stays under twice the chunk.
      // A run of stray continuation bytes has no boundary to cut at:
      // it is cut anywhere, and refused as the text it is.
      std::size_t n = core::utf8_floor_boundary(text, kChunk / 8);
      if (n == 0) n = std::min(text.size(), kChunk / 8);
      if (!core::append_json_escaped_checked(buffer_, text.substr(0, n))) {
        fault_ = Fault::invalid_text;
        return;
      }
      text.remove_prefix(n);
      if (buffer_.size() >= kChunk) flush();
    }
    buffer_.push_back('"');
  }
  void uint(std::uint64_t value) { raw(std::to_string(value)); }
  void null() { raw("null"); }

 private:
  JournalStream(int fd, std::uint64_t budget) : fd_(fd), budget_(budget) {
    // Room for a whole chunk and the largest escaped piece after it.
    buffer_.reserve(2 * kChunk);
  }
  void flush() {
    total_ += buffer_.size();
    if (total_ > budget_) {
      fault_ = Fault::over_budget;
    } else if (!write_all(fd_, as_bytes(buffer_))) {
      fault_ = Fault::write_failed;
    }
    buffer_.clear();
  }

  int fd_;
  std::uint64_t budget_;
  std::string buffer_;
  std::uint64_t total_ = 0;
  Fault fault_ = Fault::none;
};

StoreResult<Journal> journal_from(std::string_view bytes) {
  const auto corrupt = [] {
    return core::fail(recovery_required("journal corrupt, materials retained"));
  };
  auto parsed = core::parse_record_json(bytes);
  if (!parsed) return corrupt();
  Journal j;
  core::OrderedRecordReader r(*parsed, {.expecting = "struct Journal"});
  r.required("schemaVersion", j.schema_version)
      .required("operationId", j.operation_id)
      .required("stableId", j.stable_id)
      .required("oldSource", j.old_source)
      .required("newSource", j.new_source)
      .required("oldSourceHash", j.old_source_hash)
      .required("newSourceHash", j.new_source_hash)
      .optional("oldManifest", j.old_manifest)
      .required("newManifest", j.new_manifest);
  if (!r.finish()) return corrupt();
  if (j.schema_version != 1 || content_hash(j.old_source) != j.old_source_hash ||
      content_hash(j.new_source) != j.new_source_hash) {
    return core::fail(recovery_required("snapshot invalid"));
  }
  if (!uuid_text(j.operation_id)) return core::fail(invalid("invalid property transaction"));
  return j;
}

// A synced, exclusively created temporary in `dir`, renamed to `leaf`
// without replacing; a failure before the rename removes the temporary.
StoreStatus write_once(const DirFd& dir, std::string_view leaf,
                       const std::function<bool(int fd)>& write_bytes,
                       std::string_view display_path, bool check_absent_first) {
  const std::string temp = "." + std::string(leaf) + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(next_write_sequence());
  auto file = create_leaf_exclusive(dir, temp, display_path);
  if (!file) return core::fail(kept_if_disk_full(file.error(), invalid(kPersistFailed)));
  // fsync: the record's bytes must be on disk before its name is, or a
  // crash could leave a torn journal that blocks recovery.
  const bool written = write_bytes(file->get()) && full_sync(file->get());
  const int error_number = errno;
  file->reset();
  if (!written) {
    (void)unlink_leaf(dir, temp, display_path);
    return core::fail(unless_disk_full(error_number, invalid(kPersistFailed)));
  }
  if (check_absent_first) {
    struct stat st {};
    if (retried_fstatat(dir.get(), std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      (void)unlink_leaf(dir, temp, display_path);
      return core::fail(invalid(kRecoveryPrefix.substr(0, kRecoveryPrefix.size() - 2)));
    }
  }
  if (auto renamed = rename_exclusive(dir, temp, dir, leaf, display_path); !renamed) {
    (void)unlink_leaf(dir, temp, display_path);
    return renamed;
  }
  // fsync of the folder: the journal must be durable before the note it
  // guards is touched, or a crash after the note's rename leaves a new
  // note, an old manifest and nothing telling recovery to roll forward.
  return sync_dir(dir, display_path);
}

StoreStatus write_journal(const VaultScope& scope, const JournalText& journal) {
  auto parent = scope.descend_to_parent(kJournalPath, true);
  if (!parent) return core::fail(kept_if_disk_full(parent.error(), invalid(kPersistFailed)));
  auto fault = JournalStream::Fault::none;
  auto written = write_once(
      parent->dir, parent->leaf,
      [&](int fd) {
        fault = JournalStream::write(fd, journal, kJournalBudget);
        return fault == JournalStream::Fault::none;
      },
      kJournalPath, true);
  // The temporary is gone again: no journal stands for a refused text.
  if (fault == JournalStream::Fault::invalid_text) {
    return core::fail(invalid("invalid property journal"));
  }
  if (fault == JournalStream::Fault::over_budget) {
    return core::fail(
        invalid("property transaction exceeds recovery budget; no source change committed"));
  }
  return written;
}

enum class ClearSync { now, with_next_journal };

// The folder is synced unless the removal is one no decision depends on:
// a journal whose note and manifest are both new is removed by the next
// recovery anyway, and the next journal's own folder sync makes the
// removal durable with it.
StoreStatus clear_journal(const VaultScope& scope, ClearSync sync = ClearSync::now) {
  auto parent = OSTREL_TRY(scope.descend_to_parent(kJournalPath, false));
  OSTREL_TRY_VOID(unlink_leaf(parent.dir, parent.leaf, kJournalPath));
  if (sync == ClearSync::now && !sync_dir(parent.dir, kJournalPath)) {
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot sync the parent directory", kJournalPath));
  }
  return {};
}

// Keeps the journal, both snapshots inside, under its operation's name, then
// clears it. A record already there with the same bytes counts as written.
StoreStatus set_aside(const VaultScope& scope, const Journal& journal, std::string_view bytes) {
  const std::string rel = std::string(kAbandonedDir) + "/" + journal.operation_id + ".json";
  auto parent = scope.descend_to_parent(rel, true);
  if (!parent) return core::fail(kept_if_disk_full(parent.error(), invalid(kAmbiguous)));
  if (auto kept = properties::read_at(scope, rel, kJournalBudget); kept && *kept) {
    if (**kept != bytes) return core::fail(invalid(kAmbiguous));
  } else if (auto written = write_once(
                 parent->dir, parent->leaf, [&](int fd) { return write_all(fd, as_bytes(bytes)); },
                 rel, false);
             !written) {
    return core::fail(kept_if_disk_full(written.error(), invalid(kAmbiguous)));
  }
  return clear_journal(scope);
}

StoreResult<std::optional<RecoveryNotice>> recover_locked(const VaultScope& scope,
                                                          const SourceHashOf& source_hash_of) {
  using Out = std::optional<RecoveryNotice>;
  auto bytes = OSTREL_TRY(properties::read_at(scope, kJournalPath, kJournalBudget));
  if (!bytes) return Out{};
  auto journal = OSTREL_TRY(journal_from(*bytes));
  auto current = source_hash_of(journal.stable_id);
  const bool gone = !current && current.error().code() == Code::NotFound;
  if (!current && !gone) return core::fail(current.error());
  auto loaded = OSTREL_TRY(manifest_at(scope, kManifestFile, kVaultScopeName));
  const auto& manifest = loaded.bytes;
  const bool manifest_old = manifest == journal.old_manifest;
  const bool manifest_new = manifest && *manifest == journal.new_manifest;
  const bool at_old = current && *current == journal.old_source_hash;
  const bool at_new = current && *current == journal.new_source_hash;
  if (manifest_old && ((at_old && journal.old_source_hash != journal.new_source_hash) || gone)) {
    OSTREL_TRY_VOID(clear_journal(scope));
    return Out{};
  }
  if (at_new && manifest_old) {
    OSTREL_TRY_VOID(
        commit_manifest(scope, kManifestFile, journal.old_manifest, journal.new_manifest));
    OSTREL_TRY_VOID(clear_journal(scope));
    return Out{};
  }
  if (at_new && manifest_new) {
    OSTREL_TRY_VOID(clear_journal(scope));
    return Out{};
  }
  OSTREL_TRY_VOID(set_aside(scope, journal, *bytes));
  return Out(RecoveryNotice{"属性事务无法自动恢复，已将前后快照保留在 " +
                            std::string(kAbandonedDir) + "/" + journal.operation_id + ".json"});
}

// The parsed manifests of the files this process read or wrote last, so a
// save does not parse the whole manifest again. An entry answers for a file
// only while the file holds the entry's exact bytes: the bytes read are
// compared, or, once the file has been seen holding them at a status whose
// times a later write could not repeat, the same status stands for them.
// A file changed by another process or by hand is thus read and parsed anew.
struct CachedManifest {
  std::string name;  // the scope root's device and inode, and the file name
  std::optional<StatusStamp> proven;
  // The status the file was last read at holding `bytes`, settled or not.
  std::optional<StatusStamp> seen;
  std::string bytes;
  PropertyManifest manifest;
  // Known after this process wrote `bytes`: their hash, and their layout
  // as the encoding of `manifest`.
  std::optional<std::string> bytes_hash;
  std::optional<ManifestLayout> layout;
};

// One manifest per vault and one local manifest are in use at a time; the
// bound only keeps closed vaults' entries from piling up.
constexpr std::size_t kCachedManifests = 8;
// Timestamps come from the kernel's coarse clock: a write within one tick
// of the last can leave them unchanged (whole seconds on some file systems).
constexpr std::int64_t kStatusTickNs = 10'000'000;
constexpr std::int64_t kCoarseStatusTickNs = 2'000'000'000;

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// True when a write made after `before` (a time taken before `st` was)
// shows in the times of `st`.
bool status_settled(const struct stat& st, std::int64_t before) {
  const bool whole_seconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  const std::int64_t tick = whole_seconds ? kCoarseStatusTickNs : kStatusTickNs;
  return ns_of(st.st_ctim) + tick < before;
}

std::mutex cache_mutex;
std::vector<std::shared_ptr<CachedManifest>> cached_manifests;  // newest last

std::optional<std::string> cache_name(const VaultScope& scope, std::string_view file_name) {
  const auto& root = scope.root_id();
  if (!root) return std::nullopt;
  return std::to_string(root->dev) + ":" + std::to_string(root->ino) + "/" + std::string(file_name);
}

std::shared_ptr<CachedManifest> cached(const std::string& name) {
  const std::lock_guard lock(cache_mutex);
  for (const auto& entry : cached_manifests) {
    if (entry->name == name) return entry;
  }
  return nullptr;
}

void remember(std::shared_ptr<CachedManifest> entry) {
  const std::lock_guard lock(cache_mutex);
  std::erase_if(cached_manifests, [&](const auto& e) { return e->name == entry->name; });
  if (cached_manifests.size() >= kCachedManifests) cached_manifests.erase(cached_manifests.begin());
  cached_manifests.push_back(std::move(entry));
}

// One of an entry's statuses (`proven` or `seen`), set and compared under
// the cache's lock.
using StatusOf = std::optional<StatusStamp> CachedManifest::*;

void mark(const std::shared_ptr<CachedManifest>& entry, StatusOf which, const StatusStamp& status) {
  const std::lock_guard lock(cache_mutex);
  (*entry).*which = status;
}

bool marked_at(const std::shared_ptr<CachedManifest>& entry, StatusOf which,
               const StatusStamp& status) {
  const std::lock_guard lock(cache_mutex);
  return (*entry).*which == status;
}

// Errors of the journal's own files are reported on the note.
StoreError on_note(const StoreError& e, std::string_view display_path) {
  if (e.path() && e.path()->starts_with(".ostrel")) {
    return StoreError::with_path(e.code(), e.message(), display_path);
  }
  if (!e.path() && (e.message() == kPersistFailed || is_disk_full(e))) {
    return StoreError::with_path(e.code(), e.message(), display_path);
  }
  return e;
}

}  // namespace

std::uint64_t now_ms() { return core::unix_millis_unsigned(); }

StoreResult<std::optional<std::string>> read_at(const VaultScope& scope, std::string_view rel_path,
                                                std::uint64_t budget) {
  auto file = OSTREL_TRY(open_if_present(scope, rel_path, O_NONBLOCK));
  if (!file) return std::optional<std::string>{};
  struct stat st {};
  if (retried_fstat(file->get(), &st) != 0) return core::fail(invalid("property file unreadable"));
  if (!S_ISREG(st.st_mode)) return core::fail(invalid("property file is not regular"));
  std::vector<std::uint8_t> bytes;
  if (!read_fd_bounded(file->get(), budget, bytes))
    return core::fail(invalid("property file unreadable"));
  if (bytes.size() > budget) return core::fail(invalid("property file exceeds size budget"));
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

namespace {

// Whether `entry` holds a status that could answer for `use` unread.
bool may_answer(const std::shared_ptr<CachedManifest>& entry, ManifestUse use) {
  const std::lock_guard lock(cache_mutex);
  return entry->proven || (use == ManifestUse::Edit && entry->seen);
}

// The kept parse handed to an editor, with its bytes, their hash and their
// layout: out of the cache first, so no later read can see it, then moved
// when nothing else still holds it.
LoadedManifest take_cached(const std::shared_ptr<CachedManifest>& entry) {
  {
    const std::lock_guard lock(cache_mutex);
    std::erase(cached_manifests, entry);
  }
  // Once out of the cache, no one can take another reference to it.
  if (entry.use_count() == 1) {
    return LoadedManifest{std::move(entry->manifest), std::move(entry->bytes),
                          std::move(entry->bytes_hash), std::move(entry->layout)};
  }
  return LoadedManifest{entry->manifest, entry->bytes, entry->bytes_hash, entry->layout};
}

// The manifest of `file_name`, or with `copy_out` false only its checks:
// the returned manifest is then empty whenever a kept parse answers.
StoreResult<LoadedManifest> load_manifest(const VaultScope& scope, std::string_view file_name,
                                          std::string_view scope_name, ManifestUse use,
                                          bool copy_out) {
  const auto name = cache_name(scope, file_name);
  const auto entry = name ? cached(*name) : nullptr;
  const auto from_cache = [&]() -> StoreResult<LoadedManifest> {
    // Validated when it was parsed or before it was written.
    if (entry->manifest.scope != scope_name) return core::fail(invalid("property scope mismatch"));
    if (!copy_out) return LoadedManifest{};
    if (use == ManifestUse::Edit) return take_cached(entry);
    return LoadedManifest{entry->manifest, entry->bytes};
  };
  // An editor's commit replaces the file only while it still holds the
  // bytes the editor was given (compare and swap): the status it was last
  // read at serves an editor even before it settles, since a rewrite that
  // left it unchanged ends in a conflict there, never in a lost write.
  const auto answers = [&](const StatusStamp& status) {
    return marked_at(entry, &CachedManifest::proven, status) ||
           (use == ManifestUse::Edit && marked_at(entry, &CachedManifest::seen, status));
  };
  // A file at the root whose status a kept parse stands for is answered
  // from that status alone, taken as the open would find the file; any
  // other status goes the open's way.
  if (entry && file_name.find('/') == std::string_view::npos && may_answer(entry, use)) {
    const auto leaf = OSTREL_TRY(checked_leaf(file_name));
    const std::string path(leaf);
    struct stat st {};
    if (retried_fstatat(scope.root().get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && answers(status_stamp(st))) {
      return from_cache();
    }
  }
  const auto absent = [&]() -> StoreResult<LoadedManifest> {
    auto empty = PropertyManifest::empty(scope_name);
    OSTREL_TRY_VOID(empty.validate());
    return LoadedManifest{std::move(empty), std::nullopt};
  };
  auto file = OSTREL_TRY(open_if_present(scope, file_name, O_NONBLOCK));
  if (!file) return absent();
  std::int64_t before = 0;
  struct stat st {};
  const auto inspect = [&]() -> StoreStatus {
    before = core::coarse_wall_clock_ns();
    if (retried_fstat(file->get(), &st) != 0)
      return core::fail(invalid("property file unreadable"));
    if (!S_ISREG(st.st_mode)) return core::fail(invalid("property file is not regular"));
    return {};
  };
  OSTREL_TRY_VOID(inspect());
  StatusStamp status = status_stamp(st);
  if (entry && answers(status)) return from_cache();
  const auto kept_seen = [&] {
    if (status_settled(st, before)) mark(entry, &CachedManifest::proven, status);
    mark(entry, &CachedManifest::seen, status);
    return from_cache();
  };
  if (entry && !entry->bytes.empty() &&
      static_cast<std::uint64_t>(st.st_size) == entry->bytes.size()) {
    // The kept bytes compared as the file is read, with nothing copied; a
    // file of other bytes is opened again and read whole.
    const BoundedCompare same =
        compare_fd_bounded(file->get(), as_bytes(entry->bytes), kManifestBudget);
    if (same.read_error) return core::fail(invalid("property file unreadable"));
    if (same.equal) return kept_seen();
    file = OSTREL_TRY(open_if_present(scope, file_name, O_NONBLOCK));
    if (!file) return absent();
    OSTREL_TRY_VOID(inspect());
    status = status_stamp(st);
  }
  std::vector<std::uint8_t> read;
  if (!read_fd_bounded(file->get(), kManifestBudget, read))
    return core::fail(invalid("property file unreadable"));
  if (read.size() > kManifestBudget)
    return core::fail(invalid("property file exceeds size budget"));
  const std::string_view bytes(reinterpret_cast<const char*>(read.data()), read.size());
  if (bytes.empty()) {
    // What a creation cut short by a crash left (builds that wrote the
    // first manifest in place): no manifest yet. The bytes stay the
    // expected value, so the next commit replaces the empty file by
    // compare-and-swap.
    auto empty = PropertyManifest::empty(scope_name);
    OSTREL_TRY_VOID(empty.validate());
    return LoadedManifest{std::move(empty), std::string()};
  }
  if (entry && entry->bytes == bytes) return kept_seen();
  auto manifest = decode_manifest(bytes);
  if (!manifest) return core::fail(invalid("property manifest corrupt; originals retained"));
  OSTREL_TRY_VOID(manifest->validate());
  if (manifest->scope != scope_name) return core::fail(invalid("property scope mismatch"));
  LoadedManifest loaded{std::move(*manifest), std::string(bytes)};
  // An editor commits a successor in the parse's place.
  if (name && use == ManifestUse::Read) {
    auto fresh = std::make_shared<CachedManifest>();
    fresh->name = *name;
    if (status_settled(st, before)) fresh->proven = status;
    fresh->seen = status;
    fresh->bytes = *loaded.bytes;
    fresh->manifest = copy_out ? loaded.manifest : std::move(loaded.manifest);
    remember(std::move(fresh));
  }
  return loaded;
}

}  // namespace

StoreResult<LoadedManifest> manifest_at(const VaultScope& scope, std::string_view file_name,
                                        std::string_view scope_name, ManifestUse use) {
  return load_manifest(scope, file_name, scope_name, use, /*copy_out=*/true);
}

StoreStatus check_manifest_at(const VaultScope& scope, std::string_view file_name,
                              std::string_view scope_name) {
  OSTREL_TRY(load_manifest(scope, file_name, scope_name, ManifestUse::Read, /*copy_out=*/false));
  return {};
}

namespace {

void remember_manifest(const VaultScope& scope, std::string_view file_name, std::string bytes,
                       PropertyManifest manifest, std::optional<std::string> bytes_hash = {},
                       std::optional<ManifestLayout> layout = {}) {
  auto name = cache_name(scope, file_name);
  if (!name) return;
  auto entry = std::make_shared<CachedManifest>();
  entry->name = std::move(*name);
  entry->bytes = std::move(bytes);
  entry->manifest = std::move(manifest);
  entry->bytes_hash = std::move(bytes_hash);
  entry->layout = std::move(layout);
  remember(std::move(entry));
}

// The first manifest of a scope: written and synced under a temporary name
// (one the open-time sweep removes when its writer died), then linked into
// place without replacing, so a crash never leaves a cut file under the
// manifest's name and a writer that lost the race to create it fails with
// the exclusive-create error.
StoreStatus create_whole(const DirFd& dir, std::string_view leaf, std::string_view bytes,
                         std::string_view rel_path) {
  const std::string temp = temporary_name(leaf, ::getpid(), next_write_sequence());
  auto file = OSTREL_TRY(create_leaf_exclusive(dir, temp, rel_path));
  const bool written = write_all(file.get(), as_bytes(bytes)) && full_sync(file.get());
  const int error_number = errno;
  file.reset();
  if (!written) {
    (void)unlink_leaf(dir, temp, rel_path);
    return core::fail(unless_disk_full(
        error_number,
        StoreError::with_path(Code::WriteFailed, "cannot write the new document", rel_path)));
  }
  if (auto placed = rename_exclusive(dir, temp, dir, leaf, rel_path); !placed) {
    (void)unlink_leaf(dir, temp, rel_path);
    return placed;
  }
  return sync_dir(dir, rel_path);
}

}  // namespace

void keep_unchanged(const VaultScope& scope, std::string_view file_name, LoadedManifest loaded) {
  // An absent or empty file was never kept.
  if (!loaded.bytes || loaded.bytes->empty()) return;
  remember_manifest(scope, file_name, std::move(*loaded.bytes), std::move(loaded.manifest),
                    std::move(loaded.bytes_hash), std::move(loaded.layout));
}

namespace {

StoreResult<std::string> within_budget(core::Result<std::string> text) {
  if (!text) return core::fail(invalid("invalid property manifest"));
  if (text->size() > kManifestBudget)
    return core::fail(invalid("property manifest exceeds size budget"));
  return std::move(*text);
}

StoreResult<EncodedManifest> within_budget(core::Result<LaidOutText> laid_out) {
  if (!laid_out) return core::fail(invalid("invalid property manifest"));
  if (laid_out->text.size() > kManifestBudget)
    return core::fail(invalid("property manifest exceeds size budget"));
  return EncodedManifest{std::move(laid_out->text), std::move(laid_out->layout)};
}

}  // namespace

StoreResult<std::string> encoded(const PropertyManifest& manifest) {
  OSTREL_TRY_VOID(manifest.validate());
  return within_budget(encode_manifest(manifest));
}

StoreResult<EncodedManifest> encoded_laid_out(const PropertyManifest& manifest) {
  OSTREL_TRY_VOID(manifest.validate());
  return within_budget(encode_laid_out(manifest));
}

StoreResult<EncodedManifest> encoded_after_entry(LoadedManifest& loaded,
                                                 std::string_view stable_id) {
  OSTREL_TRY_VOID(loaded.manifest.validate_entry(stable_id));
  // Bytes of another writer's form, or none kept: encoded whole, laid out
  // for the next edit.
  if (!loaded.layout || !loaded.bytes) return within_budget(encode_laid_out(loaded.manifest));
  auto layout = std::move(*loaded.layout);
  loaded.layout.reset();
  return within_budget(
      encode_after_entry(*loaded.bytes, std::move(layout), loaded.manifest, stable_id));
}

namespace {

StoreStatus commit_with(const VaultScope& scope, std::string_view rel_path,
                        const std::optional<std::string>& expected,
                        const std::optional<std::string>& expected_hash, std::string_view bytes,
                        std::optional<PropertyManifest> parsed,
                        std::optional<ManifestLayout> layout = std::nullopt) {
  // A manifest at the root is written in the root itself, without a copy
  // of it opened first.
  std::optional<ParentDir> below;
  const DirFd* dir = &scope.root();
  std::string_view leaf;
  if (rel_path.find('/') == std::string_view::npos) {
    leaf = OSTREL_TRY(checked_leaf(rel_path));
  } else {
    below = OSTREL_TRY(scope.descend_to_parent(rel_path, true));
    dir = &below->dir;
    leaf = below->leaf;
  }
  SelfWriteSuppressor own;  // a manifest write is not reported to any watcher
  std::optional<std::string> after_hash;
  if (!expected) {
    OSTREL_TRY_VOID(create_whole(*dir, leaf, bytes, rel_path));
  } else {
    // The loaded bytes are still here: the file is compared with them, not
    // hashed again.
    auto commit = OSTREL_TRY(write_in_dir_expecting(
        *dir, leaf, as_bytes(bytes), expected_hash ? *expected_hash : content_hash(*expected),
        as_bytes(*expected), rel_path, own, kManifestBudget));
    if (std::holds_alternative<VaultWriteConflict>(commit)) {
      return core::fail(invalid("PROPERTY_CONFLICT: manifest changed; reload before retry"));
    }
    auto& committed = std::get<Committed>(commit);
    // The manifest stands but is not durable: the caller's journal stays
    // for recovery, which finds it new.
    if (committed.unconfirmed) return core::fail(std::move(*committed.unconfirmed));
    after_hash = std::move(committed.after_hash);
  }
  if (parsed) {
    remember_manifest(scope, rel_path, std::string(bytes), std::move(*parsed),
                      std::move(after_hash), std::move(layout));
  }
  return {};
}

}  // namespace

StoreStatus commit_manifest(const VaultScope& scope, std::string_view rel_path,
                            const std::optional<std::string>& expected, std::string_view bytes,
                            std::optional<PropertyManifest> parsed) {
  return commit_with(scope, rel_path, expected, std::nullopt, bytes, std::move(parsed));
}

StoreStatus commit_edit(const VaultScope& scope, std::string_view rel_path, LoadedManifest loaded,
                        EncodedManifest encoding) {
  return commit_with(scope, rel_path, loaded.bytes, loaded.bytes_hash, encoding.bytes,
                     std::move(loaded.manifest), std::move(encoding.layout));
}

StoreResult<TransactionLock> TransactionLock::acquire(const VaultScope& scope,
                                                      std::string_view display_path) {
  const StoreError refusal =
      display_path.empty() ? StoreError::make(Code::WriteFailed, kPersistFailed)
                           : StoreError::with_path(Code::WriteFailed, kPersistFailed, display_path);
  const auto refused = [&] { return core::fail(refusal); };
  auto parent = scope.descend_to_parent(kLockPath, true);
  if (!parent) return core::fail(kept_if_disk_full(parent.error(), refusal));
  const std::string leaf = parent->leaf;
  const int fd = retry_eintr([&] {
    return sys().openat(parent->dir.get(), leaf.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kNewFileMode);
  });
  if (fd < 0) return core::fail(unless_disk_full(errno, refusal));
  FileFd owned(fd);
  struct stat st {};
  if (retried_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refused();
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX); }) != 0) return refused();
  return TransactionLock(std::move(owned), std::move(parent->dir));
}

StoreResult<std::optional<RecoveryNotice>> recover_properties(const VaultScope& scope,
                                                              const SourceHashOf& source_hash_of,
                                                              bool locked) {
  if (locked) return recover_locked(scope, source_hash_of);
  // Nothing to judge: no lock taken, a few failed opens.
  auto present = OSTREL_TRY(open_if_present(scope, kJournalPath, O_NONBLOCK));
  if (!present) return std::optional<RecoveryNotice>{};
  present->reset();
  auto lock = TransactionLock::acquire(scope, {});
  if (!lock) return core::fail(lock.error());
  return recover_locked(scope, source_hash_of);
}

StoreResult<LockedVault> lock_and_recover(const VaultScope& scope, std::string_view display_path,
                                          const SourceHashOf& source_hash_of) {
  auto lock = TransactionLock::acquire(scope, display_path);
  if (!lock) return core::fail(lock.error());
  // No journal beside the lock: nothing to judge, and no walk to look.
  struct stat st {};
  if (retried_fstatat(lock->folder().get(), std::string(kJournalLeaf).c_str(), &st,
                      AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    return LockedVault{std::move(*lock), std::nullopt};
  }
  auto recovered = recover_locked(scope, source_hash_of);
  if (!recovered) return core::fail(on_note(recovered.error(), display_path));
  return LockedVault{std::move(*lock), std::move(*recovered)};
}

StoreResult<PropertyTransaction> PropertyTransaction::begin(
    TransactionLock lock, const VaultScope& scope, const SourceChange& change,
    const std::optional<std::string>& previous_bytes, std::string encoding,
    std::string_view display_path, const SourceHashOf& source_hash_of,
    std::optional<PropertyManifest> parsed, std::optional<ManifestLayout> layout) {
  if (!core::is_valid_utf8(encoding)) return core::fail(invalid("manifest utf8"));
  auto operation = core::new_uuid_v4();
  if (!operation) return core::fail(invalid("cannot draw a transaction id"));
  const std::string new_source_hash = change.new_source_hash ? std::string(*change.new_source_hash)
                                                             : content_hash(change.new_source);
  // Bytes that are not UTF-8 go into the journal replaced; valid ones (the
  // manifests this program writes) as they are.
  std::optional<std::string> lossy;
  if (previous_bytes && !core::is_valid_utf8(*previous_bytes))
    lossy = core::utf8_lossy(*previous_bytes);
  JournalText journal;
  journal.operation_id = *operation;
  journal.stable_id = change.stable_id;
  journal.old_source = change.old_source;
  journal.new_source = change.new_source;
  journal.old_source_hash = change.before_hash;
  journal.new_source_hash = new_source_hash;
  if (previous_bytes) journal.old_manifest = lossy ? *lossy : *previous_bytes;
  journal.new_manifest = encoding;
  if (auto written = write_journal(scope, journal); !written)
    return core::fail(on_note(written.error(), display_path));
  return PropertyTransaction(scope, std::move(lock), previous_bytes, std::move(encoding),
                             source_hash_of, std::move(parsed), std::move(layout));
}

StoreStatus PropertyTransaction::abandon() { return clear_journal(*scope_); }

StoreStatus PropertyTransaction::complete() {
  if (auto manifest = commit_with(*scope_, kManifestFile, previous_, std::nullopt, encoded_,
                                  std::move(parsed_), std::move(layout_));
      !manifest) {
    // A full disk stays a full disk: the note is saved, the manifest
    // follows once there is room.
    const Code code = is_disk_full(manifest.error()) ? Code::PersistFailed : Code::ConfigCorrupt;
    return core::fail(
        StoreError::make(code, std::string(kPartialPrefix) + manifest.error().message()));
  }
  // The note and the manifest are both durable and new here.
  return clear_journal(*scope_, ClearSync::with_next_journal);
}

StoreStatus PropertyTransaction::resolve() {
  OSTREL_TRY(recover_locked(*scope_, source_hash_of_));
  return {};
}

}  // namespace ostrel::kb::properties
