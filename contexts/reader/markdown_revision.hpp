#pragma once
// Markdown revision drafts of reader files, their vault owners and the
// drafts staged with derived Markdown outputs.
#include "platform/core/sqlite.hpp"

namespace ostrel::reader::markdown_revision {

inline constexpr std::size_t kBodyLimit = 16777216;

core::Status<core::SqliteError> migrate(core::Database& db);

}  // namespace ostrel::reader::markdown_revision
