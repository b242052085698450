#pragma once
// "csv.import.commit": a whole table of text cells written into an existing
// object or a new one in one step, made idempotent by the caller's key and
// recorded in the dataset's import ledger.
#include "contexts/dataset/state.hpp"

namespace ostrel::dataset::csv_import {

inline constexpr std::size_t kMaxColumns = 256;
inline constexpr std::size_t kMaxRows = 50000;
inline constexpr std::size_t kMaxCellBytes = 1048576;
inline constexpr std::size_t kMaxTableBytes = 10485760;

// The receipt {importedRows, requestDigest, skippedColumns, sourceDigest,
// targetObjectId}, also for a repeated request, which changes nothing.
Result<Json> commit(State& state, const Json& operation);

// SHA-256 hex of the operation's compact JSON text, keys in byte order.
Result<std::string> request_digest(const Json& operation);

}  // namespace ostrel::dataset::csv_import
