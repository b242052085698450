#include "contexts/knowledge-base/vault_fs/document_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

constexpr std::string_view kNoLongerExists = "file no longer exists on disk";
constexpr std::string_view kStale =
    "file changed on disk since it was loaded; refusing to overwrite";
constexpr std::string_view kDisappeared = "file disappeared during write";
constexpr std::string_view kReplaced =
    "file was replaced on disk during write; refusing to overwrite";
constexpr std::string_view kReadBackFailed = "read-back failed; the committed file changed on disk";
constexpr std::string_view kReadBackMismatch = "read-back hash mismatch; file changed on disk";

// Timestamps come from the kernel's coarse clock (one tick, at most 10 ms):
// a change within the same tick as the last one can leave them unchanged. A target changed this
// recently is re-hashed before the rename instead of trusted by its status.
constexpr std::int64_t kRacyWindowNs = 10'000'000;
// File systems that keep whole seconds only get a wider window.
constexpr std::int64_t kRacyWindowCoarseFsNs = 2'000'000'000;
constexpr std::size_t kDigestTagLength = 16;

// Sequences start at a random point, so a later process that gets a dead
// writer's pid does not pick that writer's names, and the names of this
// process are known as those from the start up to the counter.
std::uint64_t random_start() {
  auto hex = core::random_hex(6);
  return hex ? std::stoull(*hex, nullptr, 16) : 0;
}
const std::uint64_t first_write_sequence = random_start();
std::atomic<std::uint64_t> write_sequence{first_write_sequence};
std::atomic<const WriteStepHook*> step_hook{nullptr};

void at_step(WriteStep step, const DirFd& dir, std::string_view name, std::string_view temp) {
  const WriteStepHook* hook = step_hook.load(std::memory_order_acquire);
  if (hook) (*hook)(WriteStepContext{step, dir, name, temp});
}

template <class J>
J conflict_json(const VaultWriteConflict& c) {
  J out = J::object();
  out["kind"] = std::string(conflict_kind_text(c.kind));
  out["recoverable"] = c.recoverable;
  out["committed"] = c.committed;
  out["beforeHash"] = c.before_hash ? J(*c.before_hash) : J(nullptr);
  out["currentHash"] = c.current_hash ? J(*c.current_hash) : J(nullptr);
  out["message"] = c.message;
  return out;
}

std::string dump_or_null(const core::OrderedJson& value) {
  auto text = core::dump_compact(value);
  return text ? std::move(*text) : std::string("null");
}

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

TargetSeen seen_of(const struct stat& st) {
  TargetSeen seen{inode_of(st), st.st_mode, st.st_size, st.st_mtim, st.st_ctim, false};
  const bool whole_seconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  const std::int64_t window = whole_seconds ? kRacyWindowCoarseFsNs : kRacyWindowNs;
  seen.racy = ns_of(st.st_ctim) + window >= core::coarse_wall_clock_ns();
  return seen;
}

bool same_status(const TargetSeen& seen, const struct stat& st) {
  return st.st_size == seen.size && ns_of(st.st_mtim) == ns_of(seen.mtime) &&
         ns_of(st.st_ctim) == ns_of(seen.ctime);
}

// Whether `file`, the descriptor the target was first read through, still
// holds exactly `expected`; nothing when it cannot be read. The caller has
// just seen the name give that descriptor's inode, and an inode held open
// is never reused, so this reads what the name holds.
std::optional<bool> holds_same(const FileFd& file, std::span<const std::uint8_t> expected,
                               std::uint64_t budget) {
  if (retry_eintr([&] { return ::lseek(file.get(), 0, SEEK_SET); }) != 0) return std::nullopt;
  const BoundedCompare seen = compare_fd_bounded(file.get(), expected, budget);
  if (seen.read_error) return std::nullopt;
  return seen.equal;
}

// Hash of what `file` holds now, for a conflict.
std::optional<std::string> rehash_same(const FileFd& file, std::uint64_t budget) {
  if (retry_eintr([&] { return ::lseek(file.get(), 0, SEEK_SET); }) != 0) return std::nullopt;
  BoundedHash h = hash_fd_bounded(file.get(), budget);
  if (h.read_error || h.byte_count > budget) return std::nullopt;
  return h.hash;
}

