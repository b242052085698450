/*
 * Stores and finds JSON records whose paths are derived from hashes, so a repeat of the same step
 * computes the same path and meets its earlier record. Reading keeps "no record" apart from
 * "cannot tell", and callers rely on that to decide whether a step still has to run. Writing looks
 * for an existing record first, then goes through a flushed temporary file, an exclusive rename
 * and a folder flush, in that order. The temporary's name carries the writer's pid, which the
 * sweep later parses to tell leftovers from files still in use.
 */
#include "contexts/knowledge-base/capture/capture_journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "contexts/knowledge-base/capture/capture_steps.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::capture {
namespace {

using Code = StoreErrorCode;

// The pid says who owns the file and the sequence keeps one process's names apart: pid 412 and
// sequence 7 give ".feed-effect-412-7.tmp". temp_pid must accept exactly this form.
std::string temp_name(pid_t pid, std::uint64_t seq) {
  return std::string(kEffectTempPrefix) + std::to_string(pid) + "-" + std::to_string(seq) +
         std::string(kEffectTempSuffix);
}

// The writer's pid of a temporary name ".feed-effect-{pid}-{seq}.tmp".
std::optional<pid_t> temp_pid(std::string_view name) {
  if (!name.starts_with(kEffectTempPrefix) || !name.ends_with(kEffectTempSuffix)) return {};
  name.remove_prefix(kEffectTempPrefix.size());
  // Prefix and suffix cannot overlap in a name, as one ends in "-" and the other starts with ".",
  // so both can be cut off.
  name.remove_suffix(kEffectTempSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  pid_t pid = 0;
  const auto head = name.substr(0, dash);
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), pid);
  // Trailing characters and numbers too large for pid_t are refused. Zero must not get through
  // either: kill would take it as the caller's whole process group.
  if (ec != std::errc() || end != head.data() + head.size() || pid <= 0) return {};
  std::uint64_t seq = 0;
  const auto tail = name.substr(dash + 1);
  const auto [seq_end, seq_ec] = std::from_chars(tail.data(), tail.data() + tail.size(), seq);
  // The sequence is parsed only to check the form, so "412-7x" or "412-" is not treated as a
  // journal temporary.
  if (seq_ec != std::errc() || seq_end != tail.data() + tail.size() || tail.empty()) return {};
  return pid;
}

}  // namespace

