#include "contexts/retrieval/match_cache_fill.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "contexts/retrieval/match_text_file.hpp"
#include "platform/core/parallel_for.hpp"

namespace ostrel::retrieval {

namespace {

constexpr std::uint64_t kParallelFill = 1024;

// What one range of ids read.
struct Part {
  std::vector<std::pair<DocId, MatchText>> texts;
  bool whole = true;
  // Stopped once the ranges together read more than the budget.
  bool cut = false;
};

// Reads every stored document of `index` on several threads, a range of ids
// each on a connection of its own. None when a range failed or `stop` was
// set; the caller decides whether the ranges saw one state of the index.
std::optional<std::vector<Part>> read_ranges(EngineIndex& index, const IndexFields& fields,
                                             std::uint64_t budget, const std::atomic<bool>* stop) {
  auto bounds = index.id_bounds();
  if (!bounds || !*bounds) return std::nullopt;
  const auto [low, high] = **bounds;
  const std::size_t workers = core::parallel_workers();
  const std::size_t ranges = 4 * workers;
  const auto span = static_cast<std::uint64_t>(high - low) + 1;
  const std::uint64_t step = (span + ranges - 1) / ranges;
  std::vector<Part> parts(ranges);
  std::atomic<std::uint64_t> bytes{0};
  core::parallel_for(ranges, 1, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint64_t from = static_cast<std::uint64_t>(r) * step;
      if (from >= span) continue;
      const DocId first = low + static_cast<DocId>(from);
      const DocId last = low + static_cast<DocId>(std::min(span, from + step) - 1);
      Part& part = parts[r];
      auto read = index.each_document_between(first, last, [&](DocId id, StoredFields&& stored) {
        if (stop && stop->load(std::memory_order_relaxed)) {
          part.whole = false;
          return false;
        }
        auto document = decode_document(stored, fields);
        if (!document) {
          part.whole = false;
          return false;
        }
        auto& [_, text] = part.texts.emplace_back(id, match_text_of(*document));
        if (bytes.fetch_add(MatchCache::footprint(text)) > budget) {
          part.cut = true;
          return false;
        }
        return true;
      });
      if (!read) part.whole = false;
    }
  });
  for (const auto& part : parts) {
    if (!part.whole) return std::nullopt;
  }
  return parts;
}

// Whether the ranges hold all `count` documents, or were cut by the budget.
bool complete(const std::vector<Part>& parts, std::uint64_t count) {
  std::uint64_t total = 0;
  for (const auto& part : parts) {
    if (part.cut) return true;
    total += part.texts.size();
  }
  return total == count;
}

// In id order up to the first text that does not fit or the first range cut
// short: the cache is then partial, as a read in one pass leaves it.
void install(std::vector<Part>& parts, MatchCache& cache) {
  for (auto& part : parts) {
    for (auto& [id, text] : part.texts) {
      if (!cache.fits(text)) {
        cache.set_overflowed();
        return;
      }
      cache.insert(id, std::move(text));
    }
    if (part.cut) {
      cache.set_overflowed();
      return;
    }
  }
}

// Fills the empty cache from the ranges; false (the cache untouched) when
// they could not be read as one state of the index: the caller reads in
// one pass.
bool fill_in_parallel(ReadyIndex& ready, MatchCache& cache, std::uint64_t count) {
  if (count < kParallelFill) return false;
  auto before = ready.index->data_version();
  if (!before) return false;
  auto parts = read_ranges(*ready.index, ready.fields, cache.budget(), nullptr);
  auto after = ready.index->data_version();
  if (!parts || !after || *after != *before || !complete(*parts, count)) return false;
  install(*parts, cache);
  return true;
}

}  // namespace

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

std::unique_ptr<BackgroundFill> BackgroundFill::start(ReadyIndex& ready,
                                                      std::unique_ptr<EngineIndex> reader,
                                                      std::uint64_t count, std::uint64_t budget,
                                                      std::filesystem::path index_dir) {
  auto version = ready.index->data_version();
  if (!version || !reader) return nullptr;
  std::unique_ptr<BackgroundFill> fill(new BackgroundFill());
  fill->reader_ = std::move(reader);
  fill->index_dir_ = std::move(index_dir);
  fill->vault_instance_id_ = ready.vault_instance_id;
  fill->data_version_ = *version;
  try {
    fill->thread_ = std::thread(&BackgroundFill::run, fill.get(), ready.fields, count, budget);
  } catch (const std::system_error&) {
    return nullptr;
  }
  return fill;
}

BackgroundFill::~BackgroundFill() {
  stop_.store(true, std::memory_order_relaxed);
  wait();
}

void BackgroundFill::wait() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundFill::settle() {
  if (stale_) stop_.store(true, std::memory_order_relaxed);
  wait();
}

void BackgroundFill::run(IndexFields fields, std::uint64_t count, std::uint64_t budget) {
  // The state the saved file will name, taken before anything is read.
  auto state = index_dir_.empty() ? EngineResult<std::string>() : reader_->stored_state();
  auto version = reader_->data_version();
  auto parts = read_ranges(*reader_, fields, budget, &stop_);
  if (parts && complete(*parts, count)) {
    auto cache = std::make_unique<MatchCache>(budget);
    cache->reserve(static_cast<std::size_t>(count));
    install(*parts, *cache);
    if (state && !state->empty() && version) save(*cache, count, *state, *version);
    filled_ = std::move(cache);
  }
  finished_.store(true, std::memory_order_release);
}

void BackgroundFill::save(const MatchCache& cache, std::uint64_t count,
                          std::string_view stored_state, std::int64_t version) {
  if (cache.overflowed() || cache.size() != count || stop_.load(std::memory_order_relaxed)) return;
  // Saved only when nothing was committed while the ranges were read.
  auto after = reader_->data_version();
  auto state = reader_->stored_state();
  if (!after || *after != version || !state || *state != stored_state) return;
  (void)save_match_texts(index_dir_, vault_instance_id_, stored_state, cache);
}

std::unique_ptr<MatchCache> BackgroundFill::take(ReadyIndex& ready) {
  if (!finished() || stale_ || !filled_) return nullptr;
  auto version = ready.index->data_version();
  if (!version || *version != data_version_) return nullptr;
  return std::move(filled_);
}

}  // namespace ostrel::retrieval
