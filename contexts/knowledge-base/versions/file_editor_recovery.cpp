/*
 * Keeps one crash-recovery record per document and editor as latest.json, next to a copy named
 * after the hash of its bytes. A preserve encodes the record, publishes the copy, replaces
 * latest.json and then removes older copies. A read accepts latest.json just when encoding it
 * again gives the same bytes, and a dismiss removes it just for a caller that names its hash. The
 * encoded text ties these together: its hash is both the copy's name and the receipt's reference.
 */
#include "contexts/knowledge-base/versions/file_editor_recovery.hpp"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/json_field_writer.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::versions {
namespace {

using Code = StoreErrorCode;

// Null until a hook is set. Relaxed order is enough because the pointer guards no other data.
std::atomic<PreserveStepHook> g_preserve_step_hook{nullptr};

void reached(PreserveStep step) {
  // Loaded once into a local, so a hook cleared by another thread cannot turn null between the
  // test and the call.
  if (auto hook = g_preserve_step_hook.load(std::memory_order_relaxed)) hook(step);
}

StoreError too_large() { return StoreError::make(Code::TooLarge, kRecoveryOverBudget); }

// The 71 characters are the 7 of "sha256:" and 64 digits. Upper-case digits are refused, so a hash
// has one spelling in the canonical bytes.
bool lower_hash(std::string_view hash) {
  if (hash.size() != 71 || !hash.starts_with("sha256:")) return false;
  for (char c : hash.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Needs a ref that carries its "sha256:" prefix; substr throws on a text shorter than 7
// characters.
std::string hex_of(std::string_view ref) { return std::string(ref.substr(7)); }

// "{64 lower-case hex}.json": a content-addressed copy.
bool is_copy_name(std::string_view name) {
  // "latest.json" has 11 characters, not 69, so drop_copies can never take it for a copy.
  if (name.size() != 64 + 5 || !name.ends_with(".json")) return false;
  for (char c : name.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// At most budget + 1 bytes of a regular file, never through a link or a
// blocking open.
StoreResult<std::vector<std::uint8_t>> read_regular(const DirFd& dir, std::string_view name,
                                                    std::string_view rel) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below.
  auto file = OSTREL_TRY(open_leaf_read_flags(dir, name, rel, O_NONBLOCK));
  auto inspected = inspect_open(file, rel);
  if (!inspected || !inspected->is_regular_file) return core::fail(invalid());
  std::vector<std::uint8_t> bytes;
  // A file over the budget still comes back, one byte too long; publish then finds it unequal to
  // the record's bytes, which encode keeps within the budget.
  if (!read_fd_bounded(file.get(), kRecoveryBudget, bytes)) return core::fail(invalid());
  return bytes;
}

// Exclusive accepts a taken name if the file there holds the same bytes; Replace overwrites it.
enum class Publish { Exclusive, Replace };

StoreStatus publish(const VaultScope& scope, std::string_view dir_rel, std::string_view name,
                    std::string_view bytes, Publish how) {
  const std::string rel = std::string(dir_rel) + "/" + std::string(name);
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel, true));
  // The pid separates processes and the sequence separates writes within one. The name does not
  // pass is_copy_name, so drop_copies leaves another writer's temporary file alone.
  const std::string temp =
      ".recovery-" + std::to_string(::getpid()) + "-" + std::to_string(next_write_sequence());
  const std::string temp_rel = std::string(dir_rel) + "/" + temp;
  auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, temp_rel));
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  // Synced before the rename, otherwise a crash could leave the final name on incomplete content.
  if (!write_all(file.get(), span) || !full_sync(file.get())) {
    // Saved first, since closing and unlinking may overwrite errno.
    const int error_number = errno;
    file.reset();
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    return core::fail(unless_disk_full(error_number, invalid()));
  }
  file.reset();
  auto renamed = how == Publish::Exclusive
                     ? rename_exclusive(parent.dir, temp, parent.dir, name, rel)
                     : rename_leaf(parent.dir, temp, name, rel);
  if (!renamed) {
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    if (how != Publish::Exclusive || renamed.error().code() != Code::TargetExists) {
      return core::fail(std::move(renamed).error());
    }
    // The same record was preserved before: its copy must hold these bytes.
    auto existing = OSTREL_TRY(read_regular(parent.dir, name, rel));
    if (std::string_view(reinterpret_cast<const char*>(existing.data()), existing.size()) !=
        bytes) {
      return core::fail(invalid());
    }
  }
  // Also runs when the copy already existed, because an earlier run may have stopped between its
  // rename and this sync. On failure the new name may already be visible, but it is not known to
  // be durable.
  if (auto synced = sync_dir(parent.dir, rel); !synced) {
    if (is_disk_full(synced.error())) return synced;
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot sync the parent directory", rel));
  }
  return {};
}

