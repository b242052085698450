#include "contexts/retrieval/extraction_records.hpp"

namespace ostrel::retrieval {

namespace {

template <class Sink>
void write_result_any(Sink& sink, const ExtractionResult& result) {
  sink.raw("{");
  json_key(sink, "segments", true);
  sink.raw("[");
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    if (i) sink.raw(",");
    sink.raw("{");
    json_key(sink, "text", true);
    sink.string(result.segments[i].text);
    json_key(sink, "location");
    write_location(sink, result.segments[i].location);
    sink.raw("}");
  }
  sink.raw("]");
  json_key(sink, "warnings");
  sink.raw("[");
  for (std::size_t i = 0; i < result.warnings.size(); ++i) {
    if (i) sink.raw(",");
    sink.string(result.warnings[i]);
  }
  sink.raw("]");
  json_key(sink, "error");
  if (result.error) {
    sink.string(*result.error);
  } else {
    sink.null();
  }
  sink.raw("}");
}

template <class Sink>
void write_cached_any(Sink& sink, const CachedExtraction& entry) {
  sink.raw("{");
  json_key(sink, "version", true);
  sink.uint(entry.version);
  json_key(sink, "stableId");
  sink.string(entry.stable_id);
  json_key(sink, "hash");
  sink.string(entry.hash);
  json_key(sink, "result");
  write_result_any(sink, entry.result);
  sink.raw("}");
}

template <class Sink>
void write_cache_any(Sink& sink, const ExtractionCache& cache) {
  sink.raw("{");
  bool first = true;
  for (const auto& [rel_path, entry] : cache) {
    if (!first) sink.raw(",");
    first = false;
    sink.string(rel_path);
    sink.raw(":");
    write_cached_any(sink, entry);
  }
  sink.raw("}");
}

}  // namespace

void write_job(TextSink& sink, const ExtractionJob& job) {
  sink.raw("{");
  json_key(sink, "relPath", true);
  sink.string(job.rel_path);
  json_key(sink, "stableId");
  sink.string(job.stable_id);
  json_key(sink, "sourceHash");
  sink.string(job.source_hash);
  json_key(sink, "bytes");
  std::string digits;
  digits.reserve(job.bytes.size() * 4 + 2);
  digits.push_back('[');
  for (std::size_t i = 0; i < job.bytes.size(); ++i) {
    if (i) digits.push_back(',');
    unsigned v = job.bytes[i];
    if (v >= 100) digits.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) digits.push_back(static_cast<char>('0' + v / 10 % 10));
    digits.push_back(static_cast<char>('0' + v % 10));
  }
  digits.push_back(']');
  sink.raw(digits);
  sink.raw("}");
}

void write_result(TextSink& sink, const ExtractionResult& result) {
  write_result_any(sink, result);
}
void write_result(ByteCount& sink, const ExtractionResult& result) {
  write_result_any(sink, result);
}
void write_cached(TextSink& sink, const CachedExtraction& entry) { write_cached_any(sink, entry); }
void write_cached(ByteCount& sink, const CachedExtraction& entry) { write_cached_any(sink, entry); }
void write_cache(TextSink& sink, const ExtractionCache& cache) { write_cache_any(sink, cache); }
void write_cache(ByteCount& sink, const ExtractionCache& cache) { write_cache_any(sink, cache); }

void write_issue(TextSink& sink, const IndexIssue& issue) {
  sink.raw("{");
  json_key(sink, "relPath", true);
  sink.string(issue.rel_path);
  json_key(sink, "state");
  sink.string(issue.state);
  json_key(sink, "message");
  sink.string(issue.message);
  sink.raw("}");
}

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
