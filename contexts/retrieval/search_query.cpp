// SearchIndex::search and search_ready: the index proposes candidates by
// their grams, every candidate is matched again in full, and the matched
// documents are ranked by our code alone (no engine scoring).
#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/lower_case.hpp"
#include "contexts/retrieval/ngram.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "platform/core/parallel_for.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {

namespace {

// The stableIds already taken by a query, by the hash each text carries:
// open addressing over a table at least twice the candidates' number.
class TakenIds {
 public:
  void reserve(std::size_t count) {
    std::size_t want = 16;
    while (want < 2 * count) want *= 2;
    if (want <= slots_.size()) return;
    std::vector<const MatchText*> old = std::move(slots_);
    slots_.assign(want, nullptr);
    for (const MatchText* text : old) {
      if (text) place(text);
    }
  }
  // False when a text with the same stableId was taken before.
  bool take(const MatchText* text) {
    if (2 * (used_ + 1) > slots_.size()) reserve(used_ + 1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = text->stable_id_hash & mask;; i = (i + 1) & mask) {
      const MatchText* there = slots_[i];
      if (!there) break;
      if (there->stable_id_hash == text->stable_id_hash && there->stable_id == text->stable_id)
        return false;
    }
    place(text);
    ++used_;
    return true;
  }

 private:
  void place(const MatchText* text) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = text->stable_id_hash & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = text;
  }
  std::vector<const MatchText*> slots_;
  std::size_t used_ = 0;
};

bool holds_all(std::string_view lowered, const std::vector<std::string>& grams) {
  for (const auto& gram : grams) {
    if (count_lowered(lowered, gram) == 0) return false;
  }
  return true;
}

// Reads every stored document into the empty cache on several threads, a
// range of ids each on a connection of its own, and keeps them in id order
// as far as the budget goes. False (the cache untouched) when the ranges
// could not be read as one state of the index: the caller reads in one pass.
bool fill_in_parallel(ReadyIndex& ready, MatchCache& cache, std::uint64_t count) {
  constexpr std::uint64_t kParallelFill = 1024;
  if (count < kParallelFill) return false;
  auto bounds = ready.index->id_bounds();
  auto before = ready.index->data_version();
  if (!bounds || !*bounds || !before) return false;
  const auto [low, high] = **bounds;
  const std::size_t workers = core::parallel_workers();
  const std::size_t ranges = 4 * workers;
  const auto span = static_cast<std::uint64_t>(high - low) + 1;
  const std::uint64_t step = (span + ranges - 1) / ranges;
  struct Part {
    std::vector<std::pair<DocId, MatchText>> texts;
    bool whole = true;
    // Stopped once the ranges together read more than the budget.
    bool cut = false;
  };
  std::vector<Part> parts(ranges);
  std::atomic<std::uint64_t> bytes{0};
  core::parallel_for(ranges, 1, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint64_t from = static_cast<std::uint64_t>(r) * step;
      if (from >= span) continue;
      const DocId first = low + static_cast<DocId>(from);
      const DocId last = low + static_cast<DocId>(std::min(span, from + step) - 1);
      Part& part = parts[r];
      auto read =
          ready.index->each_document_between(first, last, [&](DocId id, StoredFields&& stored) {
            auto document = decode_document(stored, ready.fields);
            if (!document) {
              part.whole = false;
              return false;
            }
            auto& [_, text] = part.texts.emplace_back(id, match_text_of(*document));
            if (bytes.fetch_add(MatchCache::footprint(text)) > cache.budget()) {
              part.cut = true;
              return false;
            }
            return true;
          });
      if (!read) part.whole = false;
    }
  });
  auto after = ready.index->data_version();
  std::uint64_t total = 0;
  bool cut = false;
  for (const auto& part : parts) {
    if (!part.whole) return false;
    total += part.texts.size();
    cut = cut || part.cut;
  }
  if (!after || *after != *before || (!cut && total != count)) return false;
  // In id order up to the first text that does not fit or the first range
  // cut short: the cache is then partial, as a read in one pass leaves it.
  for (auto& part : parts) {
    for (auto& [id, text] : part.texts) {
      if (!cache.fits(text)) {
        cache.set_overflowed();
        return true;
      }
      cache.insert(id, std::move(text));
    }
    if (part.cut) {
      cache.set_overflowed();
      return true;
    }
  }
  return true;
}

