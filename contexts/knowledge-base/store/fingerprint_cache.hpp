#pragma once
// Content hashes of listed files by their status (the listing's cache): a
// file whose inode, size and both times are as they were when it was
// hashed is taken to hold the same bytes.
//
// An open-addressed table of indices into chunks of entries: a lookup
// reads one slot and, when its tag matches, one entry; entries never move,
// so a hash found stays where it is until the cache starts over (past
// kFingerprintCacheMax entries), which moves the generation on: a pointer
// to a hash is good while the generation it was taken at stands. Not
// thread-safe: the store's lock guards it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contexts/knowledge-base/vault_fs/status_stamp.hpp"

namespace ostrel::kb {

// What the listing cache trusts to stand for unchanged content.
using FingerprintKey = StatusStamp;

// Above the files of the largest vault the store is meant to list (a
// million notes), each entry about 200 bytes; past it the cache starts
// over. Below a vault's file count a repeat listing would hash every file
// again, the cache having started over halfway through each walk.
inline constexpr std::size_t kFingerprintCacheMax = 2'000'000;

class FingerprintCache {
 public:
  FingerprintCache() = default;
  FingerprintCache(FingerprintCache&&) noexcept = default;
  FingerprintCache& operator=(FingerprintCache&&) noexcept = default;

  const std::string* find(const FingerprintKey& key) const;
  // Kept as it is when the key is cached already.
  const std::string& remember(const FingerprintKey& key, std::string hash);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::uint64_t generation() const { return generation_; }

 private:
  struct Entry {
    FingerprintKey key;
    std::string hash;
  };
  static constexpr std::size_t kChunk = 1024;
  static std::uint64_t hash_of(const FingerprintKey& key);
  Entry& entry(std::uint32_t index) const { return chunks_[index / kChunk][index % kChunk]; }
  // The slot holding `key`, or the empty slot where it would go.
  std::size_t slot_of(const FingerprintKey& key, std::uint64_t hash) const;
  void grow();
  void clear();

  // Each slot: the upper half of the key's hash and its entry's index + 1;
  // 0 when empty. The slots number a power of two, at most half used.
  std::vector<std::uint64_t> slots_;
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::size_t size_ = 0;
  std::uint64_t generation_ = 0;
};

inline std::uint64_t FingerprintCache::hash_of(const FingerprintKey& key) {
  std::uint64_t h = key.ino * 0x9e3779b97f4a7c15ull;
  for (const std::uint64_t part :
       {key.dev, key.size, static_cast<std::uint64_t>(key.mtime_s),
        static_cast<std::uint64_t>(key.mtime_ns), static_cast<std::uint64_t>(key.ctime_s),
        static_cast<std::uint64_t>(key.ctime_ns)}) {
    h = (h ^ part) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  // The low bits pick the slot, the high half is the slot's tag: both
  // must depend on every part.
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

inline std::size_t FingerprintCache::slot_of(const FingerprintKey& key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash >> 32;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return at;
    if ((slot >> 32) == tag && entry(static_cast<std::uint32_t>(slot) - 1).key == key) return at;
  }
}

inline const std::string* FingerprintCache::find(const FingerprintKey& key) const {
  if (size_ == 0) return nullptr;
  const std::uint64_t slot = slots_[slot_of(key, hash_of(key))];
  return slot == 0 ? nullptr : &entry(static_cast<std::uint32_t>(slot) - 1).hash;
}

inline const std::string& FingerprintCache::remember(const FingerprintKey& key, std::string hash) {
  if (size_ >= kFingerprintCacheMax) clear();
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = hash_of(key);
  const std::size_t at = slot_of(key, h);
  if (slots_[at] != 0) return entry(static_cast<std::uint32_t>(slots_[at]) - 1).hash;
  const auto index = static_cast<std::uint32_t>(size_);
  if (index % kChunk == 0) chunks_.push_back(std::make_unique<Entry[]>(kChunk));
  Entry& added = entry(index);
  added.key = key;
  added.hash = std::move(hash);
  ++size_;
  slots_[at] = (h >> 32 << 32) | (static_cast<std::uint64_t>(index) + 1);
  return added.hash;
}

inline void FingerprintCache::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    const FingerprintKey& key = entry(static_cast<std::uint32_t>(slot) - 1).key;
    slots_[slot_of(key, hash_of(key))] = slot;
  }
}

inline void FingerprintCache::clear() {
  slots_.clear();
  chunks_.clear();
  size_ = 0;
  ++generation_;
}

}  // namespace ostrel::kb
