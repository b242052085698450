#pragma once
// Content hashes of many files taken outside the store's lock and confirmed
// under it. Hashing a large folder takes seconds; holding the lock for it
// would stall every read and save of the vault. Under the lock each file is
// only looked up again by name: a file whose status is unchanged keeps the
// hash taken outside, one changed meanwhile is hashed again, one gone is
// reported gone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

struct PendingFile {
  const DirFd* dir = nullptr;
  // The file's path, followed by a NUL where it ends (a string's text, or
  // a listing's path arena), kept by whoever made the entry for as long as
  // the entry; its name is the path's tail from `leaf_at`.
  std::string_view rel;
  std::uint32_t leaf_at = 0;
  bool hash_wanted = true;            // false: over the budget, never hashed
  std::optional<FingerprintKey> key;  // status the hash belongs to
  std::optional<std::string> hash;    // hashed here
  // Found in the cache instead, at that cache generation.
  bool from_cache = false;
  const std::string* cached = nullptr;
  std::uint64_t cached_generation = 0;
  // Tracked with a fingerprint already: most likely cached, so its status
  // is taken once, under the lock, instead of here and there.
  bool deferred = false;
  // The status the folder listing read it with, when it came from one.
  std::optional<FingerprintKey> listed;

  std::string_view leaf() const { return std::string_view(rel).substr(leaf_at); }
  // NUL-terminated, as `rel` is.
  const char* leaf_c() const { return rel.data() + leaf_at; }
};

// Without the store's lock, but for one short hold to consult the cache.
void prehash(StoreState& state, StoreHold* hold, std::vector<PendingFile>& files);

// The hash is the cache's or the pending file's text, good until the next
// confirm or until `file` goes.
struct ConfirmedFile {
  bool present = false;
  std::optional<std::string_view> hash;
};
// Under the lock: whether the file is still a regular file, and its hash now.
// With `listed_current` (no store operation ran since the folder was read,
// so the listing stands as if it had been read under the lock) a file with a
// listed status is not looked up again.
ConfirmedFile confirm(Held& held, const PendingFile& file, bool listed_current = false);

}  // namespace ostrel::kb
