#pragma once
// Strict readers of the extraction records and locations, from an already
// parsed JSON value (command arguments) and from JSON text (the cache file).
// Both accept and refuse the same inputs; only text can repeat a member,
// which is refused for every member a record knows. Messages name the
// record ("struct ExtractionResult") and the problem in the reader's forms.
// Each record is read by its field table (record_fields.hpp).
#include <string>
#include <string_view>

#include "contexts/retrieval/extraction_records.hpp"
#include "contexts/retrieval/search_location.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::retrieval {

// Parses text with nesting bounded at 128 and repeated members kept (in
// document order), so that the record readers can refuse them.
core::Result<core::OrderedJson> parse_text_keeping_duplicates(std::string_view text);

core::Result<SearchLocation> read_location(const core::Json& value);
core::Result<SearchLocation> read_location(const core::OrderedJson& value);
core::Result<ExtractionResult> read_result(const core::Json& value);
core::Result<ExtractionResult> read_result(const core::OrderedJson& value);
core::Result<CachedExtraction> read_cached(const core::OrderedJson& value);

// The cache file's text: an object of relPath -> CachedExtraction; a relPath
// given twice keeps its last entry; only white space may follow.
core::Result<ExtractionCache> read_cache_text(std::string_view text);

}  // namespace ostrel::retrieval
