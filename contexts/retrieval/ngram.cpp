#include "contexts/retrieval/ngram.hpp"

#include <algorithm>
#include <cstdint>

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

}  // namespace

void index_grams_into(std::string_view value, IndexGrams& out) {
  out.lowered.clear();
  out.grams.clear();
  out.lowered.reserve(value.size() + 8);
  // Lower each character once; a gram is the concatenation of its
  // characters' mappings.
  std::vector<std::uint32_t> low_starts;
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
  std::string_view low(out.lowered);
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
  std::sort(out.grams.begin(), out.grams.end());
  out.grams.erase(std::unique(out.grams.begin(), out.grams.end()), out.grams.end());
}

std::vector<std::string> index_grams(std::string_view value) {
  IndexGrams grams;
  index_grams_into(value, grams);
  return std::vector<std::string>(grams.grams.begin(), grams.grams.end());
}

std::vector<std::string> query_grams(std::string_view query) {
  std::vector<std::string> grams;
  add_runs(lower_whole(query), grams);
  sort_unique(grams);
  return grams;
}

}  // namespace ostrel::retrieval
