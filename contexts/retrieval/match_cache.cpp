#include "contexts/retrieval/match_cache.hpp"

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/lower_case.hpp"

namespace ostrel::retrieval {

namespace {

std::uint64_t footprint(const MatchText& t) {
  return sizeof(MatchText) + t.stable_id.size() + 2 * t.rel_path.size() + t.name.size() +
         t.sort_key.size() + t.lowered_name.size() + t.lowered_parent.size() +
         t.lowered_body.size();
}

}  // namespace

MatchText match_text_of(const IndexedDocument& document) {
  return MatchText{document.stable_id,
                   document.rel_path,
                   document.name,
                   lower_whole(document.rel_path),
                   lower_each(document.name),
                   lower_each(parent_path_of(document.rel_path)),
                   lower_each(document.body)};
}

const MatchText* MatchCache::find(DocId id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

bool MatchCache::fits(const MatchText& text) const { return bytes_ + footprint(text) <= budget_; }

const MatchText* MatchCache::insert(DocId id, MatchText text) {
  if (auto it = by_id_.find(id); it != by_id_.end()) return &it->second;
  bytes_ += footprint(text);
  ids_by_path_.emplace(text.rel_path, id);
  return &by_id_.emplace(id, std::move(text)).first->second;
}

void MatchCache::forget_rel_path(std::string_view rel_path) {
  auto [first, last] = ids_by_path_.equal_range(std::string(rel_path));
  for (auto it = first; it != last; ++it) {
    auto entry = by_id_.find(it->second);
    if (entry == by_id_.end()) continue;
    bytes_ -= footprint(entry->second);
    by_id_.erase(entry);
  }
  ids_by_path_.erase(first, last);
}

}  // namespace ostrel::retrieval
