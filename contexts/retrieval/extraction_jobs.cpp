// Extraction job selection: one walk over the vault's extractable files
// that projects valid cached text into the index, drops what is stale,
// rebuilds the issue list and picks the first file still to be extracted.
#include <algorithm>
#include <deque>
#include <set>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "contexts/retrieval/walk_memo.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::retrieval {

namespace {

constexpr std::uint64_t kExtractionReadBudget = 8'388'608;
constexpr std::string_view kUnreadable = "无法读取或文件超过 8 MiB；正文未索引";
constexpr std::string_view kPending = "等待正文索引";

bool carries_problems(const ExtractionResult& result) {
  return result.error.has_value() || !result.warnings.empty();
}

}  // namespace

RetrievalStatus SearchIndex::project(const std::string& rel_path, const CachedExtraction& entry) {
  std::string joined;
  for (std::size_t i = 0; i < entry.result.segments.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(entry.result.segments[i].text);
  }
  auto document =
      index_document(ready_->fields, entry.stable_id, rel_path, name_of(rel_path), joined);
  auto replace = [&](EngineWriter& w) -> EngineStatus {
    OSTREL_TRY_VOID(w.delete_rel_path(rel_path));
    return w.add(document);
  };
  OSTREL_TRY_VOID(in_transaction(replace));
  entry.projected = true;
  return {};
}

RetrievalStatus SearchIndex::purge_unbacked_extractions() {
  // Only the paths are needed: reading every stored text here would cost a
  // restart as much as a rebuild. Few of a vault's paths are extractable:
  // they alone are kept and ordered.
  auto unbacked = [&](std::string_view rel_path) {
    return extraction::supported(rel_path) && !extractions_.contains(std::string(rel_path));
  };
  std::vector<std::string> paths;
  // A match cache holding every stored document holds every stored path
  // (what a restart reads back from its saved file): the index is not
  // asked for them.
  const MatchCache* cache = ready_->matches.get();
  bool from_cache = false;
  if (auto count = ready_->index->document_count();
      cache && count && !cache->overflowed() && cache->size() == *count) {
    cache->each([&](DocId, const MatchText& text) {
      if (unbacked(text.rel_path)) paths.emplace_back(text.rel_path);
    });
    // Paths read from a saved file that changed meanwhile are not trusted.
    from_cache = cache->backing_holds();
  }
  if (!from_cache) {
    auto listed = ready_->index->rel_paths();
    if (!listed) return core::fail(index_error(listed.error()));
    std::erase_if(*listed, [&](const std::string& rel_path) { return !unbacked(rel_path); });
    paths = std::move(*listed);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& rel_path : paths) OSTREL_TRY_VOID(remove_path(rel_path));
  return {};
}

RetrievalResult<std::optional<ExtractionJob>> SearchIndex::next_extraction(VaultSource& source,
                                                                           bool retry) {
  return walk_extractions(source, retry, false);
}

