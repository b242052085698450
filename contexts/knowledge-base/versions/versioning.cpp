/*
 * Turns a document's saved versions into files and back: saving builds a name from time, sequence,
 * source and hash, and listing parses such names again, so both sides must agree on the format.
 * Saving lists first, compares with the newest entry, publishes through a temporary file, syncs
 * the folder and then prunes. Reading and pinning consult the listing as well. The state held in
 * memory is the sequence counter and the test hook, both atomic; no listing is cached.
 */
#include "contexts/knowledge-base/versions/versioning.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/interim_baseline.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::kb::versions {

// Starts at 0 in each process, so it orders names only within one millisecond of one run; the time
// in front of it does the rest.
std::atomic<std::uint64_t> SEQUENCE{0};

namespace {

using Code = StoreErrorCode;

std::atomic<DurableStepHook> g_step_hook{nullptr};

void reached(DurableStep step) {
  if (auto hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

// Indexed by VersionSource, so the order must match the enumeration's, and no text may contain a
// dash because parse splits names on dashes.
constexpr std::string_view kSources[] = {"baseline", "auto", "manual", "external", "restore"};

bool is_hex(char c, bool upper_ok) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_ok && c >= 'A' && c <= 'F');
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Wants dashes at 8, 13, 18 and 23, hex elsewhere, the version digit 4 at 14 and the variant digit
// at 19.
bool canonical_v4(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!is_hex(id[i], true)) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89abAB").find(id[19]) != std::string_view::npos;
}

// Keeps empty pieces, so "1--2" gives three and parse can rely on the count. The pieces are views
// into stem and must not outlive it.
std::vector<std::string_view> split_dashes(std::string_view stem) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dash = stem.find('-', start);
    pieces.push_back(stem.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) return pieces;
    start = dash + 1;
  }
}

bool ends_with_at_least(std::string_view name, std::string_view suffix, std::size_t min) {
  return name.size() >= min && name.ends_with(suffix);
}

std::string os_error_text(int error_number) { return std::strerror(error_number); }

// One name that ends in .snapshot but does not parse fails the whole listing instead of being
// skipped. interim_seen is set but not cleared here, so the caller must start it at false.
StoreResult<std::vector<DocumentVersion>> list_in(const DirFd& dir, std::string_view dir_rel,
                                                  std::string_view stable_id, bool& interim_seen) {
  auto entries = read_dir_entries_limited(dir, dir_rel, kDirEntryLimit);
  if (!entries) {
    // Both code and message text must match to pick out this case, so the string has to stay in
    // step with read_dir_entries_limited; other errors pass through unchanged.
    if (entries.error().code() == Code::ReadFailed &&
        entries.error().message() == "the directory has too many entries") {
      return core::fail(invalid(kOverMetadataBudget));
    }
    return core::fail(std::move(entries).error());
  }
  // Markers are collected first because a snapshot may come before its marker in the entries.
  std::set<std::string, std::less<>> pins;
  for (const auto& entry : *entries) {
    if (entry.stat.is_file && ends_with_at_least(entry.name, kPinSuffix, 7))
      pins.insert(entry.name);
  }
  std::vector<DocumentVersion> out;
  for (const auto& entry : *entries) {
    if (!entry.stat.is_file) continue;
    if (is_interim_name(entry.name)) interim_seen = true;
    if (!ends_with_at_least(entry.name, kSnapshotSuffix, 9)) continue;
    const bool pinned = pins.contains(entry.name + std::string(kPinSuffix));
    out.push_back(
        OSTREL_TRY(parse(stable_id, entry.name, entry.stat.byte_size.value_or(0), pinned)));
  }
  // Compares names as text, which follows time while the time fields have equal width; within one
  // millisecond the padded sequence decides.
  std::sort(out.begin(), out.end(), [](const DocumentVersion& a, const DocumentVersion& b) {
    return a.version_id > b.version_id;
  });
  return out;
}

