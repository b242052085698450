// The probed table against a node-based multimap: hashes chosen to collide,
// to wrap past the array's end and to be 0, with keys added, found and
// erased in a fixed pseudo-random order.
#include "contexts/retrieval/probed_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ostrel::retrieval {
namespace {

// Drives a ProbedTable and a std::multimap through the same adds and erases and compares them at
// intervals. Each added slot gets a value of its own, so slots of one key can be told apart. The
// table may erase whichever slot of a key it finds first, and the multimap then drops that same
// value.
struct Slot {
  std::size_t hash = 0;
  int key = 0;
  int value = 0;
};

std::vector<int> values_of(ProbedTable<Slot>& table, std::size_t hash, int key) {
  std::vector<int> out;
  table.each_of(hash, [&](const Slot& s) {
    // Slots of other keys can share the hash, so the key decides.
    if (s.key == key) out.push_back(s.value);
  });
  // Sorted because the table's visiting order is not part of what is compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProbedTable, AgreesWithAMultimapThroughAddsAndErases) {
  struct Case {
    const char* name;
    // The hash of a key: few distinct homes make long runs.
    std::size_t (*hash)(int);
    int keys;
  };
  // The first case puts 40 keys on hash 5; the second spreads 200 over hashes 60 to 63, 50 keys
  // each.
  const std::vector<Case> cases = {
      {"all on one home", [](int) -> std::size_t { return 5; }, 40},
      {"homes at the array's end", [](int k) -> std::size_t { return 60 + k % 4; }, 200},
      {"hash 0 beside 1", [](int k) -> std::size_t { return static_cast<std::size_t>(k % 2); }, 50},
      {"spread", [](int k) -> std::size_t { return std::hash<int>{}(k)*0x9E3779B97F4A7C15ULL; },
       3000},
  };
  for (const auto& c : cases) {
    std::mt19937 random(7);
    ProbedTable<Slot> table;
    std::multimap<int, int> expected;
    int next_value = 0;
    for (int step = 0; step < 6 * c.keys; ++step) {
      const int key = static_cast<int>(random() % static_cast<unsigned>(c.keys));
      const std::size_t hash = c.hash(key);
      // Two steps in three add, so the table grows while erases go on.
      if (random() % 3 != 0) {
        table.add(hash, Slot{0, key, next_value});
        expected.emplace(key, next_value++);
      } else if (Slot* found = table.find(hash, [&](const Slot& s) { return s.key == key; })) {
        // Copied before the erase, after which the slot must not be read.
        const int value = found->value;
        table.erase(found);
        auto [first, last] = expected.equal_range(key);
        auto it = std::find_if(first, last, [&](const auto& kv) { return kv.second == value; });
        ASSERT_NE(it, last) << c.name << ": erased a value never added";
        expected.erase(it);
      } else {
        // Finding nothing is right only when the multimap holds none either.
        ASSERT_EQ(expected.count(key), 0u) << c.name << ": key " << key << " not found";
      }
      if (step % 97 == 0 || step + 1 == 6 * c.keys) {
        ASSERT_EQ(table.size(), expected.size()) << c.name;
        for (int k = 0; k < c.keys; ++k) {
          std::vector<int> want;
          auto [first, last] = expected.equal_range(k);
          // Equal keys keep their insertion order in a multimap and values only grow, so this list
          // is already sorted.
          for (auto it = first; it != last; ++it) want.push_back(it->second);
          ASSERT_EQ(values_of(table, c.hash(k), k), want) << c.name << ", key " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::retrieval
