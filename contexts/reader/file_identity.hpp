#pragma once
// Conventions of local file identities and the validation of local files:
// the supported extensions, size limits, fingerprint (FNV-1a 64, after the
// "%PDF-" header for PDF files), content digest, revision hint, platform key
// and display path. Shared by the store's modules and the reader bridge.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/reader/records.hpp"

namespace ostrel::reader {

inline constexpr std::uint64_t kFileSizeLimit = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kMediaSizeLimit = 8ULL * 1024 * 1024 * 1024;
inline constexpr std::size_t kHashChunk = 32768;

// The extension of the last component (text after its last dot; none for
// ".md", "name" or ".."), as raw bytes.
std::optional<std::string> path_extension(const std::filesystem::path& path);
std::string ascii_lower(std::string_view text);

bool media_extension(std::string_view path);
bool reader_supported_extension(std::string_view extension);

using MediaCheck =
    std::function<ReaderStatus(int fd, const std::string& path, std::uint64_t limit)>;
ReaderResult<ValidatedFile> validate_pdf(const std::filesystem::path& path,
                                         const MediaCheck& media_check);

ReaderResult<std::string> display_path(const std::filesystem::path& path);
// File stem as UTF-8, or none.
std::optional<std::string> file_title(const std::filesystem::path& path);
ReaderResult<std::uint64_t> modified_ms(const struct stat& st);
std::string platform_file_key(std::int32_t device, std::uint64_t inode);
// Linux device numbers are unsigned 64-bit and printed as they are.
std::string platform_file_key(const struct stat& st);
std::string revision_hint(std::uint64_t byte_size, std::uint64_t modified_ms);
std::uint64_t now_ms();
ReaderResult<std::string> random_uuid_v4();
bool is_well_formed_json(std::string_view text);
// Path bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The file a stored locator stands for. A locator is stored as text, so a
// path that was not UTF-8 (a folder named in another encoding) is stored
// with U+FFFD for the bytes it could not read, and that text names no file.
// For such a locator the folder entries along the way whose names read as
// the same text are tried (at most kLocatorCandidates at a time), and the
// file is the one candidate at `platform_key`, or without a key the only
// candidate. Nothing when no single file answers.
inline constexpr std::size_t kLocatorCandidates = 16;
std::optional<std::filesystem::path> locator_path(const std::string& locator,
                                                  const std::optional<std::string>& platform_key);
// "fnv64:" and 16 lower-case hex digits.
std::string fingerprint_text(std::uint64_t hash);

// Same inode: both keys "unix:{dev}:{ino}", inode parts equal.
bool same_inode(std::string_view a, std::string_view b);

}  // namespace ostrel::reader
