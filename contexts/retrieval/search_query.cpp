// SearchIndex::search and search_ready: the index proposes candidates by
// their grams, every candidate is matched again in full, and the matched
// documents are ranked by our code alone (no engine scoring).
#include <algorithm>
#include <deque>
#include <vector>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/lower_case.hpp"
#include "contexts/retrieval/ngram.hpp"
#include "contexts/retrieval/probed_table.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "platform/core/parallel_for.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {

namespace {

// The stableIds already taken by a query, by the hash each text carries.
class TakenIds {
 public:
  void reserve(std::size_t count) { slots_.reserve(count); }
  // False when a text with the same stableId was taken before.
  bool take(const MatchText* text) {
    auto same = [&](const Taken& t) { return t.text->stable_id == text->stable_id; };
    if (slots_.find(text->stable_id_hash, same)) return false;
    slots_.add(text->stable_id_hash, Taken{0, text});
    return true;
  }

 private:
  struct Taken {
    std::size_t hash = 0;
    const MatchText* text = nullptr;
  };
  ProbedTable<Taken> slots_;
};

bool holds_all(std::string_view lowered, const std::vector<std::string>& grams) {
  for (const auto& gram : grams) {
    if (count_lowered(lowered, gram) == 0) return false;
  }
  return true;
}

}  // namespace

RetrievalResult<std::optional<SearchResponse>> SearchIndex::search(
    VaultSource& source, std::string_view query, std::optional<std::uint64_t> limit,
    const IsCurrent& is_current) {
  using Answer = std::optional<SearchResponse>;
  std::string_view trimmed = core::trim_white_space(query);
  if (!OSTREL_TRY(make_ready(source, is_current))) return Answer();
  if (!is_current()) return Answer();
  drop_unheld_matches();
  OSTREL_TRY_VOID(reconcile_extractions(source));
  auto first = search_ready(trimmed, limit, is_current);
  // A saved file that changed while it was scanned answers nothing: the
  // search is made again without it.
  if (first && drop_unheld_matches()) first = search_ready(trimmed, limit, is_current);
  if (first) return first;
  drop_ready();
  needs_rebuild_ = true;
  if (!OSTREL_TRY(rebuild(source, is_current))) return Answer();
  OSTREL_TRY_VOID(reconcile_extractions(source));
  return search_ready(trimmed, limit, is_current);
}

