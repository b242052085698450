// Removal into the trash, its listing and preview, restore, purge and the
// clean-up of interrupted removals.
#include "contexts/knowledge-base/store/trash.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "contexts/knowledge-base/store/duplicate.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/store/structure_paths.hpp"
#include "contexts/knowledge-base/store/structure_properties.hpp"
#include "contexts/knowledge-base/store/structure_steps.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/json_sink.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;
using core::OrderedJson;

// The identities of a removed folder's documents, beside its record: under
// the record's temporary prefix, so a removal that stops before the record
// exists leaves only what reconcile clears, and a listing never shows it.
constexpr std::string_view kIdentitiesName = ".meta.json.ostrel-ttmp-identities";
// Past this size the side file is treated as unreadable: the folder can still be restored, but its
// documents come back without their recorded identities.
constexpr std::uint64_t kIdentitiesMaxBytes = 64ull * 1024 * 1024;

// Shared by entry ids and record temp names, so one removal draws two numbers. The first removal
// of a process makes an id ending in `-0` and a record temp ending in `-1`.
std::atomic<std::uint64_t> trash_name_seq{0};

StoreError move_failed(std::string_view rel) {
  return StoreError::with_path(Code::TrashFailed, "move to trash failed", rel);
}
StoreError no_such_entry() {
  return StoreError::make(Code::NotFound, "the trash entry is not there");
}
StoreError not_restorable() {
  return StoreError::make(Code::NotFound, "the trash entry cannot be put back");
}
// The path comes from the record, so an entry without a readable one gets the same refusal with no
// path in it.
StoreError not_empty(const std::optional<std::string>& rel) {
  constexpr std::string_view message =
      "permanently deleting a non-empty directory requires explicit confirmation";
  return rel ? StoreError::with_path(Code::NotEmpty, message, *rel)
             : StoreError::make(Code::NotEmpty, std::string(message));
}
// The one answer of a preview to a missing entry, an unreadable record or a payload that is no
// regular file; callers see a failed read here, not a not-found.
StoreError unavailable() {
  return StoreError::make(Code::ReadFailed, "deleted content is unavailable for preview");
}

// The entry's path from the vault root, used both to reach it and to name it in errors.
std::string entry_rel(std::string_view trash_id) {
  return std::string(kTrashDir) + "/" + std::string(trash_id);
}

