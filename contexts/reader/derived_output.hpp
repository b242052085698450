#pragma once
// Receipts of derived documents a task saves as new files: reserved before
// the first byte is written, settled by reading the published file back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contexts/reader/records.hpp"

namespace ostrel::reader::derived_output {

inline constexpr std::uint64_t kOutputLimit = 67108864;
inline constexpr std::size_t kStemLimit = 100;
inline constexpr int kNameCandidates = 1000;

// Last component as text (invalid UTF-8 replaced), or empty.
std::string display_name(const std::filesystem::path& path);
// None when nothing is there; "derived_result_conflict" for anything but a
// regular file of at most 64 MiB; "derived_result_unknown" otherwise.
ReaderResult<std::optional<std::vector<std::uint8_t>>> read_bounded_target(
    const std::filesystem::path& path);
ReaderStatus sync_published_target(const std::filesystem::path& path);
std::string sha256(const std::vector<std::uint8_t>& bytes);
std::string_view label_text(CopyLabel label);
// The generated name for the n-th candidate, n from 1.
std::string candidate_name(std::string_view stem, CopyLabel label, int n,
                           std::string_view extension);

}  // namespace ostrel::reader::derived_output