RetrievalResult<std::optional<SearchResponse>> SearchIndex::search_ready(
    std::string_view trimmed_query, std::optional<std::uint64_t> limit,
    const IsCurrent& is_current) {
  using Answer = std::optional<SearchResponse>;
  ReadyIndex& ready = *ready_;
  auto count = ready.index->document_count();
  if (!count) return core::fail(index_error(count.error()));

  // Each stored document is taken once, however many fields propose it:
  // from the match cache, or fetched, decoded and lower-cased into it.
  const bool fill_later = fill_matches(*count);
  MatchCache& cache = *ready.matches;
  using Candidate = TypedPrefix::Candidate;
  // The first document found for each stableId stays.
  std::deque<MatchText> uncached;
  std::vector<Candidate> candidates;
  auto grams = query_grams(trimmed_query);
  std::string needle = lower_whole(trimmed_query);
  // With every document in memory and no stableId shared, the candidates'
  // order decides nothing, and a document whose text holds the query holds
  // its grams: the scan below finds what the engine's candidates would.
  const bool in_memory = cache.size() == *count && cache.shared_stable_ids() == 0;
  if (in_memory) {
    if (!is_current()) return Answer();
    if (!grams.empty()) {
      // A document that holds this query holds every part of it, so while
      // the user types on, only what the shorter query matched is scanned.
      const bool narrows = last_prefix_ && last_prefix_->generation == cache.generation() &&
                           last_prefix_->extraction_epoch == extraction_epoch_ &&
                           needle.find(last_prefix_->needle) != std::string::npos;
      if (narrows) {
        candidates = std::move(last_prefix_->matched);
      } else {
        candidates.reserve(cache.size());
        cache.each([&](DocId id, const MatchText& text) { candidates.push_back({id, &text}); });
      }
    }
  } else {
    TakenIds ids;
    for (SchemaField field :
         {ready.fields.name_search, ready.fields.path_search, ready.fields.body_search}) {
      if (!is_current()) return Answer();
      if (grams.empty()) continue;
      auto hits = ready.index->match_all(field, grams, std::max<std::uint64_t>(*count, 1));
      if (!hits) return core::fail(index_error(hits.error()));
      candidates.reserve(candidates.size() + hits->size());
      ids.reserve(candidates.size() + hits->size());
      for (DocId id : *hits) {
        const MatchText* text = cache.find(id);
        if (!text) {
          auto stored = ready.index->fetch(id);
          if (!stored) return core::fail(index_error(stored.error()));
          auto made = match_text_of(OSTREL_TRY(decode_document(*stored, ready.fields)));
          text = cache.fits(made) ? cache.insert(id, std::move(made))
                                  : &uncached.emplace_back(std::move(made));
        }
        if (ids.take(text)) candidates.push_back(Candidate{id, text});
      }
    }
  }
  last_prefix_.reset();

  // The scan below only reads, so it may run on several threads: the
  // extracted texts it counts in are lower-cased first.
  if (!extractions_.empty() && !candidates.empty()) {
    for (auto& [_, entry] : extractions_) {
      if (entry.lowered_segments) continue;
      auto lowered = std::make_shared<std::vector<std::string>>();
      for (const auto& segment : entry.result.segments) {
        lowered->push_back(lower_each(segment.text));
      }
      entry.lowered_segments = std::move(lowered);
    }
  }

  // Ranking needs only each document's best kind and counts; the match
  // records with their snippets are built for the documents returned.
  struct Matched {
    Candidate candidate;
    const CachedExtraction* extraction;
    int rank;
    std::uint64_t total;
    std::uint64_t listed_other;
  };
  auto scan = [&](std::size_t begin, std::size_t end, std::vector<Matched>& out) {
    // The documents of one folder come one after another: their parent
    // path is counted once.
    std::string_view last_parent;
    std::uint64_t last_parents = 0;
    bool have_last_parent = false;
    std::string path_key;
    for (std::size_t c = begin; c < end; ++c) {
      const Candidate& candidate = candidates[c];
      const MatchText& text = *candidate.text;
      auto names = count_lowered(text.lowered_name, needle);
      if (!have_last_parent || text.lowered_parent != last_parent) {
        last_parent = text.lowered_parent;
        last_parents = count_lowered(last_parent, needle);
        have_last_parent = true;
      }
      auto parents = last_parents;
      std::uint64_t content = 0;
      const CachedExtraction* extraction = nullptr;
      auto cached = extractions_.end();
      if (!extractions_.empty()) {
        // One key per scan, so that looking up costs no allocation per candidate.
        path_key.assign(text.rel_path);
        cached = extractions_.find(path_key);
      }
      if (cached != extractions_.end()) {
        // Counted segment by segment, as collect_extracted finds them.
        extraction = &cached->second;
        for (const auto& segment : *extraction->lowered_segments) {
          content += count_lowered(segment, needle);
        }
      } else {
        content = count_lowered(text.lowered_body, needle);
      }
      std::uint64_t total = names + parents + content;
      if (total == 0) continue;
      // Counted from its extracted segments, a document the engine would
      // not have proposed stays out.
      if (in_memory && extraction && names + parents == 0 && !holds_all(text.lowered_name, grams) &&
          !holds_all(text.lowered_parent, grams) && !holds_all(text.lowered_body, grams)) {
        continue;
      }
      int rank = names ? 0 : parents ? 1 : 2;
      out.push_back(Matched{candidate, extraction, rank, total, names + parents});
    }
  };
  std::vector<Matched> matched;
  // Below this many candidates a scan is quicker than starting threads.
  constexpr std::size_t kParallelScan = 8192;
  constexpr std::size_t kScanChunk = 2048;
  if (candidates.size() < kParallelScan) {
    scan(0, candidates.size(), matched);
  } else {
    // Chunks keep their order, so the answer is the one a single scan gives.
    const std::size_t chunks = (candidates.size() + kScanChunk - 1) / kScanChunk;
    std::vector<std::vector<Matched>> parts(chunks);
    core::parallel_for(candidates.size(), kScanChunk, core::parallel_workers(),
                       [&](std::size_t begin, std::size_t end, std::size_t) {
                         scan(begin, end, parts[begin / kScanChunk]);
                       });
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    matched.reserve(total);
    for (auto& part : parts) matched.insert(matched.end(), part.begin(), part.end());
  }
  if (in_memory && !grams.empty()) {
    TypedPrefix memo{needle, cache.generation(), extraction_epoch_, {}};
    memo.matched.reserve(matched.size());
    for (const auto& m : matched) memo.matched.push_back(m.candidate);
    last_prefix_ = std::move(memo);
  }
  // Rank, lower-cased relPath, relPath, then stableId: a total order, so
  // sorting only the listed head gives what a stable sort of every document
  // in stableId order would.
  std::vector<std::size_t> order(matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) order[i] = i;
  auto before = [&](std::size_t a, std::size_t b) {
    if (matched[a].rank != matched[b].rank) return matched[a].rank < matched[b].rank;
    const MatchText& ta = *matched[a].candidate.text;
    const MatchText& tb = *matched[b].candidate.text;
    if (ta.sort_key != tb.sort_key) return ta.sort_key < tb.sort_key;
    if (ta.rel_path != tb.rel_path) return ta.rel_path < tb.rel_path;
    return ta.stable_id < tb.stable_id;
  };
  std::uint64_t keep = clamp_limit(limit);
  std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(keep, order.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(head), order.end(),
                    before);

  SearchResponse response;
  response.query = std::string(trimmed_query);
  response.matched_documents = matched.size();
  for (const auto& m : matched) {
    response.total_matches += m.total;
    response.total_content_matches += m.total - m.listed_other;
  }
  response.truncated = matched.size() > keep;
  for (std::size_t i = 0; i < head; ++i) {
    auto& m = matched[order[i]];
    if (m.extraction) {
      const MatchText& text = *m.candidate.text;
      IndexedDocument document{
          std::string(text.stable_id), std::string(text.rel_path), std::string(text.name), {}};
      auto collected = extraction::collect_extracted(document, trimmed_query, m.extraction->result);
      if (!collected) {
        return core::fail(index_io_error("an extracted text changed while it was searched"));
      }
      response.documents.push_back(std::move(*collected));
      continue;
    }
    // The cache holds no original text: the few listed documents are
    // fetched again for their snippets.
    auto stored = ready.index->fetch(m.candidate.id);
    if (!stored) return core::fail(index_error(stored.error()));
    auto document = OSTREL_TRY(decode_document(*stored, ready.fields));
    auto collected = collect_document(document, trimmed_query);
    if (!collected) {
      return core::fail(index_io_error("a stored document changed while it was searched"));
    }
    response.documents.push_back(std::move(*collected));
  }
  response.indexed_documents = *count;
  bool pending = false;
  for (const auto& issue : issues_) pending = pending || issue.state == "pending";
  response.index_state = issues_.empty() ? "ready" : pending ? "indexing" : "partial";
  response.index_issues = issues_;
  // Started once this answer is ready, so that it does not compete with it.
  if (fill_later) start_background_fill(*count);
  return Answer(std::move(response));
}

}  // namespace ostrel::retrieval
