#include "contexts/knowledge-base/store/fingerprint_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::kb {
namespace {

std::optional<struct stat> regular_status(const PendingFile& file) {
  struct stat st {};
  if (file.leaf().find('\0') != std::string_view::npos) return std::nullopt;
  if (retried_fstatat(file.dir->get(), file.leaf_c(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// Opens and hashes one file, keeping its status with the hash; a file
// that cannot be read keeps neither.
void hash_pending(PendingFile& file, HashScratch& scratch) {
  file.key.reset();
  auto opened = open_leaf_read_flags(*file.dir, file.leaf(), file.rel, O_NONBLOCK);
  if (!opened) return;
  struct stat st {};
  if (retried_fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto hashed = hash_fd_bounded(opened->get(), kFingerprintBudget, scratch,
                                static_cast<std::uint64_t>(st.st_size));
  if (hashed.read_error || hashed.byte_count > kFingerprintBudget) return;
  file.key = status_stamp(st);
  file.hash = std::move(hashed.hash);
}

}  // namespace

void prehash(StoreState& state, StoreHold* hold, std::vector<PendingFile>& files) {
  // A file with its status from the folder listing costs no stat here, so
  // only the others are deferred.
  const bool any_unlisted =
      std::any_of(files.begin(), files.end(), [](const PendingFile& f) { return !f.listed; });
  (void)with_data(state.data, hold, [&](StoreData& data) {
    if (!any_unlisted || data.fingerprints.empty()) return;
    const auto& entries = data.identity.file().entries;
    for (auto& file : files) {
      if (!file.hash_wanted || file.listed) continue;
      auto it = entries.find(file.rel);
      file.deferred = it != entries.end() && it->second.fingerprint.has_value();
    }
  });
  for (auto& file : files) {
    if (!file.hash_wanted || file.deferred) continue;
    if (file.listed) {
      file.key = file.listed;
    } else if (auto st = regular_status(file)) {
      file.key = status_stamp(*st);
    }
  }
  (void)with_data(state.data, hold, [&](StoreData& data) {
    for (auto& file : files) {
      if (!file.key) continue;
      if (const std::string* hit = data.fingerprints.find(*file.key)) {
        file.from_cache = true;
        file.cached = hit;
        file.cached_generation = data.fingerprints.generation();
      }
    }
  });
  // One digest and read buffer serve the whole folder, made only when a
  // file is not in the cache.
  std::optional<HashScratch> scratch;
  for (auto& file : files) {
    if (!file.hash_wanted || file.deferred || file.from_cache) continue;
    if (!scratch) scratch.emplace();
    hash_pending(file, *scratch);
  }
}

ConfirmedFile confirm(Held& held, const PendingFile& file, bool listed_current) {
  std::optional<FingerprintKey> now;
  if (listed_current && file.listed) {
    now = file.listed;
  } else if (auto st = regular_status(file)) {
    now = status_stamp(*st);
  }
  if (!now) return ConfirmedFile{false, std::nullopt};
  if (!file.hash_wanted) return ConfirmedFile{true, std::nullopt};
  auto& cache = held.data.fingerprints;
  if (file.key && *file.key == *now) {
    if (file.from_cache && file.cached_generation == cache.generation()) {
      ++held.data.stats.hits;
      return ConfirmedFile{true, std::string_view(*file.cached)};
    }
    if (file.hash) {
      ++held.data.stats.misses;
      cache.remember(*file.key, *file.hash);
      return ConfirmedFile{true, std::string_view(*file.hash)};
    }
  }
  if (const std::string* hit = cache.find(*now)) {
    ++held.data.stats.hits;
    return ConfirmedFile{true, std::string_view(*hit)};
  }
  // Changed since it was hashed, not readable then, deferred and not cached
  // after all, or the cache started over since: hashed now.
  return ConfirmedFile{true, fingerprint(held, *file.dir, file.leaf(), file.rel)};
}

}  // namespace ostrel::kb