// A view only: `bytes` must stay alive and unchanged while the text is in use.
std::string_view text_of_bytes(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every failure gives the same empty result, be it a missing file, a wrong type, a read error or
// too many bytes. Callers cannot tell them apart and treat the file as not there.
std::optional<std::vector<std::uint8_t>> read_small(const DirFd& dir, std::string_view name,
                                                    std::string_view rel, std::uint64_t budget) {
  // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer; the regular-file
  // check on the open descriptor then turns it away.
  auto file = open_leaf_read_flags(dir, name, rel, O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat st {};
  if (retried_fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  // The size is compared again because a result longer than the budget means the file is too
  // large. It is refused whole, never used cut short.
  if (!read_fd_bounded(file->get(), budget, bytes) || bytes.size() > budget) return std::nullopt;
  return bytes;
}

std::optional<TrashMeta> read_meta(const DirFd& entry, std::string_view erel) {
  auto bytes = read_small(entry, kTrashMetaName, erel, kTrashMetaMaxBytes);
  if (!bytes) return std::nullopt;
  auto meta = parse_trash_meta(text_of_bytes(*bytes));
  // A record with a stable id is a document's and has no side file; an unparsable record returns
  // here as well, as nothing.
  if (!meta || meta->stable_id) return meta;
  // A folder's identities, when it had tracked documents.
  if (auto side = read_small(entry, kIdentitiesName, erel, kIdentitiesMaxBytes)) {
    // A damaged side file does not spoil the record: the folder stays listable and restorable,
    // only with fewer identities or none.
    auto parsed = core::parse_json(text_of_bytes(*side));
    if (parsed && parsed->is_object()) {
      for (const auto& [sub, id] : parsed->items()) {
        // Entries are judged one by one, so a single bad id is dropped while its neighbours are
        // kept.
        if (id.is_string() && core::is_uuid_v4_text(id.get<std::string>()))
          meta->identities.emplace(sub, id.get<std::string>());
      }
    }
  }
  return meta;
}

// The folder that holds the payload inside its entry: the entry itself,
// borrowed (it outlives the holder), or the payload folder opened in it.
StoreResult<FolderRef> payload_holder(const DirFd& entry, std::string_view payload_name,
                                      std::string_view erel) {
  // The record already takes this name in the entry, so a payload called the same sits one folder
  // deeper. The choice hangs on the name alone, so removal, listing, preview and restore agree on
  // the place without storing it.
  if (payload_name == kTrashMetaName)
    return FolderRef::owning(OSTREL_TRY(open_dir_at(entry, kTrashPayloadDir, erel)));
  return FolderRef::borrowing(entry);
}

StoreStatus write_file_synced(const DirFd& dir, std::string_view temp, std::string_view bytes,
                              std::string_view erel) {
  // Exclusive creation means an existing file is never overwritten; a name already taken fails the
  // write before any byte goes out.
  auto file = OSTREL_TRY(create_leaf_exclusive(dir, temp, erel));
  // The data and what reading it back needs; the rename that follows is
  // made durable by the entry's own sync.
  const bool ok = write_all(file.get(), as_bytes(bytes)) &&
                  retry_eintr([&] { return sys().fdatasync(file.get()); }) == 0;
  // Taken before the close and the unlink below, either of which may set errno anew and hide a
  // full disk.
  const int error_number = errno;
  file.reset();
  if (!ok) {
    (void)unlink_leaf(dir, temp, erel);
    return core::fail(unless_disk_full(error_number, move_failed(erel)));
  }
  return {};
}

// The bytes are complete under a temporary name before the rename, so a reader finds either no
// record or a whole one. The closing directory sync also covers the identities file written just
// before. If that sync fails the record is already in place, and the caller has to drop the entry.
StoreStatus write_meta(const DirFd& entry, std::string_view bytes, std::string_view erel,
                       std::string_view pid) {
  const std::string temp = std::string(kTrashMetaTempPrefix) + std::string(pid) + "-" +
                           std::to_string(trash_name_seq.fetch_add(1));
  OSTREL_TRY_VOID(write_file_synced(entry, temp, bytes, erel));
  if (auto renamed = rename_leaf(entry, temp, kTrashMetaName, erel); !renamed) {
    (void)unlink_leaf(entry, temp, erel);
    return renamed;
  }
  return sync_dir(entry, erel);
}

// Undoes a half-made entry, and is called only while the payload is still at its old place. The
// payload folder goes first, so that the entry holds only files when it is removed itself.
// Failures are ignored, since the caller is already returning an error.
void drop_entry(const DirFd& trash, const DirFd& entry, std::string_view trash_id,
                std::string_view erel) {
  (void)remove_dir_empty(entry, kTrashPayloadDir, erel);
  (void)remove_shallow_dir(trash, trash_id, erel);
}

// What is to be removed. `parent`, `leaf` and `rel` are borrowed, so the caller's objects must
// outlive commit_removal. A document sets `stable_id`; a folder leaves it empty and fills
// `identities`, keyed by the path below the folder.
struct Removal {
  const DirFd& parent;
  std::string_view leaf;
  std::string_view rel;
  std::optional<std::string> stable_id;
  std::map<std::string, std::string, std::less<>> identities;
};

// Builds the entry in an order a crash can be read from: the empty entry, the identities file, the
// record, and last the payload. Up to the payload's rename each failure drops the entry and leaves
// the item where it was; after it nothing reports failure any more.
StoreResult<std::string> move_to_trash(Held& held, const Removal& item) {
  const std::string pid = std::to_string(::getpid());
  // Process id, seconds and sequence number, for example `4210-1700000000-0`. This is the form
  // is_trash_id accepts, so a change here must be made there too.
  const std::string trash_id = pid + "-" + std::to_string(core::unix_seconds_unsigned()) + "-" +
                               std::to_string(trash_name_seq.fetch_add(1));
  const std::string erel = entry_rel(trash_id);
  auto trash = OSTREL_TRY(held.scope().descend_to_parent(erel, true));
  if (!make_dir(trash.dir, trash_id, erel)) return core::fail(move_failed(item.rel));
  structure_step(StructureStep::TrashEntryMade);
  auto entry = open_dir_at(trash.dir, trash_id, erel);
  if (!entry) {
    (void)remove_shallow_dir(trash.dir, trash_id, erel);
    return core::fail(move_failed(item.rel));
  }
  // The folder's identities are left empty in this record because to_json does not write them;
  // they go into the side file from `item.identities`.
  TrashMeta meta{std::string(item.rel),
                 std::string(item.leaf),
                 core::unix_seconds_unsigned(),
                 item.stable_id,
                 {},
                 {}};
  auto bytes = core::dump_compact(meta.to_json());
  bool recorded = bytes.has_value();
  // Written before the record, so that a record on disk implies its identities are there as well.
  // The other way round, a crash between the two would leave a folder that looks complete but has
  // lost them.
  if (recorded && !item.identities.empty()) {
    core::Json side = core::Json::object();
    for (const auto& [sub, id] : item.identities) side[sub] = id;
    auto side_bytes = core::dump_compact(side);
    if (!side_bytes) {
      recorded = false;
    } else if (auto side_written = write_file_synced(*entry, kIdentitiesName, *side_bytes, erel);
               !side_written) {
      drop_entry(trash.dir, *entry, trash_id, erel);
      return core::fail(is_disk_full(side_written.error()) ? disk_full(item.rel)
                                                           : move_failed(item.rel));
    }
  }
  StoreStatus written = recorded ? write_meta(*entry, *bytes, erel, pid)
                                 : StoreStatus(core::fail(move_failed(item.rel)));
  if (!written) {
    drop_entry(trash.dir, *entry, trash_id, erel);
    // A full disk is said as such; it names the document, as a refusal does.
    return core::fail(is_disk_full(written.error()) ? disk_full(item.rel) : move_failed(item.rel));
  }
  // A stop from here on leaves a record without a payload. Listing shows such an entry as not
  // recoverable, and reconcile_trash keeps it because its record exists.
  structure_step(StructureStep::TrashMetaWritten);
  // Made only for a payload that shares the record's name, since payload_holder opens this folder
  // and would fail without it.
  if (item.leaf == kTrashMetaName && !make_dir(*entry, kTrashPayloadDir, erel)) {
    drop_entry(trash.dir, *entry, trash_id, erel);
    return core::fail(move_failed(item.rel));
  }
  auto holder = payload_holder(*entry, item.leaf, erel);
  // Never onto an existing name: the record stays whatever the payload is
  // called.
  if (!holder || !rename_exclusive(item.parent, item.leaf, *holder, item.leaf, item.rel)) {
    drop_entry(trash.dir, *entry, trash_id, erel);
    return core::fail(move_failed(item.rel));
  }
  // The rename has happened, so the item counts as removed. The syncs below ignore their results,
  // because an error now would tell the caller that the item is still in place.
  structure_step(StructureStep::TrashPayloadMoved);
  StoreNotices(held.state, nullptr)
      .visible({VisibleChange::Kind::Removed, item.rel, {}, item.stable_id.has_value(), {}});
  // The holder is the entry itself unless the payload needed a folder of its
  // own; the former parent drops the old name. Both before the registry lets
  // the identities go.
  (void)sync_dir(*holder, erel);
  // The payload folder was made after write_meta had synced the entry, so its name there needs a
  // sync of its own.
  if (item.leaf == kTrashMetaName) (void)sync_dir(*entry, erel);
  (void)sync_dir(item.parent, item.rel);
  return trash_id;
}

// The identities a record carries, by their full vault path.
std::vector<std::pair<std::string, std::string>> recorded_identities(const TrashMeta& meta) {
  // A document gives one pair, at its own path. A folder gives one per tracked document: `notes`
  // with the key `a/b.md` becomes `notes/a/b.md`, the reverse of the cut in trash_folder.
  std::vector<std::pair<std::string, std::string>> out;
  if (meta.stable_id) out.emplace_back(meta.orig_rel_path, *meta.stable_id);
  for (const auto& [sub, id] : meta.identities)
    out.emplace_back(meta.orig_rel_path + "/" + sub, id);
  return out;
}

// The shared second half of both removals: tell the suppressor, move, then let the registry
// follow. The registry comes last so that a failed move leaves the identities tracked at a path
// that still exists.
StoreResult<TrashReceipt> commit_removal(Held& held, Removal item) {
  auto& suppressor = held.state.suppressor;
  // Registered before the move and withdrawn only if the move fails, in which case nothing has
  // changed at the path.
  auto tokens = suppressor.register_structure({std::string(item.rel)}, StructureKind::Remove);
  auto trash_id = move_to_trash(held, item);
  if (!trash_id) {
    suppressor.cancel_structure(tokens);
    return core::fail(std::move(trash_id).error());
  }
  // The item is in the trash; its identities leave the registry with it.
  // The release is no part of the removal's durable state: one a crash or
  // a failing flush lost is finished by the next reconcile, so its record
  // is not waited for on the disk; the log's next sync covers it.
  if (!held.data.identity.release(item.rel).empty())
    (void)flush_registry_deferred(held, identity::FlushPolicy::Ordinary);
  TrashReceipt receipt;
  // Only a document has an object reference; a folder's receipt leaves it empty and to_json writes
  // null.
  if (item.stable_id) receipt.object_ref = VaultDocumentObjectRefV1{*item.stable_id, std::nullopt};
  receipt.rel_path = std::string(item.rel);
  receipt.trash_id = std::move(*trash_id);
  return receipt;
}

// An entry held open together with the trash above it. Its contents are reached through `entry`,
// while removing the entry itself goes by its name in `trash`.
struct OpenEntry {
  DirFd trash;
  DirFd entry;
  std::string erel;
};

// The trash and the entry, a not-found of either answered by `missing`.
template <class Missing>
StoreResult<OpenEntry> open_entry(const VaultScope& scope, std::string_view trash_id,
                                  Missing missing) {
  // Checked before the id becomes part of a path: only digits and dashes pass, so neither a slash
  // nor `..` reaches the directory calls.
  if (!is_trash_id(trash_id)) return core::fail(missing());
  auto trash = scope.descend_to_dir(kTrashDir);
  if (!trash) {
    // Only a not-found becomes the caller's own answer. Other errors pass through unchanged, so a
    // folder that cannot be read is not reported as a missing entry.
    if (trash.error().code() == Code::NotFound) return core::fail(missing());
    return core::fail(std::move(trash).error());
  }
  std::string erel = entry_rel(trash_id);
  auto entry = open_dir_at(*trash, trash_id, erel);
  if (!entry) {
    if (entry.error().code() == Code::NotFound) return core::fail(missing());
    return core::fail(std::move(entry).error());
  }
  return OpenEntry{std::move(*trash), std::move(*entry), std::move(erel)};
}

// One row of the listing. A readable record gives a row even if its payload is gone, with
// `recoverable` left false. Without one, the first item that is neither record nor temp file
// stands for the entry, and an entry with no such item gives no row.
std::optional<TrashEntry> project_entry(const DirFd& entry, std::string_view trash_id,
                                        std::string_view erel) {
  if (auto meta = read_meta(entry, erel)) {
    TrashEntry row{std::string(trash_id), meta->orig_rel_path, meta->deleted_at, false, false};
    if (auto holder = payload_holder(entry, meta->payload_name, erel)) {
      if (auto stat = stat_leaf(*holder, meta->payload_name, erel)) {
        row.recoverable = true;
        row.directory = stat->is_dir;
      }
    }
    return row;
  }
  auto items = read_dir_entries(entry, erel);
  if (!items) return std::nullopt;
  for (const auto& item : *items) {
    if (item.name == kTrashMetaName || item.name.starts_with(kTrashMetaTempPrefix)) continue;
    // The original folder is unknown without a record, so the path is the bare name. The time 0
    // places the row after those with a later one.
    return TrashEntry{std::string(trash_id), item.name, 0, false,
                      item.stat.is_dir && !item.stat.is_symlink};
  }
  return std::nullopt;
}

StoreResult<bool> has_items(const DirFd& parent, std::string_view name, std::string_view erel) {
  auto dir = OSTREL_TRY(open_dir_at(parent, name, erel));
  return !OSTREL_TRY(read_dir_entries(dir, erel)).empty();
}

// Decides whether a purge needs `force`: true once a real directory in the entry has something in
// it. Files and empty directories do not count, and symbolic links are not followed.
StoreResult<bool> holds_a_filled_directory(const DirFd& entry, const std::optional<TrashMeta>& meta,
                                           std::string_view erel) {
  if (meta && meta->payload_name == kTrashMetaName) {
    // The payload folder only wraps the payload; the payload decides.
    auto holder = payload_holder(entry, meta->payload_name, erel);
    if (holder) {
      auto stat = stat_leaf(*holder, meta->payload_name, erel);
      if (!stat || !stat->is_dir || stat->is_symlink) return false;
      // The general scan below would find the payload folder filled by the payload itself, and so
      // ask for confirmation even for a single file.
      return has_items(*holder, meta->payload_name, erel);
    }
  }
  for (const auto& item : OSTREL_TRY(read_dir_entries(entry, erel))) {
    if (!item.stat.is_dir || item.stat.is_symlink) continue;
    if (OSTREL_TRY(has_items(entry, item.name, erel))) return true;
  }
  return false;
}

// An entry whose record exists: identities still tracked at a path the
// payload left (a removal that stopped before the registry followed) are
// released; identities nobody carries whose path holds the payload again
// (a restore that stopped there) are reinstated. Gives whether any changed.
bool settle_identities(Held& held, const DirFd& entry, const TrashMeta& meta,
                       std::string_view erel) {
  auto& registry = held.data.identity;
  // Stays false when the holder cannot be opened either, which counts as the payload having left
  // the trash.
  bool payload_here = false;
  if (auto holder = payload_holder(entry, meta.payload_name, erel))
    payload_here = stat_leaf(*holder, meta.payload_name, erel).has_value();
  bool changed = false;
  for (const auto& [path, id] : recorded_identities(meta)) {
    if (payload_here) {
      // The id is compared because another document may have taken the path since the removal;
      // that one must keep its identity.
      if (registry.id_at(path) == id) changed |= !registry.release(path).empty();
      continue;
    }
    // An identity still tracked, at whatever path, is left alone. One that is not is reinstated
    // only if something exists at its recorded path, so a payload missing from both places changes
    // nothing.
    if (registry.require_rel(id)) continue;
    auto parent = held.scope().descend_to_parent(path, false);
    if (!parent || !stat_leaf(parent->dir, parent->leaf, path)) continue;
    changed |= static_cast<bool>(registry.reinstate(path, id));
  }
  return changed;
}

}  // namespace

OrderedJson TrashMeta::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["origRelPath"] = orig_rel_path;
  out["payloadName"] = payload_name;
  out["deletedAt"] = deleted_at;
  // Optional values are left out when empty, not written as null; parse_trash_meta accepts both
  // forms.
  if (stable_id) out["stableId"] = *stable_id;
  if (origin) out["origin"] = *origin;
  return out;
}

// Takes a record whole or not at all. Its path later becomes the target of a restore, so it passes
// the same path checks as a folder to be removed, and a document id has to be a version 4 UUID.
std::optional<TrashMeta> parse_trash_meta(std::string_view bytes) {
  auto parsed = core::parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  const auto text = [&](const char* key) { return v.contains(key) && v[key].is_string(); };
  const auto absent = [&](const char* key) { return !v.contains(key) || v[key].is_null(); };
  // The time must be a non-negative integer: `-1`, `1.5` and `"5"` all refuse the record.
  if (!text("origRelPath") || !text("payloadName") || !v.contains("deletedAt") ||
      !v["deletedAt"].is_number_unsigned()) {
    return std::nullopt;
  }
  if (!absent("stableId") && !text("stableId")) return std::nullopt;
  if (!absent("origin") && !text("origin")) return std::nullopt;
  TrashMeta meta;
  meta.orig_rel_path = v["origRelPath"].get<std::string>();
  meta.payload_name = v["payloadName"].get<std::string>();
  meta.deleted_at = v["deletedAt"].get<std::uint64_t>();
  if (text("stableId")) meta.stable_id = v["stableId"].get<std::string>();
  if (text("origin")) meta.origin = v["origin"].get<std::string>();
  if (meta.stable_id && !core::is_uuid_v4_text(*meta.stable_id)) return std::nullopt;
  if (!refuse_private(meta.orig_rel_path) || !assert_admissible_rel(meta.orig_rel_path))
    return std::nullopt;
  // The payload is looked up by this name inside the entry. Being the last part of the path, it
  // holds no slash: `notes/a.md` goes only with `a.md`.
  if (leaf_of(meta.orig_rel_path) != meta.payload_name) return std::nullopt;
  return meta;
}

OrderedJson TrashEntry::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["trashId"] = trash_id;
  out["relPath"] = rel_path;
  out["deletedAt"] = deleted_at;
  out["recoverable"] = recoverable;
  out["directory"] = directory;
  return out;
}