// True when it unlinked a snapshot (the folder then needs another sync).
StoreResult<bool> prune(const VaultScope& scope, std::string_view stable_id, const DirFd& dir,
                        std::string_view dir_rel) {
  // Lists again so that the version just published counts among the newest ones.
  const auto versions = OSTREL_TRY(list(scope, stable_id));
  const std::uint64_t now = now_ms();
  // Avoids wrapping below zero: with a clock at or under 2,592,000,000 ms the cutoff is 0, and no
  // version is older than that.
  const std::uint64_t cutoff = now > kPruneAgeMs ? now - kPruneAgeMs : 0;
  bool pruned = false;
  // The list is newest first, so with 12 versions only indexes 10 and 11 are candidates. Pinned
  // versions still take up places among the first ten.
  for (std::size_t i = kNeverPruned; i < versions.size(); ++i) {
    const auto& v = versions[i];
    if (v.pinned || v.created_ms >= cutoff) continue;
    OSTREL_TRY_VOID(unlink_leaf(dir, v.version_id, std::string(dir_rel) + "/" + v.version_id));
    pruned = true;
  }
  // Reached even when nothing was unlinked.
  reached(DurableStep::Pruned);
  return pruned;
}

}  // namespace

std::string_view source_text(VersionSource source) {
  return kSources[static_cast<std::size_t>(source)];
}

std::optional<VersionSource> source_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kSources); ++i) {
    if (kSources[i] == text) return static_cast<VersionSource>(i);
  }
  return std::nullopt;
}

core::OrderedJson DocumentVersion::to_json() const {
  core::OrderedJson out;
  out["versionId"] = version_id;
  out["stableId"] = stable_id;
  out["createdMs"] = created_ms;
  out["hash"] = hash;
  out["byteSize"] = byte_size;
  // Null for a name without a source, so the key is present either way.
  out["source"] = source ? core::OrderedJson(std::string(source_text(*source))) : nullptr;
  out["pinned"] = pinned;
  return out;
}

core::OrderedJson DocumentVersionList::to_json() const {
  core::OrderedJson out;
  out["versions"] = core::OrderedJson::array();
  for (const auto& v : versions) out["versions"].push_back(v.to_json());
  out["warning"] = warning ? core::OrderedJson(*warning) : nullptr;
  return out;
}

std::string DocumentVersionBytes::to_json_text() const {
  std::string out;
  core::JsonTextSink sink(out);
  sink.raw("{");
  core::json_key(sink, "version", true);
  sink.raw(core::dump_compact(version.to_json()).value_or("null"));
  core::json_key(sink, "bytes");
  sink.byte_array(bytes);
  sink.raw("}");
  return out;
}

core::OrderedJson DocumentVersionContent::to_json() const {
  core::OrderedJson out;
  out["version"] = version.to_json();
  out["text"] = text;
  return out;
}

StoreError invalid(std::string_view message) {
  return StoreError::make(Code::ConfigCorrupt, message);
}

// The check also keeps the path under the versions root, since an accepted id holds nothing but
// hex digits and dashes.
StoreResult<std::string> dir(std::string_view stable_id) {
  if (!canonical_v4(stable_id)) return core::fail(invalid(kInvalidIdentity));
  return std::string(kVersionsRoot) + "/" + std::string(stable_id);
}

// Works from the name alone; byte_size and pinned are copied from the caller unchecked. For
// example, 1700000000000-0000000000000007-auto-{hex}.snapshot gives created_ms 1700000000000,
// source Auto and the hash "sha256:" plus the hex. With three pieces the source stays empty.
StoreResult<DocumentVersion> parse(std::string_view stable_id, std::string_view name,
                                   std::uint64_t byte_size, bool pinned) {
  if (!ends_with_at_least(name, kSnapshotSuffix, 9)) return core::fail(invalid(kInvalidHandle));
  const auto pieces = split_dashes(name.substr(0, name.size() - kSnapshotSuffix.size()));
  if (pieces.size() != 3 && pieces.size() != 4) return core::fail(invalid(kInvalidHandle));
  std::optional<VersionSource> source;
  if (pieces.size() == 4) {
    source = source_from_text(pieces[2]);
    if (!source) return core::fail(invalid(kInvalidSource));
  }
  const auto created = pieces[0];
  const auto seq = pieces[1];
  // Taken from the end because the hash is piece 2 or 3, depending on whether a source is present.
  const auto hex = pieces.back();
  if (created.size() < 10 || !all_digits(created) || seq.size() != 16 || !all_digits(seq) ||
      hex.size() != 64 ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return is_hex(c, false); })) {
    return core::fail(invalid(kInvalidHandle));
  }
  std::uint64_t created_ms = 0;
  for (char c : created) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: 18446744073709551615 still fits, while
    // the same digits ending in 6 are refused.
    if (created_ms > (UINT64_MAX - digit) / 10) return core::fail(invalid(kInvalidDate));
    created_ms = created_ms * 10 + digit;
  }
  return DocumentVersion{std::string(name),
                         std::string(stable_id),
                         created_ms,
                         "sha256:" + std::string(hex),
                         byte_size,
                         source,
                         pinned};
}

