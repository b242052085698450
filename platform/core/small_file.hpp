#pragma once
// Small files of the program's own (a remembered state, a setting) read
// whole within a bound and replaced whole: a temporary sibling created
// exclusively, written, flushed and renamed over the file, then the folder
// flushed, so a reader sees the old file or the new one, never a part.
// Failures are the errno.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::core {

// The file's bytes; none when it does not exist. A name that is a link or
// not a regular file: EINVAL (ELOOP for a link); over `max_bytes`: EFBIG.
Result<std::optional<std::string>, int> read_small_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// Replaces `path` with `bytes` (mode before the umask). On failure the file
// is as it was and no temporary is left.
Status<int> replace_small_file(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0600);

}  // namespace ostrel::core