OrderedJson to_json(const std::vector<TrashEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : entries) out.push_back(entry.to_json());
  return out;
}

std::string TrashPreviewContent::to_json_text() const {
  // A text that is not UTF-8 is written as an empty one.
  const auto text = [](const std::string& t) {
    return core::is_valid_utf8(t) ? std::string_view(t) : std::string_view();
  };
  std::string out;
  // A byte written as a decimal number with its comma takes up to four characters, as in `255,`. A
  // payload of 1000 bytes thus reserves 4128, with 128 left over for the keys and the other
  // values.
  out.reserve(bytes.size() * 4 + 128);
  core::JsonTextSink sink(out);
  sink.raw("{");
  core::json_key(sink, "trashId", true);
  sink.string(text(trash_id));
  core::json_key(sink, "relPath");
  sink.string(text(rel_path));
  core::json_key(sink, "deletedAt");
  sink.uint(deleted_at);
  core::json_key(sink, "bytes");
  sink.byte_array(bytes);
  sink.raw("}");
  return out;
}

OrderedJson TrashReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = "trashed";
  out["objectRef"] = object_ref ? object_ref->to_json() : OrderedJson(nullptr);
  out["relPath"] = rel_path;
  out["trashId"] = trash_id;
  return out;
}

OrderedJson PurgeReceipt::to_json() const {
  return OrderedJson{{"outcome", "purged"}, {"trashId", trash_id}};
}

