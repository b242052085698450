#pragma once
// The per-vault extraction cache file "<index dir>.extractions.json", a
// sibling of the index directory so that rebuilding the index leaves it
// alone, and the small functions of extraction shared across the index.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "contexts/retrieval/extraction_records.hpp"
#include "contexts/retrieval/extraction_store.hpp"
#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::retrieval::extraction {

inline constexpr std::uint64_t kCacheFileLimit = 67'108'864;

// True when the text after the last "." (the whole text without one),
// lower-cased, is docx, xlsx, pptx, txt, pdf or csv.
bool supported(std::string_view name);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string hash(std::span<const std::uint8_t> bytes);

// read-failed "invalid or stale extraction result", no path.
RetrievalError invalid();

std::filesystem::path cache_path(const std::filesystem::path& index_dir);
std::filesystem::path cache_temp_path(const std::filesystem::path& index_dir);

// Never fails: a missing, oversized, unreadable or damaged file is an empty
// cache; entries of another version than 4 are dropped.
ExtractionCache load_cache(const std::filesystem::path& index_dir);

// Writes the whole cache through its temporary file; any failure is invalid().
RetrievalStatus save_cache(const std::filesystem::path& index_dir, const ExtractionCache& cache);
// The same file from the kept member texts: only entries changed since the
// last save are encoded.
RetrievalStatus save_cache(const std::filesystem::path& index_dir, ExtractionStore& store);

}  // namespace ostrel::retrieval::extraction
