#include "contexts/knowledge-base/store/fingerprint_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::kb {
namespace {

std::optional<struct stat> regular_status(const PendingFile& file) {
  struct stat st {};
  if (file.leaf.find('\0') != std::string::npos) return std::nullopt;
  if (retried_fstatat(file.dir->get(), file.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

}  // namespace

void prehash(StoreState& state, std::vector<PendingFile>& files) {
  (void)state.data.with([&](StoreData& data) {
    if (data.fingerprints.empty()) return;
    const auto& entries = data.identity.file().entries;
    for (auto& file : files) {
      if (!file.hash_wanted) continue;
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
  (void)state.data.with([&](StoreData& data) {
    for (auto& file : files) {
      if (!file.key) continue;
      if (auto hit = data.fingerprints.find(*file.key); hit != data.fingerprints.end()) {
        file.hash = hit->second;
        file.from_cache = true;
      }
    }
  });
  for (auto& file : files) {
    if (!file.hash_wanted || file.deferred || file.hash) continue;
    file.key.reset();
    auto opened = open_leaf_read_flags(*file.dir, file.leaf, file.rel, O_NONBLOCK);
    if (!opened) continue;
    struct stat st {};
    if (retried_fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto hashed = hash_fd_bounded(opened->get(), kFingerprintBudget);
    if (hashed.read_error || hashed.byte_count > kFingerprintBudget) continue;
    file.key = status_stamp(st);
    file.hash = std::move(hashed.hash);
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
  if (file.key && file.hash && *file.key == *now) {
    if (file.from_cache) {
      ++held.data.stats.hits;
    } else {
      ++held.data.stats.misses;
      if (held.data.fingerprints.size() >= kFingerprintCacheMax) held.data.fingerprints.clear();
      held.data.fingerprints.emplace(*file.key, *file.hash);
    }
    return ConfirmedFile{true, file.hash};
  }
  if (auto hit = held.data.fingerprints.find(*now); hit != held.data.fingerprints.end()) {
    ++held.data.stats.hits;
    return ConfirmedFile{true, hit->second};
  }
  // Changed since it was hashed, not readable then, or deferred and not
  // cached after all: hashed now.
  return ConfirmedFile{true, fingerprint(held, *file.dir, file.leaf, file.rel)};
}

}  // namespace ostrel::kb
