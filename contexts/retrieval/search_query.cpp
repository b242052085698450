// SearchIndex::search and search_ready: the index proposes candidates by
// their grams, every candidate is matched again in full, and the matched
// documents are ranked by our code alone (no engine scoring).
#include <algorithm>
#include <map>
#include <set>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/lower_case.hpp"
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
    std::string_view trimmed_query, std::optional<std::uint64_t> limit,
    const IsCurrent& is_current) {
  using Answer = std::optional<SearchResponse>;
  ReadyIndex& ready = *ready_;
  auto count = ready.index->document_count();
  if (!count) return core::fail(index_error(count.error()));

  // Each stored document is fetched once, however many fields propose it.
  std::map<std::string, IndexedDocument> candidates;
  std::set<DocId> fetched;
  for (SchemaField field :
       {ready.fields.name_search, ready.fields.path_search, ready.fields.body_search}) {
    if (!is_current()) return Answer();
    auto grams = query_grams(trimmed_query);
    if (grams.empty()) continue;
    auto hits = ready.index->match_all(field, grams, std::max<std::uint64_t>(*count, 1));
    if (!hits) return core::fail(index_error(hits.error()));
    for (DocId id : *hits) {
      if (!fetched.insert(id).second) continue;
      auto stored = ready.index->fetch(id);
      if (!stored) return core::fail(index_error(stored.error()));
      auto document = OSTREL_TRY(decode_document(*stored, ready.fields));
      std::string key = document.stable_id;
      candidates.try_emplace(std::move(key), std::move(document));
    }
  }

  // Ranking needs only each document's best kind and counts; the match
  // records with their snippets are built for the documents returned.
  struct Matched {
    const IndexedDocument* candidate;
    std::optional<SearchDocument> extracted;  // built in full: at most 20 matches
    int rank;
    std::uint64_t total;
    std::uint64_t listed_other;
  };
  std::vector<Matched> matched;
  for (const auto& [_, candidate] : candidates) {
    auto cached = extractions_.find(candidate.rel_path);
    if (cached != extractions_.end()) {
      auto d = extraction::collect_extracted(candidate, trimmed_query, cached->second.result);
      if (!d) continue;
      std::uint64_t other = 0;
      for (const auto& m : d->matches) other += m.match_kind != MatchKind::Content;
      int rank = d->best_rank();
      std::uint64_t total = d->total_matches;
      matched.push_back(Matched{&candidate, std::move(d), rank, total, other});
      continue;
    }
    auto names = find_all_folded(candidate.name, trimmed_query).size();
    auto parents = find_all_folded(parent_path_of(candidate.rel_path), trimmed_query).size();
    auto bodies = find_all_folded(candidate.body, trimmed_query).size();
    std::uint64_t total = names + parents + bodies;
    if (total == 0) continue;
    int rank = names ? 0 : parents ? 1 : 2;
    matched.push_back(Matched{&candidate, std::nullopt, rank, total, names + parents});
  }
  std::vector<std::string> lowered;
  lowered.reserve(matched.size());
  std::vector<std::size_t> order(matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    lowered.push_back(lower_whole(matched[i].candidate->rel_path));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (matched[a].rank != matched[b].rank) return matched[a].rank < matched[b].rank;
    if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
    return matched[a].candidate->rel_path < matched[b].candidate->rel_path;
  });

  SearchResponse response;
  response.query = std::string(trimmed_query);
  std::uint64_t keep = clamp_limit(limit);
  response.matched_documents = matched.size();
  for (const auto& m : matched) {
    response.total_matches += m.total;
    response.total_content_matches += m.total - m.listed_other;
  }
  response.truncated = matched.size() > keep;
  for (std::size_t i = 0; i < order.size() && i < keep; ++i) {
    auto& m = matched[order[i]];
    response.documents.push_back(m.extracted ? std::move(*m.extracted)
                                             : *collect_document(*m.candidate, trimmed_query));
  }
  response.indexed_documents = *count;
  bool pending = false;
  for (const auto& issue : issues_) pending = pending || issue.state == "pending";
  response.index_state = issues_.empty() ? "ready" : pending ? "indexing" : "partial";
  response.index_issues = issues_;
  return Answer(std::move(response));
}

}  // namespace ostrel::retrieval
