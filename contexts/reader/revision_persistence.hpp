#pragma once
// The journal of in-place revision writes to generated copies.
#include "platform/core/sqlite.hpp"

namespace ostrel::reader::revision_persistence {

inline constexpr std::size_t kBeforeBytesLimit = 6291456;

core::Status<core::SqliteError> migrate(core::Database& db);

}  // namespace ostrel::reader::revision_persistence