RetrievalResult<std::optional<ExtractionJob>> SearchIndex::walk_extractions(VaultSource& source,
                                                                            bool retry,
                                                                            bool reuse_facts) {
  using Answer = std::optional<ExtractionJob>;
  auto always = [] { return true; };
  OSTREL_TRY(make_ready(source, always));

  // Facts of earlier walks stand in for listings, observations and reads
  // only where the path's stamp is what it was; the decisions below are
  // made afresh either way. The file handed out as a job is read whatever
  // its facts say, so the job's hash is of the bytes it carries.
  const bool wants_job = !reuse_facts;
  const std::int64_t taken_ns = core::wall_clock_ns();
  WalkMemo learned;
  learned.vault_instance_id = source.vault_instance_id();
  learned.listing_context = source.listing_context();
  const WalkMemo* known = walk_memo_ &&
                                  walk_memo_->vault_instance_id == learned.vault_instance_id &&
                                  walk_memo_->listing_context == learned.listing_context
                              ? &*walk_memo_
                              : nullptr;
  auto known_folder = [&](const std::string& key,
                          const std::optional<EntryStamp>& st) -> const WalkMemo::Folder* {
    if (!known || !st) return nullptr;
    auto it = known->folders.find(key);
    return it != known->folders.end() && it->second.stamp == *st ? &it->second : nullptr;
  };
  // A failed read is tried again by every walk that hands out jobs: the
  // failure may have passed without the stamp showing it.
  auto known_file = [&](const std::string& rel_path,
                        const std::optional<EntryStamp>& st) -> const WalkMemo::File* {
    if (!known || !st) return nullptr;
    auto it = known->files.find(rel_path);
    if (it == known->files.end() || !(it->second.stamp == *st)) return nullptr;
    return wants_job && !it->second.hash ? nullptr : &it->second;
  };

  std::vector<IndexIssue> issues;
  std::set<std::string> seen;
  std::optional<ExtractionJob> job;
  bool pending_found = false;
  std::deque<std::optional<std::string>> queue;
  queue.emplace_back(std::nullopt);
  while (!queue.empty()) {
    auto folder = std::move(queue.front());
    queue.pop_front();
    std::string folder_key = folder.value_or(std::string());
    // Stamped before it is read: a change in between shows at the next walk.
    auto folder_stamp = source.stamp(folder_key);
    std::vector<ListedEntry> rows;
    if (const auto* hit = known_folder(folder_key, folder_stamp)) {
      rows = hit->rows;
    } else {
      rows = OSTREL_TRY(source.list(
          folder ? std::optional<std::string_view>(*folder) : std::nullopt, extraction::supported));
    }
    if (folder_stamp && settled(*folder_stamp, taken_ns)) {
      learned.folders.insert_or_assign(folder_key, WalkMemo::Folder{*folder_stamp, rows});
    }
    // The folder's files are observed in one batch: an observation costs the
    // store a pass over its registry, so one per file would make every
    // walk quadratic in the vault's size. The batch is all or nothing, as
    // the first failing file would have ended the walk.
    std::vector<std::string> files;
    for (auto& row : rows) {
      if (row.directory) {
        if (!is_excluded_folder_name(row.name)) queue.emplace_back(std::move(row.rel_path));
        continue;
      }
      if (row.symlink) continue;
      files.push_back(std::move(row.rel_path));
    }
    if (files.empty()) continue;
    std::vector<std::optional<EntryStamp>> stamps;
    std::vector<const WalkMemo::File*> facts;
    std::vector<std::string> unknown;
    stamps.reserve(files.size());
    facts.reserve(files.size());
    for (const auto& rel_path : files) {
      stamps.push_back(source.stamp(rel_path));
      facts.push_back(known_file(rel_path, stamps.back()));
      if (!facts.back()) unknown.push_back(rel_path);
    }
    std::vector<std::string> observed_unknown;
    if (!unknown.empty()) observed_unknown = OSTREL_TRY(source.observe_paths(unknown));
    std::size_t next_unknown = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
      const std::string& rel_path = files[f];
      seen.insert(rel_path);
      std::string stable_id;
      std::optional<std::string> digest;
      std::vector<std::uint8_t> bytes;
      auto read = [&] {
        auto got = source.read_bytes_bounded(stable_id, kExtractionReadBudget);
        digest.reset();
        bytes.clear();
        if (got) {
          digest = extraction::hash(got->bytes);
          bytes = std::move(got->bytes);
        }
        if (stamps[f] && settled(*stamps[f], taken_ns)) {
          learned.files.insert_or_assign(rel_path, WalkMemo::File{*stamps[f], stable_id, digest});
        }
      };
      if (const auto* fact = facts[f]) {
        stable_id = fact->stable_id;
        digest = fact->hash;
        learned.files.insert_or_assign(rel_path, *fact);
      } else {
        std::size_t slot = next_unknown++;
        if (slot >= observed_unknown.size()) continue;
        stable_id = observed_unknown[slot];
        read();
      }
      auto cached = extractions_.find(rel_path);
      auto is_valid = [&] {
        return digest && cached != extractions_.end() &&
               cached->second.version == kCachedExtractionVersion &&
               cached->second.stable_id == stable_id && cached->second.hash == *digest &&
               !(retry && carries_problems(cached->second.result));
      };
      if (facts[f] && wants_job && !pending_found && digest && !is_valid()) read();
      if (!digest) {
        extractions_.erase(rel_path);
        ++extraction_epoch_;
        OSTREL_TRY_VOID(remove_path(rel_path));
        issues.push_back(IndexIssue{rel_path, "failed", std::string(kUnreadable)});
        continue;
      }
      if (is_valid()) {
        auto& entry = cached->second;
        if (!entry.projected) OSTREL_TRY_VOID(project(rel_path, entry));
        if (entry.result.error)
          issues.push_back(IndexIssue{rel_path, "failed", *entry.result.error});
        for (const auto& warning : entry.result.warnings) {
          issues.push_back(IndexIssue{rel_path, "partial", warning});
        }
        continue;
      }
      if (cached != extractions_.end()) {
        extractions_.erase(cached);
        ++extraction_epoch_;
      }
      OSTREL_TRY_VOID(remove_path(rel_path));
      issues.push_back(IndexIssue{rel_path, "pending", std::string(kPending)});
      if (!pending_found && wants_job) {
        job = ExtractionJob{rel_path, stable_id, std::move(*digest), std::move(bytes)};
      }
      pending_found = true;
    }
  }

  std::vector<std::string> stale;
  for (const auto& [rel_path, _] : extractions_) {
    if (!seen.contains(rel_path)) stale.push_back(rel_path);
  }
  for (const auto& rel_path : stale) {
    extractions_.erase(rel_path);
    ++extraction_epoch_;
    OSTREL_TRY_VOID(remove_path(rel_path));
  }
  if (!extractions_projected_ && ready_) {
    OSTREL_TRY_VOID(purge_unbacked_extractions());
    extractions_projected_ = true;
  }
  issues_ = std::move(issues);
  walk_memo_ = std::move(learned);
  return Answer(std::move(job));
}

RetrievalStatus SearchIndex::reconcile_extractions(VaultSource& source) {
  OSTREL_TRY(walk_extractions(source, false, true));
  return {};
}

}  // namespace ostrel::retrieval
