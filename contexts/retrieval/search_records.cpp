/*
 * Turns search answers into JSON text. `response_json` points a sink at a fresh string and hands
 * the whole response to `core::write_record`, while smaller writers put one part on a sink the
 * caller passes in.
 */
#include "contexts/retrieval/search_records.hpp"

#include "contexts/retrieval/record_fields.hpp"

namespace ostrel::retrieval {

std::string_view match_kind_text(MatchKind kind) {
  switch (kind) {
    case MatchKind::FileName: return "file-name";
    case MatchKind::Path: return "path";
    case MatchKind::Content: return "content";
  }
  // Reached only by a value outside the enumerators, which then reads as content.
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

// The first raw piece stops after a colon and the second starts with a comma, so exactly one value
// fits between.
void write_object_ref(core::JsonTextSink& sink, std::string_view stable_id) {
  sink.raw(
      R"({"schemaVersion":1,"namespace":"ostrel.knowledge","objectType":"vault-document","ownerContext":"knowledge","stableId":)");
  sink.string(stable_id);
  sink.raw(R"(,"revisionHint":null})");
}

void write_match(core::JsonTextSink& sink, const SearchMatch& match) {
  core::write_record(sink, match);
}

void write_document(core::JsonTextSink& sink, const SearchDocument& document) {
  core::write_record(sink, document);
}

std::string response_json(const SearchResponse& response) {
  std::string out;
  core::JsonTextSink sink(out);
  core::write_record(sink, response);
  return out;
}

}  // namespace ostrel::retrieval
