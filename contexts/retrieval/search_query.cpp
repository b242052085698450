// SearchIndex::search and search_ready: the index proposes candidates by
// their grams, every candidate is matched again in full, and the matched
// documents are ranked by our code alone (no engine scoring).
#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_set>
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

// The ids a query already took, so that a document several fields propose
// is taken once: a bit per id for the ids the engine hands out (from 1 up,
// about as many as it stores), a set for the rare one beyond.
class SeenIds {
 public:
  explicit SeenIds(std::uint64_t dense) : bits_(dense / 64 + 1, 0) {}
  // False when `id` was taken before.
  bool take(DocId id) {
    if (id >= 0 && static_cast<std::uint64_t>(id) / 64 < bits_.size()) {
      std::uint64_t& word = bits_[static_cast<std::size_t>(id) / 64];
      const std::uint64_t bit = 1ULL << (static_cast<std::uint64_t>(id) % 64);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    return beyond_.insert(id).second;
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::unordered_set<DocId> beyond_;
};

// The stableIds already taken by a query. Each is copied into blocks of its
// own, since the text it came from may be gone before the query ends.
class TakenStableIds {
 public:
  // False when a document with the same stableId was taken before.
  bool take(std::string_view stable_id, std::size_t hash) {
    auto same = [&](const Taken& t) { return t.key == stable_id; };
    if (slots_.find(hash, same)) return false;
    slots_.add(hash, Taken{0, keep(stable_id)});
    return true;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::string_view keep(std::string_view key) {
    if (used_ + key.size() > capacity_) {
      capacity_ = std::max(kBlock, key.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(key.begin(), key.end(), at);
    used_ += key.size();
    return {at, key.size()};
  }
  struct Taken {
    std::size_t hash = 0;
    std::string_view key;
  };
  ProbedTable<Taken> slots_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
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
  fetched_texts_held_ = 0;

  // Each stored document is taken once, however many fields propose it:
  // from the match cache, or fetched, decoded and lower-cased into it.
  const bool fill_later = fill_matches(*count);
  MatchCache& cache = *ready.matches;
  using Candidate = TypedPrefix::Candidate;
  auto grams = query_grams(trimmed_query);
  std::string needle = lower_whole(trimmed_query);
  // With every document in memory and no stableId shared, the candidates'
  // order decides nothing, and a document whose text holds the query holds
  // its grams: the scan below finds what the engine's candidates would.
  const bool in_memory = cache.size() == *count && cache.shared_stable_ids() == 0;
  std::vector<Candidate> candidates;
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
  }
  last_prefix_.reset();

  // The scan below only reads, so it may run on several threads: the
  // extracted texts it counts in are lower-cased first.
  if (!extractions_.empty() && !grams.empty()) {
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
  auto scan_range = [&](std::span<const Candidate> batch, std::size_t begin, std::size_t end,
                        std::vector<Matched>& out) {
    // The documents of one folder come one after another: their parent
    // path is counted once.
    std::string_view last_parent;
    std::uint64_t last_parents = 0;
    bool have_last_parent = false;
    std::string path_key;
    for (std::size_t c = begin; c < end; ++c) {
      const Candidate& candidate = batch[c];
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
  // The matches of `batch`, in its order.
  auto scan = [&](std::span<const Candidate> batch, std::vector<Matched>& matched) {
    // Below this many candidates a scan is quicker than starting threads.
    constexpr std::size_t kParallelScan = 8192;
    constexpr std::size_t kScanChunk = 2048;
    if (batch.size() < kParallelScan) {
      scan_range(batch, 0, batch.size(), matched);
      return;
    }
    // Chunks keep their order, so the answer is the one a single scan gives.
    const std::size_t chunks = (batch.size() + kScanChunk - 1) / kScanChunk;
    std::vector<std::vector<Matched>> parts(chunks);
    core::parallel_for(batch.size(), kScanChunk, core::parallel_workers(),
                       [&](std::size_t begin, std::size_t end, std::size_t) {
                         scan_range(batch, begin, end, parts[begin / kScanChunk]);
                       });
    std::size_t total = matched.size();
    for (const auto& part : parts) total += part.size();
    matched.reserve(total);
    for (auto& part : parts) matched.insert(matched.end(), part.begin(), part.end());
  };
  // Rank, lower-cased relPath, relPath, then stableId: a total order, so
  // keeping only the listed head gives what a stable sort of every document
  // in stableId order would.
  auto before = [](const Matched& a, const Matched& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    const MatchText& ta = *a.candidate.text;
    const MatchText& tb = *b.candidate.text;
    if (ta.sort_key != tb.sort_key) return ta.sort_key < tb.sort_key;
    if (ta.rel_path != tb.rel_path) return ta.rel_path < tb.rel_path;
    return ta.stable_id < tb.stable_id;
  };
  const std::uint64_t keep = clamp_limit(limit);

  SearchResponse response;
  response.query = std::string(trimmed_query);
  std::vector<Matched> listed;
  auto count_in = [&](const Matched& m) {
    ++response.matched_documents;
    response.total_matches += m.total;
    response.total_content_matches += m.total - m.listed_other;
  };
  // What the engine's candidates leave listed, with the texts they view.
  std::vector<std::unique_ptr<MatchText>> listed_texts;

  if (in_memory) {
    std::vector<Matched> matched;
    scan(candidates, matched);
    if (!grams.empty()) {
      TypedPrefix memo{needle, cache.generation(), extraction_epoch_, {}};
      memo.matched.reserve(matched.size());
      for (const auto& m : matched) memo.matched.push_back(m.candidate);
      last_prefix_ = std::move(memo);
    }
    for (const auto& m : matched) count_in(m);
    std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(keep, matched.size()));
    std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(head),
                      matched.end(), before);
    matched.resize(head);
    listed = std::move(matched);
  } else if (!grams.empty()) {
    // The engine's candidates are taken a batch at a time: what is not in
    // the cache is fetched, matched and let go before the next batch, and
    // only the best `keep` matches are held, so a query's memory does not
    // grow with the vault.
    SeenIds seen(2 * *count + 1024);
    TakenStableIds stable_ids;
    std::vector<DocId> pending;
    pending.reserve(candidate_batch_);
    std::vector<Matched> matched;
    // A max-heap under `before`: its front is the worst match held.
    auto worse = [&](const Matched& a, const Matched& b) { return before(a, b); };
    auto fold = [&]() -> RetrievalStatus {
      if (pending.empty()) return {};
      std::vector<const MatchText*> texts(pending.size(), nullptr);
      std::vector<std::size_t> missing;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        texts[i] = cache.find(pending[i]);
        if (!texts[i]) missing.push_back(i);
      }
      std::vector<IndexedDocument> documents;
      documents.reserve(missing.size());
      for (std::size_t i : missing) {
        auto stored = ready.index->fetch(pending[i]);
        if (!stored) return core::fail(index_error(stored.error()));
        documents.push_back(OSTREL_TRY(decode_document(*stored, ready.fields)));
      }
      std::vector<MatchText> made(documents.size());
      constexpr std::size_t kPerChunk = 64;
      core::parallel_for(documents.size(), kPerChunk, core::parallel_workers(),
                         [&](std::size_t begin, std::size_t end, std::size_t) {
                           for (std::size_t k = begin; k < end; ++k) {
                             made[k] = match_text_of(documents[k]);
                           }
                         });
      documents.clear();
      std::size_t held = 0;
      for (std::size_t k = 0; k < missing.size(); ++k) {
        if (cache.fits(made[k])) {
          texts[missing[k]] = cache.insert(pending[missing[k]], std::move(made[k]));
        } else {
          texts[missing[k]] = &made[k];
          ++held;
        }
      }
      fetched_texts_held_ = std::max(fetched_texts_held_, held + listed_texts.size());
      // The first document found for each stableId stays.
      std::vector<Candidate> batch;
      batch.reserve(pending.size());
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (stable_ids.take(texts[i]->stable_id, texts[i]->stable_id_hash)) {
          batch.push_back(Candidate{pending[i], texts[i]});
        }
      }
      pending.clear();
      matched.clear();
      scan(batch, matched);
      // A text that is not the cache's own is copied for a match kept here.
      auto owned = [&](const Matched& m) {
        const MatchText* text = m.candidate.text;
        return !std::less<const MatchText*>{}(text, made.data()) &&
               std::less<const MatchText*>{}(text, made.data() + made.size());
      };
      for (auto& m : matched) {
        count_in(m);
        if (listed.size() == keep && !before(m, listed.front())) continue;
        if (owned(m)) {
          listed_texts.push_back(std::make_unique<MatchText>(*m.candidate.text));
          m.candidate.text = listed_texts.back().get();
        }
        if (listed.size() == keep) {
          std::pop_heap(listed.begin(), listed.end(), worse);
          listed.back() = m;
        } else {
          listed.push_back(m);
        }
        std::push_heap(listed.begin(), listed.end(), worse);
      }
      // Copies no match held any more go.
      if (listed_texts.size() > 2 * keep) {
        std::vector<std::unique_ptr<MatchText>> still;
        for (auto& m : listed) {
          for (auto& text : listed_texts) {
            if (text && text.get() == m.candidate.text) still.push_back(std::move(text));
          }
        }
        listed_texts = std::move(still);
      }
      return {};
    };
    for (SchemaField field :
         {ready.fields.name_search, ready.fields.path_search, ready.fields.body_search}) {
      if (!is_current()) return Answer();
      auto hits = ready.index->match_all(field, grams, std::max<std::uint64_t>(*count, 1));
      if (!hits) return core::fail(index_error(hits.error()));
      for (DocId id : *hits) {
        if (!seen.take(id)) continue;
        pending.push_back(id);
        if (pending.size() < candidate_batch_) continue;
        OSTREL_TRY_VOID(fold());
        if (!is_current()) return Answer();
      }
    }
    OSTREL_TRY_VOID(fold());
    std::sort(listed.begin(), listed.end(), before);
  }

  response.truncated = response.matched_documents > keep;
  for (const auto& m : listed) {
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