// The process's file-creation mask as it was at the first write, when the
// kernel tells it without changing it; a temporary created with mode 600
// under a mask that keeps the owner's bits already has the mode a save of
// a 600 file wants.
std::optional<mode_t> read_creation_mask() {
  const int fd = retry_eintr([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  std::array<char, 4096> text{};
  const ssize_t got = retry_eintr([&] { return ::read(fd, text.data(), text.size() - 1); });
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view status(text.data(), static_cast<std::size_t>(got));
  constexpr std::string_view kKey = "\nUmask:\t";
  const std::size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = status.substr(at + kKey.size(), 4);
  unsigned mask = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
  if (error != std::errc{} || end == digits.data()) return std::nullopt;
  return static_cast<mode_t>(mask);
}

bool created_with(mode_t mode) {
  static const std::optional<mode_t> mask = read_creation_mask();
  return mode == kNewFileMode && mask && (*mask & kNewFileMode) == 0;
}

// A bounded read of a leaf by name, hashed in chunks. Errors are those of
// read_leaf_bytes_bounded.
StoreResult<std::string> hash_leaf_bounded(const DirFd& dir, std::string_view name,
                                           std::string_view rel_path, std::uint64_t budget) {
  auto file = OSTREL_TRY(open_leaf_read_flags(dir, name, rel_path, 0));
  BoundedHash h = hash_fd_bounded(file.get(), budget);
  if (h.read_error)
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot read the document", rel_path));
  if (h.byte_count > budget) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed, "the document is larger than the read budget", rel_path));
  }
  return std::move(h.hash);
}

// Whether the leaf holds exactly `expected`, compared chunk by chunk. Errors
// are those of read_leaf_bytes_bounded.
StoreResult<bool> leaf_matches_bounded(const DirFd& dir, std::string_view name,
                                       std::string_view rel_path,
                                       std::span<const std::uint8_t> expected,
                                       std::uint64_t budget) {
  auto file = OSTREL_TRY(open_leaf_read_flags(dir, name, rel_path, 0));
  const BoundedCompare seen = compare_fd_bounded(file.get(), expected, budget);
  if (seen.read_error) {
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot read the document", rel_path));
  }
  if (seen.byte_count > budget) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed, "the document is larger than the read budget", rel_path));
  }
  return seen.equal;
}

// The committed read-back, comparing bytes instead of hashing them; the hash
// is taken only when they differ, for the conflict.
std::optional<VaultWriteConflict> verify_committed_bytes(const DirFd& dir, std::string_view name,
                                                         std::string_view before_hash,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::string_view rel_path,
                                                         std::uint64_t budget) {
  auto same = leaf_matches_bounded(dir, name, rel_path, bytes, budget);
  if (!same) {
    return conflict(WriteConflictKind::ExternalChange, true, before_hash, std::nullopt,
                    kReadBackFailed);
  }
  if (*same) return std::nullopt;
  auto found = hash_leaf_bounded(dir, name, rel_path, budget);
  if (!found) {
    return conflict(WriteConflictKind::ExternalChange, true, before_hash, std::nullopt,
                    kReadBackFailed);
  }
  return conflict(WriteConflictKind::ExternalChange, true, before_hash, std::move(*found),
                  kReadBackMismatch);
}

void remove_quietly(const DirFd& dir, std::string_view name, std::string_view rel_path) {
  (void)unlink_leaf(dir, name, rel_path);
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string_view conflict_kind_text(WriteConflictKind kind) {
  return kind == WriteConflictKind::StaleHash ? "stale-hash" : "external-change";
}

core::OrderedJson VaultWriteConflict::to_json() const {
  return conflict_json<core::OrderedJson>(*this);
}

core::OrderedJson VaultDocumentObjectRefV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["schemaVersion"] = 1;
  out["namespace"] = "ostrel.knowledge";
  out["objectType"] = "vault-document";
  out["ownerContext"] = "knowledge";
  out["stableId"] = stable_id;
  out["revisionHint"] =
      revision_hint ? core::OrderedJson(*revision_hint) : core::OrderedJson(nullptr);
  return out;
}

std::string VaultDocumentObjectRefV1::to_json_text() const { return dump_or_null(to_json()); }

