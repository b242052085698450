/*
 * Pairs each cache entry with its encoded JSON text and a running byte sum. Changes only discard
 * texts, and both readers fill the gaps first. The byte total therefore matches the joined pieces.
 */
#include "contexts/retrieval/extraction_store.hpp"

namespace ostrel::retrieval {

void ExtractionStore::store(const std::string& rel_path, CachedExtraction entry) {
  // Must come first: emplace leaves an existing key's old value in place.
  erase(rel_path);
  entries_.emplace(rel_path, std::move(entry));
}

void ExtractionStore::erase(const std::string& rel_path) {
  entries_.erase(rel_path);
  auto member = members_.find(rel_path);
  if (member == members_.end()) return;
  member_bytes_ -= member->second.size();
  members_.erase(member);
}

ExtractionStore::const_iterator ExtractionStore::erase(const_iterator at) {
  // The key is read through `at`, so this lookup has to precede the entry's removal.
  auto member = members_.find(at->first);
  if (member != members_.end()) {
    member_bytes_ -= member->second.size();
    members_.erase(member);
  }
  return entries_.erase(at);
}

void ExtractionStore::clear() {
  entries_.clear();
  members_.clear();
  member_bytes_ = 0;
}

void ExtractionStore::encode_missing() {
  // Texts exist only for present entries, so equal sizes mean none is missing.
  if (members_.size() == entries_.size()) return;
  // Both maps hold their keys in the same order: one pass finds the gaps.
  auto member = members_.begin();
  for (const auto& [rel_path, entry] : entries_) {
    if (member != members_.end() && member->first == rel_path) {
      ++member;
      continue;
    }
    auto text = cache_member_json(rel_path, entry);
    member_bytes_ += text.size();
    // With entries a, b, c and texts a, c, `member` stands at c, exactly where b belongs.
    members_.emplace_hint(member, rel_path, std::move(text));
  }
}

std::uint64_t ExtractionStore::byte_count() {
  encode_missing();
  // The empty case is separate because 0 - 1 would wrap around.
  std::uint64_t commas = entries_.empty() ? 0 : entries_.size() - 1;
  return 2 + commas + member_bytes_;
}

std::vector<std::string_view> ExtractionStore::pieces() {
  encode_missing();
  std::vector<std::string_view> out;
  out.reserve(members_.size() * 2 + 2);
  out.emplace_back("{");
  bool first = true;
  for (const auto& [_, text] : members_) {
    if (!first) out.emplace_back(",");
    first = false;
    out.emplace_back(text);
  }
  out.emplace_back("}");
  return out;
}

}  // namespace ostrel::retrieval
