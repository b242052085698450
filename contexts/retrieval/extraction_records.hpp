#pragma once
// The records of text extraction: the job handed to the UI, the result it
// returns, the cache entry kept per file, and the per-file index issue. All
// are written compactly with their members in the order declared here; the
// strict readers are in record_json.hpp.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contexts/retrieval/search_location.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::retrieval {

struct ExtractionJob {
  std::string rel_path;
  std::string stable_id;
  std::string source_hash;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ExtractionJob&, const ExtractionJob&) = default;
};

struct SearchSegment {
  std::string text;
  SearchLocation location;
  friend bool operator==(const SearchSegment&, const SearchSegment&) = default;
};

struct ExtractionResult {
  std::vector<SearchSegment> segments;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  friend bool operator==(const ExtractionResult&, const ExtractionResult&) = default;
};

inline constexpr std::uint32_t kCachedExtractionVersion = 4;

struct CachedExtraction {
  std::uint32_t version = kCachedExtractionVersion;
  std::string stable_id;
  std::string hash;
  ExtractionResult result;
  // In memory only, and so changeable through a const entry: the text is in
  // the current search index.
  mutable bool projected = false;
  // In memory only: each segment's text lower-cased character by character,
  // made by the first search that needs it.
  mutable std::shared_ptr<const std::vector<std::string>> lowered_segments;
};

// relPath -> entry, in ascending byte order of the relPath.
using ExtractionCache = std::map<std::string, CachedExtraction>;

struct IndexIssue {
  std::string rel_path;
  std::string state;  // "pending", "failed" or "partial"
  std::string message;
  friend bool operator==(const IndexIssue&, const IndexIssue&) = default;
};

void write_job(core::JsonTextSink& sink, const ExtractionJob& job);
void write_result(core::JsonTextSink& sink, const ExtractionResult& result);
void write_result(core::JsonByteCount& sink, const ExtractionResult& result);
void write_cached(core::JsonTextSink& sink, const CachedExtraction& entry);
void write_cached(core::JsonByteCount& sink, const CachedExtraction& entry);
void write_cache(core::JsonTextSink& sink, const ExtractionCache& cache);
void write_cache(core::JsonByteCount& sink, const ExtractionCache& cache);
void write_issue(core::JsonTextSink& sink, const IndexIssue& issue);

std::string job_json(const ExtractionJob& job);
std::string result_json(const ExtractionResult& result);
std::string cache_json(const ExtractionCache& cache);
// The member of `entry` in cache_json: the quoted relPath, ":" and the entry.
std::string cache_member_json(const std::string& rel_path, const CachedExtraction& entry);
std::uint64_t cache_byte_count(const ExtractionCache& cache);

}  // namespace ostrel::retrieval