OrderedJson RestoreReceipt::to_json() const {
  return OrderedJson{{"outcome", "restored"}, {"relPath", rel_path}};
}

OrderedJson ReconcileReceipt::to_json() const {
  return OrderedJson{{"outcome", "reconciled"},
                     {"removedTemps", removed_temps},
                     {"removedEntries", removed_entries}};
}

// Accepts exactly three runs of digits joined by single dashes. `12-34-5` passes; `12-34` has too
// few parts, `12--5` fails at the second dash with no digit before it, and `12-34-` ends without a
// digit.
bool is_trash_id(std::string_view trash_id) {
  int parts = 1;
  bool digit_before = false;
  for (const char c : trash_id) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '-' && digit_before) {
      ++parts;
      digit_before = false;
    } else {
      return false;
    }
  }
  return parts == 3 && digit_before;
}

StoreResult<TrashReceipt> trash_document(Held& held, std::string_view stable_id) {
  OSTREL_TRY_VOID(structure_preflight(held));
  // Kept in a string of this function because the Removal only views it, and it is still read
  // after the registry has released the path.
  const std::string rel(OSTREL_TRY(held.data.identity.require_rel(stable_id)));
  OSTREL_TRY_VOID(refuse_private(rel));
  // The check and the later rename both go through this one open parent, so they act on the same
  // folder even if its path is changed meanwhile.
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel, false));
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, rel));
  return commit_removal(held, Removal{parent.dir, parent.leaf, rel, std::string(stable_id), {}});
}

