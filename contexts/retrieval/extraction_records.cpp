/*
 * Writes extraction records as JSON, or counts the bytes of that JSON without building it. The
 * write functions pass a record to the shared writers in core; the functions returning a string
 * wrap them around a text sink, and cache_byte_count uses a counting sink.
 */
#include "contexts/retrieval/extraction_records.hpp"

#include "contexts/retrieval/record_fields.hpp"

namespace ostrel::retrieval {

void write_job(core::JsonTextSink& sink, const ExtractionJob& job) {
  core::write_record(sink, job);
}
void write_result(core::JsonTextSink& sink, const ExtractionResult& result) {
  core::write_record(sink, result);
}
void write_result(core::JsonByteCount& sink, const ExtractionResult& result) {
  core::write_record(sink, result);
}
void write_cached(core::JsonTextSink& sink, const CachedExtraction& entry) {
  core::write_record(sink, entry);
}
void write_cached(core::JsonByteCount& sink, const CachedExtraction& entry) {
  core::write_record(sink, entry);
}
// The cache is a map and not a record with fields, so it goes through write_value.
void write_cache(core::JsonTextSink& sink, const ExtractionCache& cache) {
  core::write_value(sink, cache);
}
void write_cache(core::JsonByteCount& sink, const ExtractionCache& cache) {
  core::write_value(sink, cache);
}
void write_issue(core::JsonTextSink& sink, const IndexIssue& issue) {
  core::write_record(sink, issue);
}

std::string job_json(const ExtractionJob& job) {
  std::string out;
  core::JsonTextSink sink(out);
  write_job(sink, job);
  return out;
}

std::string result_json(const ExtractionResult& result) {
  std::string out;
  core::JsonTextSink sink(out);
  write_result(sink, result);
  return out;
}

std::string cache_json(const ExtractionCache& cache) {
  std::string out;
  core::JsonTextSink sink(out);
  write_cache(sink, cache);
  return out;
}

// Adds neither braces nor a comma, so whoever joins members into a whole cache object must supply
// them.
std::string cache_member_json(const std::string& rel_path, const CachedExtraction& entry) {
  std::string out;
  core::JsonTextSink sink(out);
  sink.string(rel_path);
  sink.raw(":");
  write_cached(sink, entry);
  return out;
}

// Runs the cache through the counting sink, so measuring a large cache needs no string of its
// size.
std::uint64_t cache_byte_count(const ExtractionCache& cache) {
  core::JsonByteCount count;
  write_cache(count, cache);
  return count.count();
}

}  // namespace ostrel::retrieval