// Brings every stored document into the cache, as far as the budget goes:
// in one pass when the cache is empty, else only the ids it lacks. A
// document that does not fit or does not decode leaves the cache partial,
// and searches propose candidates through the engine as before.
void fill_match_cache(ReadyIndex& ready, MatchCache& cache, std::uint64_t count) {
  if (cache.size() >= count || cache.overflowed()) return;
  auto keep = [&](DocId id, const StoredFields& stored) {
    auto document = decode_document(stored, ready.fields);
    if (!document) {
      cache.set_overflowed();
      return false;
    }
    auto made = match_text_of(*document);
    if (!cache.fits(made)) {
      cache.set_overflowed();
      return false;
    }
    cache.insert(id, std::move(made));
    return true;
  };
  if (cache.size() == 0 && fill_in_parallel(ready, cache, count)) return;
  if (cache.size() == 0) {
    // Read in one pass; each batch is lower-cased on several threads.
    constexpr std::size_t kBatch = 8192;
    constexpr std::size_t kPerChunk = 64;
    std::vector<DocId> ids;
    std::vector<IndexedDocument> documents;
    std::vector<MatchText> made;
    ids.reserve(kBatch);
    documents.reserve(kBatch);
    auto flush = [&] {
      made.clear();
      made.resize(documents.size());
      core::parallel_for(documents.size(), kPerChunk, core::parallel_workers(),
                         [&](std::size_t begin, std::size_t end, std::size_t) {
                           for (std::size_t i = begin; i < end; ++i) {
                             made[i] = match_text_of(documents[i]);
                           }
                         });
      for (std::size_t i = 0; i < made.size(); ++i) {
        if (!cache.fits(made[i])) {
          cache.set_overflowed();
          return false;
        }
        cache.insert(ids[i], std::move(made[i]));
      }
      ids.clear();
      documents.clear();
      return true;
    };
    bool whole = true;
    auto all = ready.index->each_document([&](DocId id, StoredFields&& stored) {
      auto document = decode_document(stored, ready.fields);
      if (!document) {
        cache.set_overflowed();
        whole = false;
        return false;
      }
      ids.push_back(id);
      documents.push_back(std::move(*document));
      if (documents.size() < kBatch) return true;
      whole = flush();
      return whole;
    });
    if (!all) {
      cache.set_overflowed();
      return;
    }
    if (whole) flush();
    return;
  }
  auto ids = ready.index->all_documents(std::max<std::uint64_t>(count, 1));
  if (!ids) {
    cache.set_overflowed();
    return;
  }
  for (DocId id : *ids) {
    if (cache.find(id)) continue;
    auto stored = ready.index->fetch(id);
    if (!stored) {
      cache.set_overflowed();
      return;
    }
    if (!keep(id, *stored)) return;
  }
}

}  // namespace

RetrievalResult<std::optional<SearchResponse>> SearchIndex::search(
    VaultSource& source, std::string_view query, std::optional<std::uint64_t> limit,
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

RetrievalResult<std::optional<SearchResponse>> SearchIndex::search_ready(
    std::string_view trimmed_query, std::optional<std::uint64_t> limit,
    const IsCurrent& is_current) {
  using Answer = std::optional<SearchResponse>;
  ReadyIndex& ready = *ready_;
  auto count = ready.index->document_count();
  if (!count) return core::fail(index_error(count.error()));

  // Each stored document is taken once, however many fields propose it:
  // from the match cache, or fetched, decoded and lower-cased into it.
  if (!ready.matches) ready.matches = std::make_unique<MatchCache>();
  MatchCache& cache = *ready.matches;
  fill_match_cache(ready, cache, *count);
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
      auto cached = extractions_.empty() ? extractions_.end() : extractions_.find(text.rel_path);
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
      IndexedDocument document{text.stable_id, text.rel_path, text.name, {}};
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
  return Answer(std::move(response));
}

}  // namespace ostrel::retrieval
