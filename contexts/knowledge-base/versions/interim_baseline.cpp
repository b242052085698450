#include "contexts/knowledge-base/versions/interim_baseline.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"

namespace ostrel::kb::versions {
namespace {

using Code = StoreErrorCode;

std::optional<std::uint64_t> decimal(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct InterimName {
  std::uint64_t created_ms;
  std::uint64_t seq;
};

std::optional<InterimName> parse_interim(std::string_view name) {
  if (!name.ends_with(kInterimSuffix)) return std::nullopt;
  const auto stem = name.substr(0, name.size() - kInterimSuffix.size());
  const auto dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Up to 19 digits always fit; the sequence must fit the 16 of a snapshot.
  auto created = decimal(stem.substr(0, dash), 19);
  auto seq = decimal(stem.substr(dash + 1), 16);
  if (!created || !seq) return std::nullopt;
  return InterimName{*created, *seq};
}

// One copy into the snapshot folder, then its removal. A copy that cannot
// be read or named stays where it is, for a later run: it is never lost.
StoreStatus adopt_one(const DirFd& from, std::string_view from_rel, std::string_view name,
                      const DirFd& to, std::string_view to_rel) {
  const auto parsed = parse_interim(name);
  if (!parsed) return {};
  const std::string rel = std::string(from_rel) + "/" + std::string(name);
  auto bytes = read_leaf_bytes_bounded(from, name, rel, kSnapshotBudget);
  if (!bytes) return {};
  const std::string hash = content_hash(std::span<const std::uint8_t>(*bytes));
  const std::string hex = hash.substr(std::string_view("sha256:").size());
  const std::string target =
      snapshot_name(parsed->created_ms, parsed->seq, VersionSource::Baseline, hex);
  if (auto published = publish_exclusive(to, to_rel, target, *bytes); !published) {
    if (published.error().code() != Code::TargetExists) return {};
    // Adopted before a crash took the old copy's removal: the name carries
    // the hash, so a snapshot that still holds these bytes is this copy.
    const std::string target_rel = std::string(to_rel) + "/" + target;
    auto existing = read_leaf_bytes_bounded(to, target, target_rel, kSnapshotBudget);
    if (!existing || content_hash(std::span<const std::uint8_t>(*existing)) != hash) return {};
  }
  OSTREL_TRY_VOID(sync_dir(to, to_rel));
  OSTREL_TRY_VOID(unlink_leaf(from, name, rel));
  return sync_dir(from, from_rel);
}

StoreStatus adopt_all(const DirFd& from, std::string_view from_rel, const DirFd& to,
                      std::string_view to_rel) {
  auto entries = OSTREL_TRY(read_dir_entries_limited(from, from_rel, kDirEntryLimit));
  for (const auto& entry : entries) {
    if (!entry.stat.is_file || !is_interim_name(entry.name)) continue;
    OSTREL_TRY_VOID(adopt_one(from, from_rel, entry.name, to, to_rel));
  }
  return {};
}

}  // namespace

bool is_interim_name(std::string_view name) { return parse_interim(name).has_value(); }

StoreStatus adopt_legacy_folder(const VaultScope& scope, std::string_view stable_id,
                                std::string_view dir_rel) {
  const std::string legacy_rel = std::string(kLegacyRoot) + "/" + std::string(stable_id);
  auto legacy = scope.descend_to_dir(legacy_rel);
  if (!legacy) {
    if (legacy.error().code() == Code::NotFound) return {};
    return core::fail(std::move(legacy).error());
  }
  auto target = OSTREL_TRY(scope.descend_to_parent(std::string(dir_rel) + "/x", true));
  OSTREL_TRY_VOID(adopt_all(*legacy, legacy_rel, target.dir, dir_rel));
  // An emptied legacy folder goes; one still holding anything stays.
  auto root = scope.descend_to_dir(kLegacyRoot);
  if (root && remove_dir_empty(*root, stable_id, legacy_rel)) (void)sync_dir(*root, kLegacyRoot);
  return {};
}

StoreStatus adopt_in_place(const DirFd& dir, std::string_view dir_rel) {
  return adopt_all(dir, dir_rel, dir, dir_rel);
}

}  // namespace ostrel::kb::versions
