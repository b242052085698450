#pragma once
// Matching a query against one document again, after the index proposed it:
// occurrences in the name, the parent path and the text, their snippets,
// lines, columns and highlights, and the order of the answer.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "contexts/retrieval/extraction_records.hpp"
#include "contexts/retrieval/search_records.hpp"

namespace ostrel::retrieval {

// The relPath up to its last "/", empty without one.
std::string_view parent_path_of(std::string_view rel_path);
// The relPath after its last "/", the whole relPath without one.
std::string_view name_of(std::string_view rel_path);

// Every occurrence of the query (lower-cased as a whole) in the text
// (lower-cased character by character), left to right, without overlap,
// widened to whole characters of the text.
std::vector<Found> find_all_folded(std::string_view text, std::string_view query);

// How many occurrences find_all_folded finds, given the text already
// lower-cased character by character and the query lower-cased as a whole.
std::uint64_t count_lowered(std::string_view lowered_text, std::string_view lowered_query);

// The content match of one occurrence: its line, column, the two-line
// snippet with white space trimmed at both ends, and the highlight in it.
SearchMatch content_match(std::string_view text, const Found& found);

// File-name, path and content matches of a document, or none.
std::optional<SearchDocument> collect_document(const IndexedDocument& document,
                                               std::string_view query);

namespace extraction {
// Name and path matches as collect_document, content matches from the cached
// segments (at most 20 listed, every hit counted), or none.
std::optional<SearchDocument> collect_extracted(const IndexedDocument& document,
                                                std::string_view query,
                                                const ExtractionResult& result);
}  // namespace extraction

// Stable sort by best rank, then the lower-cased relPath, then the relPath.
void rank_documents(std::vector<SearchDocument>& documents);

// Absent: 50; 0: 1; above 100: 100.
std::uint64_t clamp_limit(std::optional<std::uint64_t> limit);

}  // namespace ostrel::retrieval