core::OrderedJson WriteOutcome::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  if (const auto* written = std::get_if<WrittenOutcome>(&value)) {
    out["outcome"] = "written";
    out["objectRef"] = written->object_ref.to_json();
    out["relPath"] = written->rel_path;
    out["afterHash"] = written->after_hash;
    out["byteSize"] =
        written->byte_size ? core::OrderedJson(*written->byte_size) : core::OrderedJson(nullptr);
    out["modifiedMs"] = written->modified_ms ? core::OrderedJson(*written->modified_ms)
                                             : core::OrderedJson(nullptr);
    if (written->properties_notice) out["propertiesNotice"] = *written->properties_notice;
  } else {
    out["outcome"] = "conflict";
    out["conflict"] = std::get<VaultWriteConflict>(value).to_json();
  }
  return out;
}

std::string WriteOutcome::to_json_text() const { return dump_or_null(to_json()); }

VaultWriteConflict conflict(WriteConflictKind kind, bool committed, std::string_view before_hash,
                            std::optional<std::string> current_hash, std::string_view message) {
  return VaultWriteConflict{kind,
                            true,
                            committed,
                            std::string(before_hash),
                            std::move(current_hash),
                            std::string(message)};
}

VaultWriteConflict stale_conflict(std::string_view before_hash,
                                  std::optional<std::string> current_hash) {
  return conflict(WriteConflictKind::StaleHash, false, before_hash, std::move(current_hash),
                  kStale);
}

std::uint64_t next_write_sequence() { return write_sequence.fetch_add(1); }

std::string temporary_name(std::string_view leaf, pid_t pid, std::uint64_t seq) {
  const std::string suffix = "." + std::string(kTempMarker) + "-" +
                             decimal(static_cast<std::uint64_t>(pid)) + "-" + decimal(seq);
  if (1 + leaf.size() + suffix.size() <= kNameMax) return "." + std::string(leaf) + suffix;
  const std::string tag =
      "~" + core::content_hash(leaf).substr(core::kContentHashPrefix.size(), kDigestTagLength);
  // Never cut inside a UTF-8 sequence.
  const std::size_t keep =
      core::utf8_floor_boundary(leaf, kNameMax - 1 - tag.size() - suffix.size());
  return "." + std::string(leaf.substr(0, keep)) + tag + suffix;
}

std::string rollback_quarantine_name(pid_t pid, std::uint64_t seq) {
  return std::string(kRollbackPrefix) + decimal(static_cast<std::uint64_t>(pid)) + "-" +
         decimal(seq);
}

namespace {

// "{pid}-{seq}" in decimal, the pid positive.
std::optional<TemporaryWriter> writer_of(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= rest.size()) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  const std::string_view seq_text = rest.substr(dash + 1);
  pid_t pid = 0;
  std::uint64_t seq = 0;
  auto [pid_end, pid_err] =
      std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  auto [seq_end, seq_err] =
      std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
  if (pid_err != std::errc{} || pid_end != pid_text.data() + pid_text.size() || pid <= 0)
    return std::nullopt;
  if (seq_err != std::errc{} || seq_end != seq_text.data() + seq_text.size()) return std::nullopt;
  return TemporaryWriter{pid, seq};
}

std::optional<pid_t> pid_and_sequence(std::string_view rest) {
  auto writer = writer_of(rest);
  if (!writer) return std::nullopt;
  return writer->pid;
}

// ".{leaf}.{marker}-{pid}-{seq}" with a non-empty leaf.
std::optional<TemporaryWriter> marked_temporary_writer(std::string_view name,
                                                       std::string_view marker_word) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::string marker = "." + std::string(marker_word) + "-";
  const std::size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return writer_of(name.substr(at + marker.size()));
}

std::optional<pid_t> marked_temporary_pid(std::string_view name, std::string_view marker_word) {
  auto writer = marked_temporary_writer(name, marker_word);
  if (!writer) return std::nullopt;
  return writer->pid;
}

constexpr std::string_view kEffectTempPrefix = ".effect-";
constexpr std::string_view kEffectTempSuffix = ".tmp";

}  // namespace

std::string effect_temporary_name(pid_t pid, std::uint64_t seq) {
  return std::string(kEffectTempPrefix) + decimal(static_cast<std::uint64_t>(pid)) + "-" +
         decimal(seq) + std::string(kEffectTempSuffix);
}

