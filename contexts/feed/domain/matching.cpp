/*
 * Derives the keys by which two copies of a signal can be recognised. build_match_keys walks
 * kMatchLevels in order, asks match_key_for_level for each, and leaves out levels whose data is
 * missing. The last level is built from hashes of title, author and content, so it yields a key
 * even when these are empty.
 */
#include "contexts/feed/domain/matching.hpp"

#include <fmt/format.h>

#include "contexts/feed/domain/canonical_url.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::feed {

std::string_view match_type_text(DedupMatchType type) {
  switch (type) {
    case DedupMatchType::Guid: return "guid";
    case DedupMatchType::Doi: return "doi";
    case DedupMatchType::CanonicalUrl: return "canonical_url";
    case DedupMatchType::SourceUrl: return "source_url";
    case DedupMatchType::TitleAuthorHash: return "title_author_hash";
  }
  return "guid";
}

std::string text_hash(std::string_view text) {
  std::uint64_t h = 5381;
  // Unsigned arithmetic wraps on long text, which is well defined. "A" and "a" both give 5381 * 33
  // + 97 = 177670, written 000000000002b606.
  for (unsigned char c : core::to_lower_full(text)) h = h * 33 + c;
  return fmt::format("{:016x}", h);
}

std::string content_hash(std::string_view title, std::string_view author,
                         std::string_view content) {
  // Advancing by decoded length puts the cut between characters, and text after the first 1000
  // scalars does not change the hash.
  std::size_t end = 0, count = 0;
  while (end < content.size() && count < kContentHashScalars) {
    end += core::decode_utf8_at(content, end).length;
    ++count;
  }
  core::Sha256 sha;
  sha.update(title);
  // The zero byte marks the field border, so "ab" with "c" differs from "a" with "bc". The
  // explicit length is needed because a bare "\0" would convert to an empty view.
  sha.update(std::string_view("\0", 1));
  sha.update(author);
  sha.update(std::string_view("\0", 1));
  sha.update(content.substr(0, end));
  return sha.finish_content_hash();
}

std::optional<std::string> match_key_for_level(const DedupInput& in, DedupMatchType level) {
  switch (level) {
    case DedupMatchType::Guid:
      // The source prefix confines a guid to its own feed; DOI and canonical URL keys have no
      // prefix and can match across feeds.
      if (in.guid && !in.guid->empty()) return in.source_id + "::" + *in.guid;
      return std::nullopt;
    case DedupMatchType::Doi:
      if (in.doi && !in.doi->empty()) return in.doi;
      return std::nullopt;
    case DedupMatchType::CanonicalUrl: return normalize_url(in.url);
    case DedupMatchType::SourceUrl:
      if (auto u = normalize_url(in.url)) return in.source_id + "::" + *u;
      return std::nullopt;
    case DedupMatchType::TitleAuthorHash:
      return text_hash(in.title) + "::" + text_hash(in.author) +
             "::" + content_hash(in.title, in.author, in.content);
  }
  return std::nullopt;
}

std::vector<std::pair<DedupMatchType, std::string>> build_match_keys(const DedupInput& input) {
  std::vector<std::pair<DedupMatchType, std::string>> keys;
  for (auto level : kMatchLevels)
    if (auto k = match_key_for_level(input, level)) keys.emplace_back(level, std::move(*k));
  return keys;
}

}  // namespace ostrel::feed
