#include "contexts/retrieval/search_records.hpp"

namespace ostrel::retrieval {

namespace {

void optional_uint(TextSink& sink, const std::optional<std::uint64_t>& value) {
  if (value) {
    sink.uint(*value);
  } else {
    sink.null();
  }
}

}  // namespace

std::string_view match_kind_text(MatchKind kind) {
  switch (kind) {
    case MatchKind::FileName: return "file-name";
    case MatchKind::Path: return "path";
    case MatchKind::Content: return "content";
  }
  return "content";
}

std::string_view highlight_target_text(HighlightTarget target) {
  switch (target) {
    case HighlightTarget::Name: return "name";
    case HighlightTarget::Path: return "path";
    case HighlightTarget::Snippet: return "snippet";
  }
  return "snippet";
}

void write_object_ref(TextSink& sink, std::string_view stable_id) {
  sink.raw(
      R"({"schemaVersion":1,"namespace":"ostrel.knowledge","objectType":"vault-document","ownerContext":"knowledge","stableId":)");
  sink.string(stable_id);
  sink.raw(R"(,"revisionHint":null})");
}

void write_match(TextSink& sink, const SearchMatch& match) {
  sink.raw("{");
  json_key(sink, "matchKind", true);
  sink.string(match_kind_text(match.match_kind));
  json_key(sink, "snippet");
  sink.string(match.snippet);
  json_key(sink, "line");
  optional_uint(sink, match.line);
  json_key(sink, "column");
  optional_uint(sink, match.column);
  json_key(sink, "highlight");
  sink.raw("{");
  json_key(sink, "target", true);
  sink.string(highlight_target_text(match.highlight.target));
  json_key(sink, "start");
  sink.uint(match.highlight.start);
  json_key(sink, "end");
  sink.uint(match.highlight.end);
  sink.raw("}");
  if (match.location) {
    json_key(sink, "location");
    write_location(sink, *match.location);
  }
  sink.raw("}");
}

void write_document(TextSink& sink, const SearchDocument& document) {
  sink.raw("{");
  json_key(sink, "objectRef", true);
  write_object_ref(sink, document.stable_id);
  json_key(sink, "relPath");
  sink.string(document.rel_path);
  json_key(sink, "parentPath");
  sink.string(document.parent_path);
  json_key(sink, "name");
  sink.string(document.name);
  json_key(sink, "totalMatches");
  sink.uint(document.total_matches);
  json_key(sink, "matches");
  sink.raw("[");
  for (std::size_t i = 0; i < document.matches.size(); ++i) {
    if (i) sink.raw(",");
    write_match(sink, document.matches[i]);
  }
  sink.raw("]");
  json_key(sink, "matchesTruncated");
  sink.raw(document.matches_truncated ? "true" : "false");
  sink.raw("}");
}

std::string response_json(const SearchResponse& response) {
  std::string out;
  TextSink sink(out);
  sink.raw("{");
  json_key(sink, "query", true);
  sink.string(response.query);
  json_key(sink, "documents");
  sink.raw("[");
  for (std::size_t i = 0; i < response.documents.size(); ++i) {
    if (i) sink.raw(",");
    write_document(sink, response.documents[i]);
  }
  sink.raw("]");
  json_key(sink, "indexedDocuments");
  sink.uint(response.indexed_documents);
  json_key(sink, "matchedDocuments");
  sink.uint(response.matched_documents);
  json_key(sink, "totalMatches");
  sink.uint(response.total_matches);
  json_key(sink, "totalContentMatches");
  sink.uint(response.total_content_matches);
  json_key(sink, "truncated");
  sink.raw(response.truncated ? "true" : "false");
  json_key(sink, "indexState");
  sink.string(response.index_state);
  json_key(sink, "indexIssues");
  sink.raw("[");
  for (std::size_t i = 0; i < response.index_issues.size(); ++i) {
    if (i) sink.raw(",");
    write_issue(sink, response.index_issues[i]);
  }
  sink.raw("]");
  sink.raw("}");
  return out;
}

}  // namespace ostrel::retrieval
