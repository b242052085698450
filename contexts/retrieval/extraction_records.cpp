#include "contexts/retrieval/extraction_records.hpp"

#include "contexts/retrieval/record_fields.hpp"

namespace ostrel::retrieval {

void write_job(TextSink& sink, const ExtractionJob& job) { write_record(sink, job); }
void write_result(TextSink& sink, const ExtractionResult& result) { write_record(sink, result); }
void write_result(ByteCount& sink, const ExtractionResult& result) { write_record(sink, result); }
void write_cached(TextSink& sink, const CachedExtraction& entry) { write_record(sink, entry); }
void write_cached(ByteCount& sink, const CachedExtraction& entry) { write_record(sink, entry); }
void write_cache(TextSink& sink, const ExtractionCache& cache) { write_value(sink, cache); }
void write_cache(ByteCount& sink, const ExtractionCache& cache) { write_value(sink, cache); }
void write_issue(TextSink& sink, const IndexIssue& issue) { write_record(sink, issue); }

std::string job_json(const ExtractionJob& job) {
  std::string out;
  TextSink sink(out);
  write_job(sink, job);
  return out;
}

std::string result_json(const ExtractionResult& result) {
  std::string out;
  TextSink sink(out);
  write_result(sink, result);
  return out;
}

std::string cache_json(const ExtractionCache& cache) {
  std::string out;
  TextSink sink(out);
  write_cache(sink, cache);
  return out;
}

std::uint64_t cache_byte_count(const ExtractionCache& cache) {
  ByteCount count;
  write_cache(count, cache);
  return count.count();
}

}  // namespace ostrel::retrieval
