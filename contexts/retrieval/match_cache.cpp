#include "contexts/retrieval/match_cache.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/lower_case.hpp"

namespace ostrel::retrieval {

namespace {

// Shared by every cache, so that no two states of any caches share a number.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::uint64_t MatchCache::footprint(const MatchText& t) {
  return sizeof(MatchText) + t.stable_id.size() + 2 * t.rel_path.size() + t.name.size() +
         t.sort_key.size() + t.lowered_name.size() + t.lowered_parent.size() +
         t.lowered_body.size();
}

MatchText match_text_of(const IndexedDocument& document) {
  return MatchText{document.stable_id,
                   document.rel_path,
                   document.name,
                   lower_whole(document.rel_path),
                   lower_each(document.name),
                   lower_each(parent_path_of(document.rel_path)),
                   lower_each(document.body),
                   std::hash<std::string_view>{}(document.stable_id)};
}

MatchCache::MatchCache(std::uint64_t byte_budget)
    : budget_(byte_budget), generation_(next_generation()) {}

void MatchCache::set_overflowed() {
  overflowed_ = true;
  generation_ = next_generation();
}

MatchText* MatchCache::slot(DocId id) const {
  if (id >= 0 && id < kDenseIds) {
    auto i = static_cast<std::size_t>(id);
    return i < dense_.size() ? dense_[i].get() : nullptr;
  }
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : it->second.get();
}

const MatchText* MatchCache::find(DocId id) const { return slot(id); }

bool MatchCache::fits(const MatchText& text) const { return bytes_ + footprint(text) <= budget_; }

const MatchText* MatchCache::insert(DocId id, MatchText text) {
  if (const MatchText* kept = slot(id)) return kept;
  generation_ = next_generation();
  bytes_ += footprint(text);
  ++count_;
  if (++stable_id_uses_[text.stable_id] == 2) ++shared_;
  ids_by_path_.emplace(text.rel_path, id);
  auto entry = std::make_unique<MatchText>(std::move(text));
  MatchText* out = entry.get();
  if (id >= 0 && id < kDenseIds) {
    auto i = static_cast<std::size_t>(id);
    if (i >= dense_.size()) dense_.resize(std::max(i + 1, dense_.size() * 2));
    dense_[i] = std::move(entry);
  } else {
    sparse_.emplace(id, std::move(entry));
  }
  return out;
}

void MatchCache::forget_rel_path(std::string_view rel_path) {
  generation_ = next_generation();
  auto [first, last] = ids_by_path_.equal_range(std::string(rel_path));
  for (auto it = first; it != last; ++it) {
    const DocId id = it->second;
    MatchText* entry = slot(id);
    if (!entry) continue;
    bytes_ -= footprint(*entry);
    --count_;
    overflowed_ = false;
    if (auto uses = stable_id_uses_.find(entry->stable_id); uses != stable_id_uses_.end()) {
      if (uses->second-- == 2) --shared_;
      if (uses->second == 0) stable_id_uses_.erase(uses);
    }
    if (id >= 0 && id < kDenseIds) {
      dense_[static_cast<std::size_t>(id)].reset();
    } else {
      sparse_.erase(id);
    }
  }
  ids_by_path_.erase(first, last);
}

}  // namespace ostrel::retrieval