std::optional<TemporaryWriter> temporary_writer(std::string_view name) {
  if (auto writer = marked_temporary_writer(name, kTempMarker)) return writer;
  if (auto writer = marked_temporary_writer(name, kRegistryTempMarker)) return writer;
  if (name.starts_with(kEffectTempPrefix) && name.ends_with(kEffectTempSuffix) &&
      name.size() > kEffectTempPrefix.size() + kEffectTempSuffix.size()) {
    return writer_of(name.substr(kEffectTempPrefix.size(), name.size() - kEffectTempPrefix.size() -
                                                               kEffectTempSuffix.size()));
  }
  return std::nullopt;
}

bool temporary_writer_gone(const TemporaryWriter& writer) {
  if (writer.pid == ::getpid()) {
    const std::uint64_t issued = write_sequence.load() - first_write_sequence;
    return writer.seq - first_write_sequence >= issued;
  }
  // A writer that still runs may be between its create and its rename.
  return ::kill(writer.pid, 0) != 0 && errno != EPERM;
}

std::optional<pid_t> temporary_name_pid(std::string_view name) {
  return marked_temporary_pid(name, kTempMarker);
}

std::optional<pid_t> registry_temporary_pid(std::string_view name) {
  return marked_temporary_pid(name, kRegistryTempMarker);
}

bool is_temporary_name(std::string_view name) {
  if (temporary_name_pid(name) || registry_temporary_pid(name)) return true;
  return name.starts_with(kRollbackPrefix) &&
         pid_and_sequence(name.substr(kRollbackPrefix.size())).has_value();
}

StoreResult<std::vector<std::uint8_t>> read_leaf_bytes_bounded(const DirFd& dir,
                                                               std::string_view name,
                                                               std::string_view rel_path,
                                                               std::uint64_t budget) {
  auto file = OSTREL_TRY(open_leaf_read_flags(dir, name, rel_path, 0));
  std::vector<std::uint8_t> bytes;
  const bool ok = read_fd_bounded(file.get(), budget, bytes);
  file.reset();
  if (!ok)
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot read the document", rel_path));
  if (bytes.size() > budget) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed, "the document is larger than the read budget", rel_path));
  }
  return bytes;
}

StoreResult<std::vector<std::uint8_t>> read_leaf_bytes(const DirFd& dir, std::string_view name,
                                                       std::string_view rel_path) {
  return read_leaf_bytes_bounded(dir, name, rel_path, kDefaultReadBudget);
}

namespace {

StoreResult<std::variant<ReadTarget, VaultWriteConflict>> read_target_as(
    const DirFd& dir, std::string_view name, std::string_view before_hash,
    std::string_view rel_path, std::uint64_t budget, bool hashed) {
  // O_NONBLOCK: a FIFO put in the document's place is refused below instead
  // of blocking the open.
  auto opened = open_leaf_read_flags(dir, name, rel_path, O_NONBLOCK);
  if (!opened) {
    if (opened.error().code() == Code::NotFound) {
      return conflict(WriteConflictKind::ExternalChange, false, before_hash, std::nullopt,
                      kNoLongerExists);
    }
    return core::fail(std::move(opened).error());
  }
  FileFd target = std::move(*opened);
  struct stat st {};
  if (retried_fstat(target.get(), &st) != 0) {
    return core::fail(rejected(Code::ReadFailed, "cannot stat the open document", rel_path));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::fail(StoreError::with_path(Code::NotADirectory,
                                            "the document path is not a regular file", rel_path));
  }
  ReadTarget read{seen_of(st), {}, {}};
  read.current = read_hashed_bounded(
      target.get(), budget, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), hashed);
  read.file = std::move(target);
  return read;
}

