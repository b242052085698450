#pragma once
// Storing the entries of one successful fetch as signals, and one confirmed
// web clip as a saved signal.
//
// A fetch commit runs under the store's one lock, which every refresh worker
// waits for, so the work that needs no store (cleaning the texts, building
// the match keys, drawing the signal ids) can be done by the caller first:
// prepare_fetch reads the same input commit_fetch will, and commit_fetch
// then only queries and writes. Without a prepared fetch it does all of it
// itself, with the same result.
#include <optional>
#include <string>
#include <vector>

#include "contexts/feed/domain/ports.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

// One entry of the fetch input as it is checked and stored.
struct PreparedEntry {
  std::optional<std::string> guid;
  std::string url;  // empty unless an absolute web link
  std::string title;
  // Filled only for an entry that may be stored (prepare_stored):
  bool stored_ready = false;
  std::string id, summary, content, language;
  std::optional<std::string> published_at;  // the commit time when absent
  MatchKeys keys;
};
struct PreparedFetch final : PreparedCommit {
  std::vector<PreparedEntry> entries;  // one per element of "entries", in order
};

// Every entry of `input`'s "entries" made ready to store; no entries when
// there is no such array (commit_fetch then reports the input's fault).
PreparedFetch prepare_fetch(const Json& input);

// {"count": n}, or an error text. `prepared`, when given, was made by
// prepare_fetch from this same input.
JsonResult commit_fetch(core::Database& db, const Json& input,
                        const PreparedFetch* prepared = nullptr);
core::Status<> insert_web_clip(core::Database& db, const Json& input);

}  // namespace ostrel::feed