std::uint64_t now_ms() { return core::unix_millis_unsigned(); }

// Time 999 and sequence 42 become 0000000999 and 0000000000000042; parse demands exactly 16
// sequence digits.
std::string snapshot_name(std::uint64_t created_ms, std::uint64_t seq, VersionSource source,
                          std::string_view hex) {
  std::string created = std::to_string(created_ms);
  if (created.size() < 10) created.insert(0, 10 - created.size(), '0');
  std::string sequence = std::to_string(seq);
  if (sequence.size() < 16) sequence.insert(0, 16 - sequence.size(), '0');
  return created + "-" + sequence + "-" + std::string(source_text(source)) + "-" +
         std::string(hex) + std::string(kSnapshotSuffix);
}

StoreResult<std::vector<DocumentVersion>> list(const VaultScope& scope,
                                               std::string_view stable_id) {
  const auto dir_rel = OSTREL_TRY(dir(stable_id));
  // Must come before the folder is opened, so that the listing sees what the adoption left.
  OSTREL_TRY_VOID(adopt_legacy_folder(scope, stable_id, dir_rel));
  auto opened = scope.descend_to_dir(dir_rel);
  if (!opened) {
    if (opened.error().code() == Code::NotFound) return std::vector<DocumentVersion>{};
    return core::fail(std::move(opened).error());
  }
  bool interim_seen = false;
  auto listed = OSTREL_TRY(list_in(*opened, dir_rel, stable_id, interim_seen));
  if (!interim_seen) return listed;
  OSTREL_TRY_VOID(adopt_in_place(*opened, dir_rel));
  return list_in(*opened, dir_rel, stable_id, interim_seen);
}

StoreResult<DocumentVersionBytes> read_bytes(const VaultScope& scope, std::string_view stable_id,
                                             std::string_view version_id) {
  // Only vets the handle: a name that passes holds no slash, so it cannot lead out of the
  // document's folder. The size and pin state given here are placeholders.
  OSTREL_TRY(parse(stable_id, version_id, 0, false));
  const auto dir_rel = OSTREL_TRY(dir(stable_id));
  const std::string rel = dir_rel + "/" + std::string(version_id);
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel, false));
  auto bytes = OSTREL_TRY(read_leaf_bytes_bounded(parent.dir, parent.leaf, rel, kSnapshotBudget));
  // Listing after the read confirms that the version is still there and supplies its real size and
  // pin state.
  const auto versions = OSTREL_TRY(list(scope, stable_id));
  const auto found = std::find_if(versions.begin(), versions.end(), [&](const DocumentVersion& v) {
    return v.version_id == version_id;
  });
  if (found == versions.end()) return core::fail(StoreError::make(Code::NotFound, kGone));
  if (content_hash(std::span<const std::uint8_t>(bytes)) != found->hash) {
    return core::fail(invalid(kHashMismatch));
  }
  return DocumentVersionBytes{*found, std::move(bytes)};
}

StoreResult<std::optional<DocumentVersion>> record(const VaultScope& scope,
                                                   std::string_view stable_id,
                                                   std::span<const std::uint8_t> bytes,
                                                   VersionSource source) {
  if (bytes.size() > kSnapshotBudget) return core::fail(invalid(kOverSnapshotBudget));
  const auto versions = OSTREL_TRY(list(scope, stable_id));
  const std::string hash = content_hash(bytes);
  // Only the newest version is compared, so contents A, B, A give three versions while A, A gives
  // one.
  if (!versions.empty() && versions.front().hash == hash) {
    // The newest snapshot must still hold these bytes: a damaged one is
    // reported, never taken as the copy.
    OSTREL_TRY(read_bytes(scope, stable_id, versions.front().version_id));
    return std::optional<DocumentVersion>();
  }
  // Checked before anything is written, and pinned versions count too. Pruning does not run on
  // this path.
  if (versions.size() >= kRecordRefusedAt) return core::fail(invalid(kOverVersionCount));
  const auto dir_rel = OSTREL_TRY(dir(stable_id));
  const std::string hex = hash.substr(std::string_view("sha256:").size());
  const std::string name = snapshot_name(now_ms(), SEQUENCE.fetch_add(1), source, hex);
  auto parent = OSTREL_TRY(scope.descend_to_parent(dir_rel + "/" + name, true));
  OSTREL_TRY_VOID(publish_exclusive(parent.dir, dir_rel, name, bytes));
  // The new name is lasting only once the folder is synced, and pruning waits for that so no old
  // version goes before the new one is secured.
  OSTREL_TRY_VOID(sync_dir(parent.dir, dir_rel));
  // Nothing unlinked: the folder is as durable as the sync above left it.
  if (OSTREL_TRY(prune(scope, stable_id, parent.dir, dir_rel))) {
    OSTREL_TRY_VOID(sync_dir(parent.dir, dir_rel));
  }
  return std::optional<DocumentVersion>(OSTREL_TRY(parse(stable_id, name, bytes.size(), false)));
}