StoreResult<TrashReceipt> trash_folder(Held& held, std::string_view rel_path) {
  OSTREL_TRY_VOID(structure_preflight(held));
  OSTREL_TRY_VOID(refuse_private(rel_path));
  OSTREL_TRY(assert_admissible_rel(rel_path));
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel_path, false));
  // Opened only to prove that the path is a directory; the handle is dropped at once.
  OSTREL_TRY(open_dir_at(parent.dir, parent.leaf, rel_path));
  Removal item{parent.dir, parent.leaf, rel_path, std::nullopt, {}};
  // Collected before commit_removal releases them, as the registry cannot name them afterwards.
  // For `notes` the path `notes/a/b.md` is cut after six characters to `a/b.md`, and the assertion
  // guards that cut.
  for (const auto& path : held.data.identity.tracked_descendants(rel_path)) {
    OSTREL_ASSERT(path.size() > rel_path.size() && path.starts_with(rel_path) &&
                  path[rel_path.size()] == '/');
    if (auto id = held.data.identity.id_at(path))
      item.identities.emplace(path.substr(rel_path.size() + 1), std::move(*id));
  }
  return commit_removal(held, std::move(item));
}

StoreResult<std::vector<TrashEntry>> list_trash_entries(const VaultScope& scope) {
  auto trash = scope.descend_to_dir(kTrashDir);
  if (!trash) {
    // A vault without a trash folder has an empty trash, which is no error.
    if (trash.error().code() == Code::NotFound) return std::vector<TrashEntry>{};
    return core::fail(std::move(trash).error());
  }
  std::vector<TrashEntry> rows;
  for (const auto& item : OSTREL_TRY(read_dir_entries(*trash, kTrashDir))) {
    if (!item.stat.is_dir || item.stat.is_symlink) continue;
    const std::string erel = entry_rel(item.name);
    auto entry = open_dir_at(*trash, item.name, erel);
    // An entry that cannot be opened is passed over, so that it does not hide the others.
    if (!entry) continue;
    if (auto row = project_entry(*entry, item.name, erel)) rows.push_back(std::move(*row));
  }
  // Newest first, with equal seconds ordered by id so that the result does not depend on the order
  // of the directory listing.
  std::stable_sort(rows.begin(), rows.end(), [](const TrashEntry& a, const TrashEntry& b) {
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    return a.trash_id > b.trash_id;
  });
  return rows;
}

