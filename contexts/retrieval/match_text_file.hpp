#pragma once
// "match-texts" in a vault's index directory: a whole match cache as it was
// read from the index, so that a restart reads it back instead of reading
// and lower-casing every stored document again. Derived from the index alone
// and never required: it may be deleted at any time.
//
// Invariant: a file is taken up only whole and only for the state it was
// read from: its magic, format version, vault, the index's stored state
// (which every commit changes) and its document count must match, and the
// checksum over its header and body must hold. Anything else (a torn,
// truncated, corrupt, foreign or stale file, or one whose size changes
// while it is read) loads as nothing, and the cache is then read from the
// index as without the file. A settled file is mapped rather than read
// (guarded_mapping.hpp): its cache's backing holds only while the file
// stays as it was mapped, and a cache whose backing no longer holds is
// dropped by the search that finds it so. It is written to
// a temporary sibling and renamed over the file, so a writer killed
// half-way leaves the file as it was (and a temporary the next save removes).
//
// "match-texts.checked" beside it holds the file's status (device, inode,
// mode, size, modification and change times) when its checksum last held,
// with that checksum: while the file still has that status it is read
// without hashing its body again. Only a settled status (walk_memo.hpp) is
// recorded, so a change within the file system's time granularity cannot
// keep it; the record is a cache too, and a torn or foreign one counts as
// none.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/retrieval/match_cache.hpp"
#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::retrieval {

inline constexpr std::string_view kMatchTextFile = "match-texts";
inline constexpr std::uint32_t kMatchTextFormat = 1;
inline constexpr std::string_view kMatchTextCheckedFile = "match-texts.checked";

// Writes every entry of `cache`, which holds all documents of the index in
// `stored_state`. False when it could not be written (the old file stays).
bool save_match_texts(const std::filesystem::path& index_dir, std::string_view vault_instance_id,
                      std::string_view stored_state, const MatchCache& cache);

// The cache of `documents` entries saved for this vault and stored state,
// viewing the file's bytes (mapped, or read into memory the cache owns);
// null when there is none that matches whole.
std::unique_ptr<MatchCache> load_match_texts(const std::filesystem::path& index_dir,
                                             std::string_view vault_instance_id,
                                             std::string_view stored_state, std::uint64_t documents,
                                             std::uint64_t budget);

// A file read whole and checked before the state it is wanted for is known
// (while the index is still being opened): what it was saved for, and its
// cache.
struct SavedMatchTexts {
  std::string vault_instance_id;
  std::string stored_state;
  std::unique_ptr<MatchCache> cache;
};
std::optional<SavedMatchTexts> read_saved_match_texts(const std::filesystem::path& index_dir,
                                                      std::uint64_t budget);
// Its cache when it was saved for this vault, stored state and number of
// documents; else null, as load_match_texts would answer.
std::unique_ptr<MatchCache> match_texts_for(SavedMatchTexts saved,
                                            std::string_view vault_instance_id,
                                            std::string_view stored_state, std::uint64_t documents);

// The checked record's bytes for a file of `status` ending in the 32-byte
// `checksum`; exposed for tests of torn and stale records.
std::string encode_match_text_check(const EntryStamp& status, std::string_view checksum);

}  // namespace ostrel::retrieval
