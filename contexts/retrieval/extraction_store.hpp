#pragma once
// The extraction cache held in memory with the JSON member text of each
// entry ("relPath":{...}) kept beside it, so that saving after one stored
// result encodes that entry alone and writes the kept texts of the rest.
// Entries are read-only from outside (their in-memory fields aside); every
// change goes through store, erase or clear, which drop the changed entry's
// kept text, so a stale text cannot be written. A missing text is encoded
// when the byte total or the file's pieces are asked for.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/retrieval/extraction_records.hpp"

namespace ostrel::retrieval {

class ExtractionStore {
 public:
  using const_iterator = ExtractionCache::const_iterator;

  ExtractionStore() = default;
  explicit ExtractionStore(ExtractionCache entries) : entries_(std::move(entries)) {}

  const ExtractionCache& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& rel_path) const { return entries_.contains(rel_path); }
  const_iterator find(const std::string& rel_path) const { return entries_.find(rel_path); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Inserts or replaces the entry at `rel_path`.
  void store(const std::string& rel_path, CachedExtraction entry);
  void erase(const std::string& rel_path);
  const_iterator erase(const_iterator at);
  void clear();

  // The byte count of cache_json(entries()).
  std::uint64_t byte_count();
  // The pieces whose concatenation is cache_json(entries()); they stay valid
  // until the next change.
  std::vector<std::string_view> pieces();

 private:
  void encode_missing();

  ExtractionCache entries_;
  // relPath -> member text, only for entries encoded since their last change.
  std::map<std::string, std::string, std::less<>> members_;
  // The sum of the sizes of `members_`.
  std::uint64_t member_bytes_ = 0;
};

}  // namespace ostrel::retrieval
