#pragma once
// The reader's cheap check of a local file before and after every use of a
// session: extension, metadata (links followed), size limits and, for PDF
// files, the "%PDF-" header. No content is hashed here; the session's
// digest comparison does that once per read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

struct FileMeasure {
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  friend bool operator==(const FileMeasure&, const FileMeasure&) = default;
};

// Documents and everything else but media: 64 MiB; audio and video: 8 GiB.
inline constexpr std::uint64_t kReaderFileLimit = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kReaderMediaLimit = 8ULL * 1024 * 1024 * 1024;

// Codes: "reader_format_unsupported", "reader_file_unavailable",
// "reader_file_size_unsupported", "reader_pdf_invalid", "reader_file_invalid".
core::Result<FileMeasure> validate_pdf(const std::filesystem::path& path);

// The whole file, at most one byte beyond `expected` and at most `limit`
// bytes: a file that grew after its check costs no more than its measured
// size, and its length tells that it changed. "reader_file_unavailable".
core::Result<std::vector<std::uint8_t>> read_file_bounded(const std::filesystem::path& path,
                                                          std::uint64_t expected,
                                                          std::uint64_t limit);

// Seven numbers of the open file's status joined by ":" (device, inode,
// size, modification and change time in seconds and nanoseconds): it moves
// whenever the file is replaced or written. The error text is the media
// layer's "媒体不可用。".
core::Result<std::string> media_revision(int fd);

}  // namespace ostrel::desktop
