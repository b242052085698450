#include "contexts/retrieval/search_records.hpp"

namespace ostrel::retrieval {

namespace {

void key(TextSink& sink, std::string_view name, bool first = false) {
  if (!first) sink.raw(",");
  sink.string(name);
  sink.raw(":");
}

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
  sink.raw(R"({"schemaVersion":1,"namespace":"ostrel.knowledge","objectType":"vault-document","ownerContext":"knowledge","stableId":)");
  sink.string(stable_id);
  sink.raw(R"(,"revisionHint":null})");
}

void write_match(TextSink& sink, const SearchMatch& match) {
  sink.raw("{");
  key(sink, "matchKind", true);
  sink.string(match_kind_text(match.match_kind));
  key(sink, "snippet");
  sink.string(match.snippet);
  key(sink, "line");
  optional_uint(sink, match.line);
  key(sink, "column");
  optional_uint(sink, match.column);
  key(sink, "highlight");
  sink.raw("{");
  key(sink, "target", true);
  sink.string(highlight_target_text(match.highlight.target));
  key(sink, "start");
  sink.uint(match.highlight.start);
  key(sink, "end");
  sink.uint(match.highlight.end);
  sink.raw("}");
  if (match.location) {
    key(sink, "location");
    write_location(sink, *match.location);
  }
  sink.raw("}");
}

void write_document(TextSink& sink, const SearchDocument& document) {
  sink.raw("{");
  key(sink, "objectRef", true);
  write_object_ref(sink, document.stable_id);
  key(sink, "relPath");
  sink.string(document.rel_path);
  key(sink, "parentPath");
  sink.string(document.parent_path);
  key(sink, "name");
  sink.string(document.name);
  key(sink, "totalMatches");
  sink.uint(document.total_matches);
  key(sink, "matches");
  sink.raw("[");
  for (std::size_t i = 0; i < document.matches.size(); ++i) {
    if (i) sink.raw(",");
    write_match(sink, document.matches[i]);
  }
  sink.raw("]");
  key(sink, "matchesTruncated");
  sink.raw(document.matches_truncated ? "true" : "false");
  sink.raw("}");
}

std::string response_json(const SearchResponse& response) {
  std::string out;
  TextSink sink(out);
  sink.raw("{");
  key(sink, "query", true);
  sink.string(response.query);
  key(sink, "documents");
  sink.raw("[");
  for (std::size_t i = 0; i < response.documents.size(); ++i) {
    if (i) sink.raw(",");
    write_document(sink, response.documents[i]);
  }
  sink.raw("]");
  key(sink, "indexedDocuments");
  sink.uint(response.indexed_documents);
  key(sink, "matchedDocuments");
  sink.uint(response.matched_documents);
  key(sink, "totalMatches");
  sink.uint(response.total_matches);
  key(sink, "totalContentMatches");
  sink.uint(response.total_content_matches);
  key(sink, "truncated");
  sink.raw(response.truncated ? "true" : "false");
  key(sink, "indexState");
  sink.string(response.index_state);
  key(sink, "indexIssues");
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
