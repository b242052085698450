#pragma once
// Imports from outside sources and their provenance: the local table import
// (tables the UI parsed from a CSV or XLSX file, as text cells), and the
// searches over the SourceImport records of the library that answer a
// repeated request with its first dataset and refuse a source, or a table
// of it, that is already in the library.
//
// The searches open and read every registered dataset in catalog order; the
// first one that cannot be read ends the search with its error.
#include <optional>
#include <string>
#include <vector>

#include "contexts/dataset/library.hpp"

namespace ostrel::dataset::local_import {

inline constexpr std::size_t kMaxTables = 128;
inline constexpr std::size_t kMaxRequestBytes = 33554432;

// SHA-256 hex of the canonical JSON [source digest, sorted tables].
std::string scope_digest(std::string_view source_digest, std::vector<std::string> tables);

// SHA-256 hex of the canonical (keys in byte order, compact) JSON text.
Result<std::string> canonical_digest(const Json& value);

// The earlier dataset of the same request, or nothing; refusals as codes.
Result<std::optional<LibraryRef>> check_source_import(const DatasetStore& store,
                                                      const SourceImport& candidate);
Result<std::optional<LibraryRef>> find_source_import(const DatasetStore& store,
                                                     std::string_view digest);
Result<std::optional<LibraryRef>> lookup_source_import(const DatasetStore& store,
                                                       std::string_view source_digest,
                                                       const std::vector<std::string>& tables);
Result<std::optional<LibraryRef>> find_legacy_csv_import(const DatasetStore& store,
                                                         std::string_view source_digest);

// The local table import of one request.
Result<LibraryRef> import_tables(const DatasetStore& store, const Json& request);

}  // namespace ostrel::dataset::local_import
