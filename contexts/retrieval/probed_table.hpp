#pragma once
// A hash table of slots in one array, for the match cache's side tables: a
// load of the saved texts fills them for every document at once, and a
// node-based map made that load an allocation and a cache miss per key.
//
// Open addressing with linear probing over a power-of-two array kept at
// most half full. The caller keeps the keys (a slot holds only their hash
// and what the caller stores beside it) and decides equality; several
// slots may share a key. Erasing shifts the rest of the run back, so no
// tombstones are left.
//
// Invariant: a slot is empty exactly when its `hash` is 0; a stored hash is
// never 0 (a key hashing to 0 is stored as 1). Adding and erasing move
// slots: a pointer to one holds only until the next of either.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::retrieval {

// `Slot` is default-constructible and movable, with a `std::size_t hash`.
template <class Slot>
class ProbedTable {
 public:
  // Room for `count` slots without growing.
  void reserve(std::size_t count) {
    std::size_t want = 16;
    while (want < 2 * count) want *= 2;
    if (want <= slots_.size()) return;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(want));
    for (Slot& slot : old) {
      if (slot.hash) place(std::move(slot));
    }
  }

  std::size_t size() const { return used_; }

  // The first slot of `hash`, in probe order, that `match` accepts; null
  // when none does.
  template <class Match>
  Slot* find(std::size_t hash, Match match) {
    if (slots_.empty()) return nullptr;
    hash = stored(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].hash; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && match(slots_[i])) return &slots_[i];
    }
    return nullptr;
  }

  // Visits every slot of `hash` (and, rarely, of a hash sharing its stored
  // form: the caller's check of the key tells them apart).
  template <class Visit>
  void each_of(std::size_t hash, Visit visit) const {
    if (slots_.empty()) return;
    hash = stored(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].hash; i = (i + 1) & mask) {
      if (slots_[i].hash == hash) visit(slots_[i]);
    }
  }

  // Asks for the home slot of `hash` ahead of a find or add: a run of
  // adds that prefetches a few keys ahead overlaps their cache misses. The
  // address is worked out as an integer and never tested: a prefetch cannot
  // fault, and g++ drops one that sits behind a branch.
  void prefetch(std::size_t hash) const {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(slots_.data()) +
                              sizeof(Slot) * (stored(hash) & (slots_.size() - 1));
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }

  Slot& add(std::size_t hash, Slot slot) {
    if (2 * (used_ + 1) > slots_.size()) reserve(used_ + 1);
    slot.hash = stored(hash);
    ++used_;
    return place(std::move(slot));
  }

  // `at` is a slot find returned since the last add or erase.
  void erase(Slot* at) {
    const std::size_t mask = slots_.size() - 1;
    auto hole = static_cast<std::size_t>(at - slots_.data());
    slots_[hole] = Slot{};
    --used_;
    // A later slot of the run moves into the hole unless its home lies
    // after the hole: it must stay reachable from its home.
    for (std::size_t i = (hole + 1) & mask; slots_[i].hash; i = (i + 1) & mask) {
      const std::size_t home = slots_[i].hash & mask;
      if (((i - home) & mask) >= ((i - hole) & mask)) {
        slots_[hole] = std::move(slots_[i]);
        slots_[i] = Slot{};
        hole = i;
      }
    }
  }

 private:
  static std::size_t stored(std::size_t hash) { return hash ? hash : 1; }
  Slot& place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].hash) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
    return slots_[i];
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace ostrel::retrieval
