#pragma once
// The records a search answers with. Every offset, column and length counts
// Unicode scalar values; lines count line feeds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contexts/retrieval/extraction_records.hpp"
#include "contexts/retrieval/search_location.hpp"

namespace ostrel::retrieval {

// In rank order.
enum class MatchKind : std::uint8_t { FileName = 0, Path = 1, Content = 2 };
enum class HighlightTarget : std::uint8_t { Name, Path, Snippet };

struct HighlightRange {
  HighlightTarget target = HighlightTarget::Snippet;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};

struct SearchMatch {
  MatchKind match_kind = MatchKind::Content;
  std::string snippet;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  HighlightRange highlight;
  std::optional<SearchLocation> location;  // key left out when none
  friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

struct SearchDocument {
  std::string stable_id;  // written as the objectRef
  std::string rel_path;
  std::string parent_path;
  std::string name;
  std::uint64_t total_matches = 0;
  std::vector<SearchMatch> matches;
  bool matches_truncated = false;
  // The rank of the first match's kind, 3 without matches.
  int best_rank() const {
    return matches.empty() ? 3 : static_cast<int>(matches.front().match_kind);
  }
  friend bool operator==(const SearchDocument&, const SearchDocument&) = default;
};

struct SearchResponse {
  std::string query;
  std::vector<SearchDocument> documents;
  std::uint64_t indexed_documents = 0;
  std::uint64_t matched_documents = 0;
  std::uint64_t total_matches = 0;
  std::uint64_t total_content_matches = 0;
  bool truncated = false;
  std::string index_state;
  std::vector<IndexIssue> index_issues;
};

// A stored index document read back.
struct IndexedDocument {
  std::string stable_id;
  std::string rel_path;
  std::string name;
  std::string body;
  friend bool operator==(const IndexedDocument&, const IndexedDocument&) = default;
};

// One occurrence of a query in a text, in bytes and in characters of that
// text (not of its lower-cased copy); ends exclusive.
struct Found {
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::uint64_t char_start = 0;
  std::uint64_t char_end = 0;
  friend bool operator==(const Found&, const Found&) = default;
};

std::string_view match_kind_text(MatchKind kind);
std::string_view highlight_target_text(HighlightTarget target);

// The objectRef of a document: VaultDocumentObjectRefV1 without revision hint.
void write_object_ref(core::JsonTextSink& sink, std::string_view stable_id);
void write_match(core::JsonTextSink& sink, const SearchMatch& match);
void write_document(core::JsonTextSink& sink, const SearchDocument& document);
std::string response_json(const SearchResponse& response);

}  // namespace ostrel::retrieval
