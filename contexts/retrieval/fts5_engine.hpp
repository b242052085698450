#pragma once
// The search engine on SQLite FTS5: a plain table of the stored fields and
// one contentless, detail=none FTS5 table per n-gram field, tokenized by our
// own "ostrel-ngram" tokenizer, registered on every connection. The index is
// one database file in the index directory.
#include <functional>
#include <memory>
#include <string_view>

#include "contexts/retrieval/search_engine.hpp"

namespace ostrel::retrieval {

inline constexpr std::string_view kNgramTokenizer = "ostrel-ngram";
inline constexpr std::string_view kIndexDatabaseName = "index.sqlite3";

// A seam for failure and interruption tests: called before each write step
// ("begin", "delete", "add", "move", "commit") with its name, and inside
// each merge step of the upkeep before it commits ("merge", on the upkeep's
// thread); an error fails the step.
using EngineStepProbe = std::function<EngineStatus(std::string_view step)>;

std::shared_ptr<SearchEngine> make_fts5_engine(EngineStepProbe probe = {});

}  // namespace ostrel::retrieval
