#include "contexts/retrieval/ngram.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "contexts/retrieval/lower_case.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {

namespace {

// Byte offsets of each scalar's start in `text`, plus the end.
std::vector<std::uint32_t> scalar_starts(std::string_view text) {
  std::vector<std::uint32_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(static_cast<std::uint32_t>(pos));
    pos += core::decode_utf8_at(text, pos).length;
  }
  starts.push_back(static_cast<std::uint32_t>(text.size()));
  return starts;
}

void add_runs(std::string_view lowered, std::vector<std::string>& out) {
  auto starts = scalar_starts(lowered);
  std::size_t count = starts.size() - 1;
  for (std::size_t i = 0; i + 2 <= count; ++i) {
    out.emplace_back(lowered.substr(starts[i], starts[i + 2] - starts[i]));
    if (i + 3 <= count) out.emplace_back(lowered.substr(starts[i], starts[i + 3] - starts[i]));
  }
}

void sort_unique(std::vector<std::string>& grams) {
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
}

// Keeps the first of each distinct gram, in order. A gram is at most three
// characters, so it fits a 16-byte key compared as two words; the table is
// open addressing with a generation per slot, so it is never cleared.
void drop_repeats(std::vector<std::string_view>& grams) {
  struct Key {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    bool operator==(const Key&) const = default;
  };
  thread_local std::vector<Key> keys;
  thread_local std::vector<std::uint32_t> generations;
  thread_local std::uint32_t generation = 0;
  std::size_t want = 64;
  while (want < 2 * grams.size()) want *= 2;
  if (keys.size() < want) {
    keys.assign(want, Key{});
    generations.assign(want, 0);
    generation = 0;
  }
  if (++generation == 0) {
    std::fill(generations.begin(), generations.end(), 0);
    generation = 1;
  }
  // Only as many slots as this value needs: a table grown once for a large
  // document would spread a note's grams over megabytes, a cache miss each.
  const std::size_t mask = want - 1;
  std::size_t kept = 0;
  for (std::size_t g = 0; g < grams.size(); ++g) {
    std::string_view gram = grams[g];
    if (gram.size() > 15) {
      // Not a gram this tokenizer makes; keep it and let the sort below
      // deal with such lists.
      std::sort(grams.begin(), grams.end());
      grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
      return;
    }
    // The gram's bytes, zeros after them and its length in the last byte,
    // read as two words: the 16 bytes from its start are readable (see
    // index_grams_into), and those past its end are masked off.
    const std::size_t n = gram.size();
    Key key;
    std::memcpy(&key.a, gram.data(), 8);
    std::memcpy(&key.b, gram.data() + 8, 8);
    if (n < 8) {
      key.a &= (std::uint64_t{1} << (8 * n)) - 1;
      key.b = 0;
    } else {
      key.b &= (std::uint64_t{1} << (8 * (n - 8))) - 1;
    }
    key.b |= std::uint64_t{n} << 56;
    std::uint64_t h = (key.a ^ (key.b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
    bool seen = false;
    while (generations[i] == generation) {
      if (keys[i] == key) {
        seen = true;
        break;
      }
      i = (i + 1) & mask;
    }
    if (seen) continue;
    generations[i] = generation;
    keys[i] = key;
    grams[kept++] = gram;
  }
  grams.resize(kept);
}

}  // namespace

void index_grams_into(std::string_view value, IndexGrams& out) {
  out.lowered.clear();
  out.grams.clear();
  out.lowered.reserve(value.size() + 8);
  // Lower each character once; a gram is the concatenation of its
  // characters' mappings. The starts are kept for the thread's next value.
  thread_local std::vector<std::uint32_t> low_starts;
  low_starts.clear();
  low_starts.reserve(value.size() + 1);
  bool expanded = false;
  for (std::size_t pos = 0; pos < value.size();) {
    auto d = core::decode_utf8_at(value, pos);
    low_starts.push_back(static_cast<std::uint32_t>(out.lowered.size()));
    append_lower_scalar(out.lowered, d.scalar);
    if (d.scalar == 0x130) expanded = true;
    pos += d.length;
  }
  low_starts.push_back(static_cast<std::uint32_t>(out.lowered.size()));
  std::size_t count = low_starts.size() - 1;
  // Padded, so that 16 bytes can be read from the start of any gram.
  const std::size_t lowered_size = out.lowered.size();
  out.lowered.append(16, '\0');
  std::string_view low(out.lowered.data(), lowered_size);
  out.grams.reserve(count * 2);
  for (std::size_t i = 0; i + 2 <= count; ++i) {
    out.grams.push_back(low.substr(low_starts[i], low_starts[i + 2] - low_starts[i]));
    if (i + 3 <= count)
      out.grams.push_back(low.substr(low_starts[i], low_starts[i + 3] - low_starts[i]));
  }
  if (expanded) {
    // Runs of the lower-cased sequence itself, over the same buffer.
    auto starts = scalar_starts(low);
    std::size_t n = starts.size() - 1;
    for (std::size_t i = 0; i + 2 <= n; ++i) {
      out.grams.push_back(low.substr(starts[i], starts[i + 2] - starts[i]));
      if (i + 3 <= n) out.grams.push_back(low.substr(starts[i], starts[i + 3] - starts[i]));
    }
  }
  drop_repeats(out.grams);
}

std::vector<std::string> index_grams(std::string_view value) {
  IndexGrams grams;
  index_grams_into(value, grams);
  std::vector<std::string> out(grams.grams.begin(), grams.grams.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> query_grams(std::string_view query) {
  std::vector<std::string> grams;
  add_runs(lower_whole(query), grams);
  sort_unique(grams);
  return grams;
}

}  // namespace ostrel::retrieval