StoreResult<TrashPreviewContent> read_trash_entry(const VaultScope& scope,
                                                  std::string_view trash_id) {
  OSTREL_TRY(assert_admissible_rel(trash_id));
  auto at = OSTREL_TRY(open_entry(scope, trash_id, unavailable));
  auto meta = read_meta(at.entry, at.erel);
  if (!meta) return core::fail(unavailable());
  auto holder = payload_holder(at.entry, meta->payload_name, at.erel);
  if (!holder) return core::fail(unavailable());
  // Errors name the document's original path, not its place in the trash, and unlike the checks
  // above they are passed on as they are.
  auto file = OSTREL_TRY(
      open_leaf_read_flags(*holder, meta->payload_name, meta->orig_rel_path, O_NONBLOCK));
  // The open file is inspected, not its name, so what was checked is also what gets read.
  auto inspected = OSTREL_TRY(inspect_open(file, meta->orig_rel_path));
  if (!inspected.is_regular_file) return core::fail(unavailable());
  TrashPreviewContent preview{std::string(trash_id), meta->orig_rel_path, meta->deleted_at, {}};
  if (!read_fd_bounded(file.get(), kTrashPreviewMaxBytes, preview.bytes))
    return core::fail(unavailable());
  // A payload of exactly the limit is still shown. A longer one is refused with its own message,
  // never shown cut off.
  if (preview.bytes.size() > kTrashPreviewMaxBytes) {
    return core::fail(
        StoreError::make(Code::ReadFailed, "deleted content exceeds the preview limit"));
  }
  return preview;
}

