#pragma once
// The documents of one opened index as a query needs them to count its
// matches: lower-cased once, kept in memory, so that a short prefix that
// makes nearly every document a candidate costs a scan of memory instead of
// a fetch and a decode per candidate. Bounded by a byte budget: what does
// not fit is fetched and lower-cased per query, as without the cache.
//
// Invariant: an entry holds exactly what the engine stores under its id.
// Every deletion the index makes goes through forget_rel_path, before or
// with the transaction that deletes, so an id the engine hands out again
// never finds an old entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "contexts/retrieval/search_engine.hpp"
#include "contexts/retrieval/search_records.hpp"

namespace ostrel::retrieval {

inline constexpr std::uint64_t kMatchCacheBudget = 384ULL * 1024 * 1024;

struct MatchText {
  std::string stable_id;
  std::string rel_path;
  std::string name;
  // The relPath lower-cased as a whole: the ranking's second key.
  std::string sort_key;
  // Name, parent path and body, each lower-cased character by character.
  std::string lowered_name;
  std::string lowered_parent;
  std::string lowered_body;
};

MatchText match_text_of(const IndexedDocument& document);

class MatchCache {
 public:
  explicit MatchCache(std::uint64_t byte_budget = kMatchCacheBudget) : budget_(byte_budget) {}

  const MatchText* find(DocId id) const;
  // Whether `text` can be kept within the budget.
  bool fits(const MatchText& text) const;
  // The kept entry (the one already kept for `id` if any); call only what fits.
  const MatchText* insert(DocId id, MatchText text);
  void forget_rel_path(std::string_view rel_path);
  std::uint64_t bytes() const { return bytes_; }
  std::size_t size() const { return by_id_.size(); }

 private:
  std::unordered_map<DocId, MatchText> by_id_;
  std::unordered_multimap<std::string, DocId> ids_by_path_;
  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
};

}  // namespace ostrel::retrieval
