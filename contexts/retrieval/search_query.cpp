// SearchIndex::search and search_ready: the index proposes candidates by
// their grams, every candidate is matched again in full, and the matched
// documents are ranked by our code alone (no engine scoring).
#include <map>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/ngram.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {

StoreResult<std::optional<SearchResponse>> SearchIndex::search(VaultSource& source,
                                                               std::string_view query,
                                                               std::optional<std::uint64_t> limit,
                                                               const IsCurrent& is_current) {
  using Answer = std::optional<SearchResponse>;
  std::string_view trimmed = core::trim_white_space(query);
  if (!OSTREL_TRY(make_ready(source, is_current))) return Answer();
  if (!is_current()) return Answer();
  OSTREL_TRY_VOID(reconcile_extractions(source));
  auto first = search_ready(trimmed, limit, is_current);
  if (first) return first;
  ready_.reset();
  needs_rebuild_ = true;
  if (!OSTREL_TRY(rebuild(source, is_current))) return Answer();
  OSTREL_TRY_VOID(reconcile_extractions(source));
  return search_ready(trimmed, limit, is_current);
}

StoreResult<std::optional<SearchResponse>> SearchIndex::search_ready(
    std::string_view trimmed_query, std::optional<std::uint64_t> limit, const IsCurrent& is_current) {
  using Answer = std::optional<SearchResponse>;
  ReadyIndex& ready = *ready_;
  auto count = ready.index->document_count();
  if (!count) return core::fail(index_error(count.error()));

  std::map<std::string, IndexedDocument> candidates;
  for (SchemaField field : {ready.fields.name_search, ready.fields.path_search, ready.fields.body_search}) {
    if (!is_current()) return Answer();
    auto grams = query_grams(trimmed_query);
    if (grams.empty()) continue;
    auto hits = ready.index->match_all(field, grams, std::max<std::uint64_t>(*count, 1));
    if (!hits) return core::fail(index_error(hits.error()));
    for (DocId id : *hits) {
      auto stored = ready.index->fetch(id);
      if (!stored) return core::fail(index_error(stored.error()));
      auto document = OSTREL_TRY(decode_document(*stored, ready.fields));
      std::string key = document.stable_id;
      candidates.try_emplace(std::move(key), std::move(document));
    }
  }

  std::vector<SearchDocument> documents;
  for (const auto& [_, candidate] : candidates) {
    auto cached = extractions_.find(candidate.rel_path);
    auto matched = cached != extractions_.end()
                       ? extraction::collect_extracted(candidate, trimmed_query, cached->second.result)
                       : collect_document(candidate, trimmed_query);
    if (matched) documents.push_back(std::move(*matched));
  }
  rank_documents(documents);

  SearchResponse response;
  response.query = std::string(trimmed_query);
  std::uint64_t keep = clamp_limit(limit);
  response.matched_documents = documents.size();
  for (const auto& d : documents) {
    response.total_matches += d.total_matches;
    std::uint64_t listed_other = 0;
    for (const auto& m : d.matches) {
      if (m.match_kind != MatchKind::Content) ++listed_other;
    }
    response.total_content_matches += d.total_matches - listed_other;
  }
  response.truncated = documents.size() > keep;
  if (documents.size() > keep) documents.resize(keep);
  response.documents = std::move(documents);
  response.indexed_documents = *count;
  bool pending = false;
  for (const auto& issue : issues_) pending = pending || issue.state == "pending";
  response.index_state = issues_.empty() ? "ready" : pending ? "indexing" : "partial";
  response.index_issues = issues_;
  return Answer(std::move(response));
}

}  // namespace ostrel::retrieval