std::string digest(std::span<const std::uint8_t> bytes) {
  core::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::string digest(std::string_view bytes) {
  core::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::string error(const StoreError& failure) {
  auto text = core::dump_compact(failure.to_json());
  return text ? std::move(*text) : std::string(kOwnerUnavailable);
}

bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

core::Result<std::string> capture_effect_key(const core::Json& value) {
  // Canonical text makes the key independent of the order in which members were set.
  auto text = core::canonical_json(value);
  if (!text) return refuse(kJournalUnavailable);
  return digest(*text);
}

core::Result<std::string> capture_key(std::string_view identity, std::string_view step) {
  return capture_attempt_key(identity, step, 0);
}

core::Result<std::string> capture_attempt_key(std::string_view identity, std::string_view step,
                                              std::uint32_t attempt) {
  core::Json key = core::Json::object();
  key["id"] = std::string(identity);
  key["operation"] = std::string(kCaptureOperation);
  key["step"] = std::string(step);
  // Attempt 0 leaves the member out, so its key equals capture_key. Writing a zero would change
  // the hash, and first checkpoints already journalled would no longer be found.
  if (attempt > 0) key["attempt"] = attempt;
  return capture_effect_key(key);
}

std::string publication_effects_dir(std::string_view identity) {
  // The identity is hashed as the text given, so another spelling of it names another folder.
  return std::string(kEffectsDir) + "/" + digest(identity);
}

core::Result<std::string> effect_path(std::string_view identity, std::string_view key,
                                      std::string_view stage) {
  auto parsed = core::parse_uuid(identity);
  if (!parsed) return refuse(kIdInvalid);
  // The key becomes part of a file name; 64 hex digits leave no room for a slash or a dot.
  if (!is_digest_text(key) || !parsed->is_v4() || (stage != kStageIntent && stage != kStageOutcome))
    return refuse(kJournalInvalid);
  return publication_effects_dir(identity) + "/" + std::string(key) + "." + std::string(stage) +
         ".json";
}

core::Result<std::optional<core::Json>> read_effect(const VaultScope& scope,
                                                    std::string_view path) {
  using Out = core::Result<std::optional<core::Json>>;
  auto parent = scope.descend_to_parent(path, false);
  if (!parent) {
    // A publication with no records yet has no folder, which is the same answer as a missing file.
    // Other failures must stay errors, or a finished step would look as if it had never run.
    if (parent.error().code() == Code::NotFound) return Out(std::nullopt);
    return refuse(kJournalUnavailable);
  }
  // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer.
  auto file = open_leaf_read_flags(parent->dir, parent->leaf, path, O_NONBLOCK);
  if (!file) {
    if (file.error().code() == Code::NotFound) return Out(std::nullopt);
    return refuse(kJournalUnavailable);
  }
  std::vector<std::uint8_t> bytes;
  // The limit is the one record_effect applies before writing, so a record of exactly 65,536 bytes
  // is still accepted by both.
  if (!read_fd_bounded(file->get(), kRecordMaxBytes, bytes) || bytes.size() > kRecordMaxBytes)
    return refuse(kJournalUnavailable);
  auto parsed =
      core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Text that does not parse is an error, not an absent record, so record_effect will not write
  // over it.
  if (!parsed) return refuse(kJournalUnavailable);
  return Out(std::move(*parsed));
}

core::Status<> record_effect(const VaultScope& scope, std::string_view path,
                             const core::Json& record) {
  auto existing = OSTREL_TRY(read_effect(scope, path));
  // Json keeps members sorted, so equality ignores the order they came in.
  if (existing) {
    if (*existing == record) return {};
    return refuse(kJournalConflict);
  }
  auto text = core::dump_compact(record);
  if (!text) return refuse(kJournalUnavailable);
  // Checked before anything is created, so a record that is too large leaves no temporary behind.
  if (text->size() > kRecordMaxBytes) return refuse(kJournalLimit);
  auto parent = scope.descend_to_parent(path, true);
  if (!parent) return refuse(kJournalUnavailable);
  // The shared sequence starts at a random point: a later process that has
  // a dead writer's pid takes none of its names.
  const std::string temp = temp_name(::getpid(), next_write_sequence());
  auto file = create_leaf_exclusive(parent->dir, temp, path);
  if (!file) return refuse(kJournalUnavailable);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  // The bytes are flushed before the rename; otherwise a crash could leave the final name on an
  // incomplete record.
  if (!write_all(file->get(), bytes) || !full_sync(file->get())) {
    file->reset();
    (void)unlink_leaf(parent->dir, temp, path);
    return refuse(kJournalUnavailable);
  }
  file->reset();
  capture_step(CaptureStep::RecordTempWritten, path);
  // The read above was only a first look. If a record has appeared since, this rename fails
  // instead of replacing it, and the caller gets kJournalUnavailable; a repeat then compares the
  // two records.
  if (!rename_exclusive(parent->dir, temp, parent->dir, parent->leaf, path)) {
    (void)unlink_leaf(parent->dir, temp, path);
    return refuse(kJournalUnavailable);
  }
  capture_step(CaptureStep::RecordWritten, path);
  // The new name is a change to the folder, so success is reported only after the folder is
  // flushed as well.
  if (!sync_dir(parent->dir, path)) return refuse(kJournalUnavailable);
  return {};
}

core::Result<std::optional<core::Json>> read_capture_effect(const VaultScope& scope,
                                                            std::string_view identity,
                                                            std::string_view key,
                                                            std::string_view stage) {
  const auto path = OSTREL_TRY(effect_path(identity, key, stage));
  return read_effect(scope, path);
}

std::size_t sweep_effect_temporaries(const VaultScope& scope, std::string_view identity) {
  const std::string dir_path = publication_effects_dir(identity);
  auto dir = scope.descend_to_dir(dir_path);
  if (!dir) return 0;
  auto entries = read_dir_entries(*dir, dir_path);
  if (!entries) return 0;
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    const auto pid = temp_pid(entry.name);
    // Finished records have no pid in their names and are passed over here. This process's own
    // temporaries are skipped because one of its writes may still be under way.
    if (!pid || *pid == self || !entry.stat.is_file) continue;
    // A live writer (or one we may not signal) still owns its file.
    if (::kill(*pid, 0) == 0 || errno == EPERM) continue;
    if (unlink_leaf(*dir, entry.name, dir_path)) ++removed;
  }
  // One flush covers all the removals; a failure is ignored, since the count is still right for
  // this run.
  if (removed > 0) (void)sync_dir(*dir, dir_path);
  return removed;
}

}  // namespace ostrel::kb::capture