// Removes the content-addressed copies other than `keep` (none: all).
// Best effort: a copy that cannot be removed now goes on a later preserve
// or dismiss.
void drop_copies(const VaultScope& scope, std::string_view dir_rel,
                 std::optional<std::string_view> keep) {
  auto dir = scope.descend_to_dir(dir_rel);
  if (!dir) return;
  auto entries = read_dir_entries(*dir, dir_rel);
  if (!entries) return;
  bool removed = false;
  for (const auto& entry : *entries) {
    if (!entry.stat.is_file || !is_copy_name(entry.name)) continue;
    if (keep && entry.name == *keep) continue;
    // The |= evaluates its right side even when removed is already true, so a first success does
    // not skip later unlinks.
    removed |= unlink_leaf(*dir, entry.name, std::string(dir_rel) + "/" + entry.name).has_value();
  }
  if (removed) (void)sync_dir(*dir, dir_rel);
}

}  // namespace

// The record at rest, members in this order.
auto json_fields(std::type_identity<FileEditorRecovery>) {
  using R = FileEditorRecovery;
  return core::record_fields<R>(
      {.expecting = "struct FileEditorRecovery"}, core::required("version", &R::version),
      core::required("editorId", &R::editor_id), core::required("baseHash", &R::base_hash),
      core::required("snapshot", &R::snapshot));
}

StoreError invalid() { return StoreError::make(Code::ConfigCorrupt, kInconsistent); }

StoreResult<std::string> directory(std::string_view stable_id, std::string_view editor_id) {
  // Both ids become folder names, so they are checked before the path is built; a separator or
  // ".." cannot get through.
  if (!core::is_uuid_text(stable_id) || (editor_id != "canvas" && editor_id != "sheet")) {
    return core::fail(invalid());
  }
  return std::string(kRecoveryRoot) + "/" + std::string(stable_id) + "/" + std::string(editor_id);
}

// The size is tested twice because quoting enlarges the snapshot: the 7 bytes {"a":1} take 11 as a
// JSON string, with two quotes around them and two backslashes. The first test also spares the
// parser an oversized text.
StoreResult<std::string> encode(const FileEditorRecovery& r) {
  if (r.version != 1 || (r.editor_id != "canvas" && r.editor_id != "sheet") ||
      !lower_hash(r.base_hash)) {
    return core::fail(invalid());
  }
  if (r.snapshot.size() > kRecoveryBudget) return core::fail(too_large());
  if (!core::Json::accept(r.snapshot)) return core::fail(invalid());
  auto out = core::checked_record_text(r);
  if (!out) return core::fail(invalid());
  if (out->size() > kRecoveryBudget) return core::fail(too_large());
  return std::move(*out);
}

