#pragma once
// The agent's context reads over one dataset: whether a published source
// still stands, one record as text, the records of an object page by page,
// and a count or sum over them. Every read opens the dataset file itself,
// walks the state document with SQLite's JSON functions inside one deferred
// transaction that is rolled back, and closes the file: nothing is written.
//
// Lists ask for 129 rows and use 128; the 129th only tells that the list was
// cut. Values of text fields shown as "secret" never leave here: the record
// text carries kSecretRedacted in their place.
//
// Errors are the bare code texts ("DATASET_OBJECT_MISSING", "SOURCE_STALE",
// "CONTEXT_INVALID", ...), plus those of DatasetStore::open.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/dataset/library.hpp"

namespace ostrel::dataset::context {

inline constexpr std::size_t kListLimit = 128;
inline constexpr std::size_t kTextLimitBytes = 1048576;
inline constexpr std::int64_t kMaxPageOffset = 100000;
inline constexpr std::size_t kMaxExcluded = 4096;
inline constexpr std::size_t kMaxExcludedBytes = 512;
inline constexpr std::string_view kSecretRedacted = "[redacted]";

// The rootRef of a record identity: the compact JSON text of
// [dataset id, object id].
std::string root_ref(std::string_view dataset_id, std::string_view object_id);

Status identity(const DatasetStore& store, std::string_view dataset_id, std::string_view object_id,
                std::optional<std::string_view> record_id);

// {"identity", "sourceRevision", "segments": [one], "complete"}; with an
// expected revision, "DATASET_REVISION_CONFLICT" when the dataset moved on.
Result<Json> record(const DatasetStore& store, std::string_view dataset_id,
                    std::string_view object_id, std::string_view record_id,
                    std::optional<std::string_view> expected_revision);

// {"objects", "truncated", "nextCursor"}.
Result<Json> records_page(const DatasetStore& store, std::string_view dataset_id,
                          std::string_view object_id, std::optional<std::string_view> cursor);

// {"revision", "rows", "numericRows", "value"} for {"operation", "field",
// "excluded"}.
Result<Json> aggregate(const DatasetStore& store, std::string_view dataset_id,
                       std::string_view object_id, const Json& request);

}  // namespace ostrel::dataset::context