namespace {

// What a restore hands its listeners of what came back, within one budget
// for all its bytes; a file over the text budget, past the budget or
// unreadable is named without its bytes.
struct RestoredSink {
  std::vector<CopiedFile>& files;
  std::uint64_t budget = kCopiedBytesKept;
  void add(const DirFd& dir, std::string_view name, std::string rel, const LeafStat& stat) {
    // An unknown size is taken as one over the limit, so such a file is named without being read.
    const std::uint64_t size = stat.byte_size.value_or(kTextBudget + 1);
    if (size <= kTextBudget && size <= budget) {
      // The size is checked again on the bytes read, because the file may have grown since its
      // status was taken; subtracting more than is left would wrap the unsigned budget round to a
      // huge one.
      if (auto bytes = read_leaf_bytes_bounded(dir, name, rel, kTextBudget);
          bytes && bytes->size() <= budget) {
        budget -= bytes->size();
        files.push_back(CopiedFile{std::move(rel), std::move(*bytes), true});
        return;
      }
    }
    files.push_back(CopiedFile{std::move(rel), {}, false});
  }
  // Walks the folder depth first with the one budget shared across all levels. Links are skipped,
  // and a directory that cannot be read ends only its own branch, leaving its files unnamed.
  void add_tree(const DirFd& dir, std::string_view rel) {
    auto entries = read_dir_entries(dir, rel);
    if (!entries) return;
    for (const auto& entry : *entries) {
      std::string below = join_rel(rel, entry.name);
      if (entry.stat.is_symlink) continue;
      if (entry.stat.is_dir) {
        if (auto sub = open_dir_at(dir, entry.name, below)) add_tree(*sub, below);
      } else if (entry.stat.is_file) {
        add(dir, entry.name, std::move(below), entry.stat);
      }
    }
  }
};

}  // namespace

// The reverse of a removal: the payload goes back first, then its identities, then the record and
// the entry are cleared. `restored` may be null; otherwise it must be empty on entry and receives
// the files that came back.
StoreResult<RestoreReceipt> restore_trash_entry(Held& held, std::string_view trash_id,
                                                std::vector<CopiedFile>* restored) {
  OSTREL_TRY_VOID(structure_preflight(held));
  auto at = OSTREL_TRY(open_entry(held.scope(), trash_id, not_restorable));
  auto meta = read_meta(at.entry, at.erel);
  if (!meta) return core::fail(not_restorable());
  auto made = payload_holder(at.entry, meta->payload_name, at.erel);
  if (!made) return core::fail(not_restorable());
  // In an optional so that it can be let go before the entry: it may only borrow `at.entry`, which
  // is closed and removed further down.
  std::optional<FolderRef> holder(std::move(*made));
  // The payload's status, still its own once it is back: the rename keeps
  // the inode.
  auto payload = stat_leaf(*holder, meta->payload_name, at.erel);
  if (!payload) return core::fail(not_restorable());
  const std::string& rel = meta->orig_rel_path;
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel, false));
  auto& suppressor = held.state.suppressor;
  auto tokens = suppressor.register_structure({rel}, StructureKind::Restore);
  // Never onto an existing name: if something new stands at the original path the restore fails
  // here, with the payload still in the trash and the suppressor's registration withdrawn.
  if (auto moved = rename_exclusive(*holder, meta->payload_name, parent.dir, parent.leaf, rel);
      !moved) {
    suppressor.cancel_structure(tokens);
    return core::fail(std::move(moved).error());
  }
  structure_step(StructureStep::RestoreMoved);
  // A document's text is read as soon as it is back, so that a listener
  // can take it up while the syncs run.
  if (restored && payload->is_file && !payload->is_symlink) {
    RestoredSink{*restored}.add(parent.dir, parent.leaf, rel, *payload);
    // `add` pushes one row whether or not it could read the bytes, so `front` exists, and in a
    // vector that came in empty it is this document.
    const auto& back = restored->front();
    if (meta->stable_id && back.kept && core::is_valid_utf8(as_text(back.bytes))) {
      StoreNotices(held.state, nullptr)
          .visible({VisibleChange::Kind::Restored,
                    rel,
                    {},
                    true,
                    WrittenDocument{*meta->stable_id, rel, as_text(back.bytes)}});
    }
  }
  // The folder that received the payload, before the identities are
  // reinstated.
  (void)sync_dir(parent.dir, rel);
  // Each identity is tried even after one has failed, and a single success is enough to need the
  // flush.
  bool reinstated = false;
  for (const auto& [path, id] : recorded_identities(*meta))
    reinstated |= static_cast<bool>(held.data.identity.reinstate(path, id));
  // Flushed before the record is unlinked below. The record is what reconcile_trash reinstates
  // identities from after an interrupted restore, so it has to outlast this step.
  if (reinstated) (void)flush_registry(held);
  structure_step(StructureStep::RestoreRecorded);
  (void)unlink_leaf(at.entry, kTrashMetaName, at.erel);
  // Only a folder's record has identities beside it, and only a payload
  // named like the record a folder of its own.
  if (!meta->stable_id) (void)unlink_leaf(at.entry, kIdentitiesName, at.erel);
  // Each folder closed before it goes, so its removal frees it at once.
  holder.reset();
  if (meta->payload_name == kTrashMetaName)
    (void)remove_dir_empty(at.entry, kTrashPayloadDir, at.erel);
  at.entry.reset();
  (void)remove_dir_empty(at.trash, trash_id, at.erel);
  // A folder's files are read only now, from their place in the vault, when the entry is already
  // cleared. If the folder cannot be opened the restore still succeeds, with no files to tell of.
  if (restored && payload->is_dir) {
    if (auto folder = open_dir_at(parent.dir, parent.leaf, rel))
      RestoredSink{*restored}.add_tree(*folder, rel);
  }
  return RestoreReceipt{rel};
}