// A crash before latest.json is replaced leaves the previous record readable; one after it leaves
// at most surplus copies. Preserving an equal record again yields the same copy name and succeeds.
StoreResult<FileEditorRecoveryReceipt> preserve(const VaultScope& scope, std::string_view stable_id,
                                                const FileEditorRecovery& recovery) {
  const auto dir_rel = OSTREL_TRY(directory(stable_id, recovery.editor_id));
  const auto bytes = OSTREL_TRY(encode(recovery));
  const std::string ref = content_hash(bytes);
  const std::string copy = hex_of(ref) + ".json";
  OSTREL_TRY_VOID(publish(scope, dir_rel, copy, bytes, Publish::Exclusive));
  reached(PreserveStep::CopyPublished);
  OSTREL_TRY_VOID(publish(scope, dir_rel, kLatest, bytes, Publish::Replace));
  reached(PreserveStep::LatestPublished);
  // Must come after latest.json is published, or a crash could leave the old record without its
  // copy.
  drop_copies(scope, dir_rel, copy);
  return FileEditorRecoveryReceipt{ref, recovery};
}

// None means that the folder or latest.json is missing; other failures are errors.
StoreResult<std::optional<FileEditorRecoveryReceipt>> read(const VaultScope& scope,
                                                           std::string_view stable_id,
                                                           std::string_view editor_id) {
  const auto dir_rel = OSTREL_TRY(directory(stable_id, editor_id));
  const std::string rel = dir_rel + "/" + std::string(kLatest);
  auto parent = scope.descend_to_parent(rel, false);
  if (!parent) {
    if (parent.error().code() == Code::NotFound) return std::nullopt;
    return core::fail(std::move(parent).error());
  }
  auto file = open_leaf_read_flags(parent->dir, kLatest, rel, O_NONBLOCK);
  if (!file) {
    if (file.error().code() == Code::NotFound) return std::nullopt;
    return core::fail(std::move(file).error());
  }
  auto inspected = inspect_open(*file, rel);
  if (!inspected || !inspected->is_regular_file) return core::fail(invalid());
  std::vector<std::uint8_t> bytes;
  const bool ok = read_fd_bounded(file->get(), kRecoveryBudget, bytes);
  file->reset();
  if (!ok) return core::fail(invalid());
  // The read may take one byte beyond the budget, which is how an oversized file is told from one
  // of exactly 64 MiB.
  if (bytes.size() > kRecoveryBudget) return core::fail(too_large());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = core::parse_record_json(text);
  if (!value) return core::fail(invalid());
  FileEditorRecovery r;
  core::OrderedRecordReader reader(*value, {.expecting = "struct FileEditorRecovery"});
  reader.required("version", r.version)
      .required("editorId", r.editor_id)
      .required("baseHash", r.base_hash)
      .required("snapshot", r.snapshot);
  if (!reader.finish()) return core::fail(invalid());
  // Encoding again checks version, hash and snapshot, and the comparison refuses extra spaces or
  // reordered keys. The editor test catches a sheet record lying in the canvas folder.
  const auto canonical = OSTREL_TRY(encode(r));
  if (r.editor_id != editor_id || canonical != text) return core::fail(invalid());
  return std::optional<FileEditorRecoveryReceipt>(
      FileEditorRecoveryReceipt{content_hash(text), std::move(r)});
}

StoreStatus dismiss(const VaultScope& scope, std::string_view stable_id, std::string_view editor_id,
                    std::string_view recovery_ref) {
  const auto latest = OSTREL_TRY(read(scope, stable_id, editor_id));
  // Nothing retained counts as success, so a dismiss can be repeated.
  if (!latest) return {};
  if (latest->recovery_ref != recovery_ref) {
    return core::fail(StoreError::make(Code::IdentityConflict, kNewerRetained));
  }
  const auto dir_rel = OSTREL_TRY(directory(stable_id, editor_id));
  auto dir = OSTREL_TRY(scope.descend_to_dir(dir_rel));
  // latest.json goes first and durably; a crash after that leaves copies but no record that read
  // would return.
  OSTREL_TRY_VOID(unlink_leaf(dir, kLatest, dir_rel + "/" + std::string(kLatest)));
  OSTREL_TRY_VOID(sync_dir(dir, dir_rel));
  drop_copies(scope, dir_rel, std::nullopt);
  return {};
}

void set_preserve_step_hook(PreserveStepHook hook) {
  g_preserve_step_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace ostrel::kb::versions
