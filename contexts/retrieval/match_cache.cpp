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

MatchText::MatchText(const MatchParts& parts) {
  std::string_view MatchParts::*const fields[] = {
      &MatchParts::stable_id,   &MatchParts::rel_path,     &MatchParts::name,
      &MatchParts::sort_key,    &MatchParts::lowered_name, &MatchParts::lowered_parent,
      &MatchParts::lowered_body};
  std::size_t size = 0;
  for (auto field : fields) size += (parts.*field).size();
  own_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
  char* at = own_.get();
  for (auto field : fields) {
    const std::string_view part = parts.*field;
    std::copy(part.begin(), part.end(), at);
    this->*field = std::string_view(at, part.size());
    at += part.size();
  }
  stable_id_hash = std::hash<std::string_view>{}(stable_id);
}

MatchText MatchText::viewing(const MatchParts& parts) {
  MatchText out;
  static_cast<MatchParts&>(out) = parts;
  out.stable_id_hash = std::hash<std::string_view>{}(parts.stable_id);
  return out;
}

MatchText::MatchText(const MatchText& other) : MatchText(static_cast<const MatchParts&>(other)) {}

MatchText& MatchText::operator=(const MatchText& other) {
  if (this != &other) *this = MatchText(other);
  return *this;
}

MatchText match_text_of(const IndexedDocument& document) {
  const std::string sort_key = lower_whole(document.rel_path);
  const std::string name = lower_each(document.name);
  const std::string parent = lower_each(parent_path_of(document.rel_path));
  const std::string body = lower_each(document.body);
  return MatchText(MatchParts{document.stable_id, document.rel_path, document.name, sort_key, name,
                              parent, body});
}

MatchCache::MatchCache(std::uint64_t byte_budget)
    : budget_(byte_budget), generation_(next_generation()) {}

void MatchCache::reserve(std::size_t count) {
  stable_id_uses_.reserve(count);
  ids_by_path_.reserve(count);
}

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
  auto entry = std::make_unique<MatchText>(std::move(text));
  MatchText* out = entry.get();
  if (++stable_id_uses_[std::string(out->stable_id)] == 2) ++shared_;
  ids_by_path_.emplace(out->rel_path, id);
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
  // The keys view the entries reset below; erasing by iterator reads none.
  auto [first, last] = ids_by_path_.equal_range(rel_path);
  for (auto it = first; it != last; ++it) {
    const DocId id = it->second;
    MatchText* entry = slot(id);
    if (!entry) continue;
    bytes_ -= footprint(*entry);
    --count_;
    overflowed_ = false;
    if (auto uses = stable_id_uses_.find(std::string(entry->stable_id));
        uses != stable_id_uses_.end()) {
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
