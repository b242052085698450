/*
 * Declares the input, the levels and the functions that turn one signal into its match keys. A
 * caller fills a DedupInput and gets back level and key pairs, or asks for a single level.
 */
#pragma once
// The match keys of one signal, one per deduplication level.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::feed {

enum class DedupMatchType { Guid, Doi, CanonicalUrl, SourceUrl, TitleAuthorHash };
// build_match_keys returns its pairs in this order, and a level missing from this list gets no key
// there.
inline constexpr DedupMatchType kMatchLevels[] = {
    DedupMatchType::Guid, DedupMatchType::Doi, DedupMatchType::CanonicalUrl,
    DedupMatchType::SourceUrl, DedupMatchType::TitleAuthorHash};
std::string_view match_type_text(DedupMatchType type);

struct DedupInput {
  std::string url;
  std::string source_id;
  std::string title;
  std::string author;
  std::string content;
  std::optional<std::string> guid;
  std::optional<std::string> doi;
};

// Counts decoded characters, not bytes; changing it changes the content hash of longer texts, and
// with it their title_author_hash keys.
inline constexpr std::size_t kContentHashScalars = 1000;

std::string text_hash(std::string_view text);  // djb2 of the lower-cased text, 16 hex digits
std::string content_hash(std::string_view title, std::string_view author, std::string_view content);
std::optional<std::string> match_key_for_level(const DedupInput& input, DedupMatchType level);
std::vector<std::pair<DedupMatchType, std::string>> build_match_keys(const DedupInput& input);

}  // namespace ostrel::feed
