#pragma once
// Storing the entries of one successful fetch as signals, and one confirmed
// web clip as a saved signal.
#include "contexts/feed/domain/ports.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

// {"count": n}, or an error text.
JsonResult commit_fetch(core::Database& db, const Json& input);
core::Status<> insert_web_clip(core::Database& db, const Json& input);

}  // namespace ostrel::feed