// Deletes the entry for good. The registry is not touched here, since the identities were released
// when the item went into the trash.
StoreResult<PurgeReceipt> purge_trash_entry(Held& held, std::string_view trash_id, bool force) {
  OSTREL_TRY_VOID(structure_preflight(held));
  auto at = OSTREL_TRY(open_entry(held.scope(), trash_id, no_such_entry));
  // A failure to look inside stops the purge instead of counting as empty. With `force` neither
  // the record nor the contents are looked at first.
  if (!force) {
    const auto meta = read_meta(at.entry, at.erel);
    if (OSTREL_TRY(holds_a_filled_directory(at.entry, meta, at.erel))) {
      return core::fail(
          not_empty(meta ? std::optional<std::string>(meta->orig_rel_path) : std::nullopt));
    }
  }
  structure_step(StructureStep::PurgeStarted);
  // The open entry is handed over, so `at.entry` must not be used after this.
  OSTREL_TRY_VOID(remove_tree(std::move(at.entry), at.trash, trash_id, at.erel));
  (void)sync_dir(at.trash, kTrashDir);
  return PurgeReceipt{std::string(trash_id)};
}

// Finishes what interrupted operations left in the trash. An entry with a record has its
// identities settled and is kept; one without loses its temp files and then, if empty, itself.
// Calling it again on a settled trash changes nothing.
StoreResult<ReconcileReceipt> reconcile_trash(Held& held) {
  ReconcileReceipt receipt;
  auto trash = held.scope().descend_to_dir(kTrashDir);
  if (!trash) {
    if (trash.error().code() == Code::NotFound) return receipt;
    return core::fail(std::move(trash).error());
  }
  bool identities_changed = false;
  for (const auto& item : OSTREL_TRY(read_dir_entries(*trash, kTrashDir))) {
    // Loose files and links directly in the trash are left as they are.
    if (!item.stat.is_dir || item.stat.is_symlink) continue;
    const std::string erel = entry_rel(item.name);
    auto entry = open_dir_at(*trash, item.name, erel);
    if (!entry) continue;
    const auto items = OSTREL_TRY(read_dir_entries(*entry, erel));
    const bool recorded = std::any_of(
        items.begin(), items.end(), [](const DirEntryInfo& i) { return i.name == kTrashMetaName; });
    if (recorded) {
      if (auto meta = read_meta(*entry, erel))
        identities_changed |= settle_identities(held, *entry, *meta, erel);
      // Also taken when the record is there but cannot be read: the entry may hold a payload, so
      // the mere presence of the name protects it.
      continue;
    }
    for (const auto& leftover : items) {
      // The folder identities file has this prefix too, so it goes as well if the removal stopped
      // before its record was written.
      if (leftover.stat.is_dir || !leftover.name.starts_with(kTrashMetaTempPrefix)) continue;
      OSTREL_TRY_VOID(unlink_leaf(*entry, leftover.name, erel));
      ++receipt.removed_temps;
    }
    // Listed anew, as the first list still holds the temp files just removed. Whatever else is in
    // the entry keeps it there, and it then shows up in the listing as not recoverable.
    if (OSTREL_TRY(read_dir_entries(*entry, erel)).empty()) {
      // Closed before its removal, as in a restore.
      entry->reset();
      OSTREL_TRY_VOID(remove_dir_empty(*trash, item.name, erel));
      ++receipt.removed_entries;
    }
  }
  // One flush covers the changes of all entries, and none is made when nothing changed.
  if (identities_changed) (void)flush_registry(held);
  return receipt;
}

}  // namespace ostrel::kb