// Refuses a target that could not be read whole within the budget, or that
// does not hold what the caller loaded, then replaces it.
StoreResult<Commit> write_guarded(const DirFd& dir, std::string_view name,
                                  std::span<const std::uint8_t> bytes, std::string_view before_hash,
                                  std::optional<std::span<const std::uint8_t>> expected,
                                  std::string_view rel_path, SelfWriteSuppressor& suppressor,
                                  std::uint64_t budget) {
  OSTREL_TRY(c_name(name, rel_path));
  // Read what is on disk now through one descriptor, and refuse to go on
  // unless it is what the caller loaded.
  auto read = OSTREL_TRY(read_target_as(dir, name, before_hash, rel_path, budget, !expected));
  if (auto* gone = std::get_if<VaultWriteConflict>(&read)) return std::move(*gone);
  const auto& target = std::get<ReadTarget>(read);
  if (target.current.read_error) {
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot read the document", rel_path));
  }
  if (target.current.size > budget) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed, "the document on disk is larger than the read budget", rel_path));
  }
  if (expected) {
    const auto current = target.current.bytes();
    if (!std::ranges::equal(current, *expected))
      return stale_conflict(before_hash, content_hash(current));
  } else if (target.current.hash != before_hash) {
    return stale_conflict(before_hash, target.current.hash);
  }
  return replace_read_target(dir, name, target, bytes, before_hash, rel_path, suppressor, budget);
}

}  // namespace

StoreResult<std::variant<ReadTarget, VaultWriteConflict>> read_target(const DirFd& dir,
                                                                      std::string_view name,
                                                                      std::string_view before_hash,
                                                                      std::string_view rel_path,
                                                                      std::uint64_t budget) {
  return read_target_as(dir, name, before_hash, rel_path, budget, true);
}