StoreStatus pin(const VaultScope& scope, std::string_view stable_id, std::string_view version_id,
                bool pinned) {
  // Reads and hashes the whole snapshot, so a missing or damaged version can be neither pinned nor
  // unpinned.
  OSTREL_TRY(read_bytes(scope, stable_id, version_id));
  const auto dir_rel = OSTREL_TRY(dir(stable_id));
  const std::string marker = std::string(version_id) + std::string(kPinSuffix);
  const std::string marker_rel = dir_rel + "/" + marker;
  auto parent = OSTREL_TRY(scope.descend_to_parent(marker_rel, false));
  if (pinned) {
    auto created = create_leaf_exclusive(parent.dir, marker, marker_rel);
    if (created) {
      reached(DurableStep::PinCreated);
      if (!full_sync(created->get())) {
        const int error_number = errno;
        return core::fail(unless_disk_full(error_number, invalid(kPinNotPersisted)));
      }
    } else if (created.error().code() == Code::TargetExists) {
      // The marker name is taken. That is success when the listing shows the version as pinned,
      // which needs a regular file; a folder of that name is refused.
      const auto versions = OSTREL_TRY(list(scope, stable_id));
      const bool listed_pinned = std::any_of(
          versions.begin(), versions.end(),
          [&](const DocumentVersion& v) { return v.version_id == version_id && v.pinned; });
      if (!listed_pinned) return core::fail(invalid(kPinNotRegular));
    } else {
      return core::fail(std::move(created).error());
    }
  } else if (auto removed = unlink_leaf(parent.dir, marker, marker_rel);
             !removed && removed.error().code() != Code::NotFound) {
    // A missing marker does not end here, so unpinning twice succeeds.
    return core::fail(std::move(removed).error());
  }
  // Runs for both directions, since creating and removing a marker each change the folder.
  if (!full_sync(parent.dir.get())) {
    const int error_number = errno;
    return core::fail(unless_disk_full(
        error_number,
        StoreError::with_path(Code::WriteFailed, "cannot sync the parent directory", marker_rel)));
  }
  return {};
}

// Leaves the folder unsynced: the caller must sync it before treating the name as lasting, as
// record does.
StoreStatus publish_exclusive(const DirFd& dir, std::string_view dir_rel, std::string_view name,
                              std::span<const std::uint8_t> bytes) {
  // Process id and sequence keep writers apart, and the ending after .snapshot keeps a leftover
  // from being listed as a version.
  const std::string temp = "." + std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_write_sequence());
  const std::string temp_rel = std::string(dir_rel) + "/" + temp;
  auto file = OSTREL_TRY(create_leaf_exclusive(dir, temp, temp_rel));
  if (!write_all(file.get(), bytes) || !full_sync(file.get())) {
    // Saved first because closing and unlinking may overwrite errno.
    const int error_number = errno;
    file.reset();
    (void)unlink_leaf(dir, temp, temp_rel);
    return core::fail(unless_disk_full(
        error_number, StoreError::make(Code::WriteFailed,
                                       "cannot save history: " + os_error_text(error_number))));
  }
  file.reset();
  reached(DurableStep::TempWritten);
  if (auto named =
          rename_exclusive(dir, temp, dir, name, std::string(dir_rel) + "/" + std::string(name));
      !named) {
    (void)unlink_leaf(dir, temp, temp_rel);
    // Reports the rename's error; removing the temporary file is best effort.
    return core::fail(std::move(named).error());
  }
  reached(DurableStep::Named);
  return {};
}

// Null turns the hook off.
void set_durable_step_hook(DurableStepHook hook) {
  g_step_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace ostrel::kb::versions
