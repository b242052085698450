#pragma once
// Checks of an extraction result against its file and the strict limits
// before it enters the cache.
#include <string_view>

#include "contexts/retrieval/extraction_records.hpp"

namespace ostrel::retrieval::extraction {

inline constexpr std::uint64_t kCacheBudget = 33'554'432;
inline constexpr std::string_view kBudgetMessage = "知识库正文缓存已达 32 MiB 预算，此文件未索引";

// A1 form, "A1" to "XFD1048576"; no "$", no lower case.
bool valid_cell_address(std::string_view text);

// The limit checks, in order; false at the first that fails.
bool acceptable_result(std::string_view rel_path, const ExtractionResult& result);

}  // namespace ostrel::retrieval::extraction