StoreResult<Commit> replace_read_target(const DirFd& dir, std::string_view name,
                                        const ReadTarget& target,
                                        std::span<const std::uint8_t> bytes,
                                        std::string_view before_hash, std::string_view rel_path,
                                        SelfWriteSuppressor& suppressor, std::uint64_t budget,
                                        std::optional<std::string_view> bytes_hash) {
  const auto c = OSTREL_TRY(c_name(name, rel_path));
  const TargetSeen& seen = target.seen;
  const HashedRead& current = target.current;
  at_step(WriteStep::CurrentRead, dir, name, {});

  // Write the new bytes to a hidden sibling and make them durable.
  const std::string temp = temporary_name(name, ::getpid(), next_write_sequence());
  at_step(WriteStep::TempNamed, dir, name, temp);
  auto created = create_leaf_exclusive(dir, temp, rel_path);
  if (!created) {
    if (is_disk_full(created.error())) return core::fail(std::move(created).error());
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot create the temporary file", rel_path));
  }
  FileFd temp_file = std::move(*created);
  auto discard = [&](StoreError error) -> StoreResult<Commit> {
    temp_file.reset();
    remove_quietly(dir, temp, rel_path);
    return core::fail(std::move(error));
  };
  // A save keeps the permissions of the file it replaces. The owner keeps
  // read access until the read-back below is done.
  const mode_t keep_mode = seen.mode & 0777;
  const bool mode_set = created_with(keep_mode);
  if ((!mode_set &&
       retry_eintr([&] { return sys().fchmod(temp_file.get(), keep_mode | S_IRUSR); }) != 0) ||
      !write_all(temp_file.get(), bytes)) {
    const int error_number = errno;
    return discard(unless_disk_full(
        error_number,
        StoreError::with_path(Code::WriteFailed, "cannot write the temporary file", rel_path)));
  }
  // The device starts writing while the new bytes are hashed; for a small
  // file the hash takes too little for that to pay its system call.
  if (bytes.size() >= kEarlyWritebackMin) (void)sys().start_writeback(temp_file.get());
  const std::string after_hash = bytes_hash ? std::string(*bytes_hash) : content_hash(bytes);
  // fsync: the new bytes must be on disk before the rename can be, or a
  // crash could leave the name pointing at an empty or partial file.
  if (!full_sync(temp_file.get())) {
    const int error_number = errno;
    return discard(unless_disk_full(
        error_number,
        StoreError::with_path(Code::WriteFailed, "cannot flush the temporary file", rel_path)));
  }
  auto read_back = leaf_matches_bounded(dir, temp, rel_path, bytes, budget);
  if (!read_back) return discard(std::move(read_back).error());
  if (!*read_back) {
    return discard(StoreError::with_path(
        Code::WriteFailed, "the temporary file did not read back as written", rel_path));
  }
  if (!mode_set && (keep_mode & S_IRUSR) == 0)
    retry_eintr([&] { return sys().fchmod(temp_file.get(), keep_mode); });
  temp_file.reset();
  at_step(WriteStep::TempComplete, dir, name, temp);

  // Just before the rename, the target must still be the file that was
  // read: same inode, and unchanged by anyone who wrote in place meanwhile.
  struct stat now_st {};
  if (retried_fstatat(dir.get(), c.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0) {
    remove_quietly(dir, temp, rel_path);
    return conflict(WriteConflictKind::ExternalChange, false, before_hash, std::nullopt,
                    kDisappeared);
  }
  if (inode_of(now_st) != seen.id) {
    remove_quietly(dir, temp, rel_path);
    return conflict(WriteConflictKind::ExternalChange, false, before_hash, std::nullopt, kReplaced);
  }
  if (!same_status(seen, now_st) || seen.racy) {
    // Status alone may differ for a touch or an identical rewrite; only
    // other bytes make it a conflict. Comparing with the bytes read at the
    // start costs no second hash; the hash is taken only for the conflict.
    const auto same = holds_same(target.file, current.bytes(), budget);
    if (!same || !*same) {
      remove_quietly(dir, temp, rel_path);
      return conflict(WriteConflictKind::StaleHash, false, before_hash,
                      same ? rehash_same(target.file, budget) : std::nullopt, kStale);
    }
  }

  // Announce, rename into place, make the rename durable, and check that
  // what now stands under the name is what was written.
  suppressor.register_content(rel_path, after_hash);
  if (auto renamed = rename_leaf(dir, temp, name, rel_path); !renamed) {
    remove_quietly(dir, temp, rel_path);
    return core::fail(std::move(renamed).error());
  }
  // fsync of the folder: the answer says "written", and a property
  // commit's manifest must not become durable before the text it follows.
  // A failed sync leaves the rename in place but unconfirmed; it is
  // reported, never answered as a durable write.
  auto synced = sync_dir(dir, rel_path);
  at_step(WriteStep::Renamed, dir, name, temp);
  if (auto changed = verify_committed_bytes(dir, name, before_hash, bytes, rel_path, budget)) {
    return std::move(*changed);
  }
  Committed committed{after_hash};
  if (!synced) committed.unconfirmed = std::move(synced).error();
  return committed;
}

StoreResult<Commit> write_in_dir_bounded(const DirFd& dir, std::string_view name,
                                         std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::string_view rel_path,
                                         SelfWriteSuppressor& suppressor, std::uint64_t budget) {
  return write_guarded(dir, name, bytes, before_hash, std::nullopt, rel_path, suppressor, budget);
}

StoreResult<Commit> write_in_dir_expecting(const DirFd& dir, std::string_view name,
                                           std::span<const std::uint8_t> bytes,
                                           std::string_view before_hash,
                                           std::span<const std::uint8_t> expected,
                                           std::string_view rel_path,
                                           SelfWriteSuppressor& suppressor, std::uint64_t budget) {
  return write_guarded(dir, name, bytes, before_hash, expected, rel_path, suppressor, budget);
}

StoreResult<Commit> replace_in_dir(const DirFd& dir, std::string_view name,
                                   std::span<const std::uint8_t> bytes, std::string_view rel_path,
                                   SelfWriteSuppressor& suppressor) {
  const auto current = OSTREL_TRY(read_leaf_bytes(dir, name, rel_path));
  return write_in_dir_bounded(dir, name, bytes, content_hash(current), rel_path, suppressor,
                              kDefaultReadBudget);
}

std::optional<VaultWriteConflict> verify_committed(const DirFd& dir, std::string_view name,
                                                   std::string_view before_hash,
                                                   std::string_view after_hash,
                                                   std::string_view rel_path,
                                                   std::uint64_t budget) {
  auto read = hash_leaf_bounded(dir, name, rel_path, budget);
  if (!read) {
    return conflict(WriteConflictKind::ExternalChange, true, before_hash, std::nullopt,
                    kReadBackFailed);
  }
  if (*read != after_hash) {
    return conflict(WriteConflictKind::ExternalChange, true, before_hash, std::move(*read),
                    kReadBackMismatch);
  }
  return std::nullopt;
}

StoreResult<CreatedLeaf> create_in_dir_bound(const DirFd& dir, std::string_view name,
                                             std::span<const std::uint8_t> bytes,
                                             std::string_view rel_path,
                                             SelfWriteSuppressor& suppressor) {
  const std::string hash = content_hash(bytes);
  suppressor.register_content(rel_path, hash);
  auto file = OSTREL_TRY(create_leaf_exclusive(dir, name, rel_path));
  struct stat st {};
  if (retried_fstat(file.get(), &st) != 0) {
    return core::fail(rejected(Code::ReadFailed, "cannot stat the open document", rel_path));
  }
  const InodeId id = inode_of(st);
  at_step(WriteStep::Created, dir, name, {});
  auto undo = [&](StoreError error) -> StoreResult<CreatedLeaf> {
    file.reset();
    (void)rollback_created_leaf(dir, name, rel_path, id);
    return core::fail(std::move(error));
  };
  if (!write_all(file.get(), bytes)) {
    const int error_number = errno;
    return undo(unless_disk_full(
        error_number,
        StoreError::with_path(Code::WriteFailed, "cannot write the new document", rel_path)));
  }
  // fsync: the content must be durable before the new name is.
  if (!full_sync(file.get())) {
    const int error_number = errno;
    return undo(unless_disk_full(
        error_number,
        StoreError::with_path(Code::WriteFailed, "cannot flush the new document", rel_path)));
  }
  file.reset();
  auto read_back = leaf_matches_bounded(dir, name, rel_path, bytes, kDefaultReadBudget);
  if (!read_back) return undo(std::move(read_back).error());
  if (!*read_back) {
    return undo(StoreError::with_path(Code::WriteFailed,
                                      "the new document did not read back as written", rel_path));
  }
  // fsync of the folder: the new name is durable before the creation is
  // answered (and before an identity is issued for it).
  (void)sync_dir(dir, rel_path);
  return CreatedLeaf{hash, id};
}

StoreStatus rollback_created_leaf(const DirFd& dir, std::string_view name,
                                  std::string_view rel_path, const InodeId& created) {
  std::string quarantine;
  bool moved = false;
  for (int attempt = 0; attempt < kRollbackAttempts && !moved; ++attempt) {
    const std::uint64_t seq = next_write_sequence();
    quarantine = rollback_quarantine_name(::getpid(), seq);
    auto renamed = rename_exclusive(dir, name, dir, quarantine, rel_path);
    if (renamed) {
      moved = true;
    } else if (renamed.error().code() == Code::NotFound) {
      return {};  // nothing left to remove
    } else if (renamed.error().code() != Code::TargetExists) {
      return core::fail(std::move(renamed).error());
    }
  }
  if (!moved) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed, "cannot allocate a rollback quarantine name", rel_path));
  }
  const InodeId found = OSTREL_TRY(inode_at(dir, quarantine, rel_path));
  if (found == created) {
    OSTREL_TRY_VOID(unlink_leaf(dir, quarantine, rel_path));
    (void)sync_dir(dir, rel_path);
    return {};
  }
  // Someone else's file took the name after the create: it goes back.
  if (rename_exclusive(dir, quarantine, dir, name, rel_path)) return {};
  return core::fail(StoreError::with_path(
      Code::WriteFailed, "an external replacement was preserved under a rollback quarantine name",
      rel_path));
}

StoreResult<std::size_t> reconcile_write_temporaries(const DirFd& dir,
                                                     std::string_view display_path) {
  const auto rows = OSTREL_TRY(read_dir_entries(dir, display_path));
  std::size_t removed = 0;
  for (const auto& row : rows) {
    if (!row.stat.is_file) continue;
    const auto writer = temporary_writer(row.name);
    if (!writer || !temporary_writer_gone(*writer)) continue;
    const std::string child =
        display_path.empty() ? row.name : std::string(display_path) + "/" + row.name;
    auto gone = unlink_leaf(dir, row.name, child);
    if (gone) {
      ++removed;
    } else if (gone.error().code() != Code::NotFound) {
      return core::fail(std::move(gone).error());
    }
  }
  if (removed > 0) (void)sync_dir(dir, display_path);
  return removed;
}

ScopedWriteStepHook::ScopedWriteStepHook(WriteStepHook hook)
    : hook_(std::move(hook)), previous_(step_hook.exchange(&hook_, std::memory_order_acq_rel)) {}

ScopedWriteStepHook::~ScopedWriteStepHook() {
  step_hook.store(previous_, std::memory_order_release);
}

}  // namespace ostrel::kb
