#pragma once
// ZipError: the one failure value of the archive reader and its export. The
// UI receives code_text() unchanged, so the texts are an interface; a code
// carries no message and no path, since the archive's names are outside
// input.
#include <cstdint>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::archive {

enum class ZipError : std::uint8_t {
  source_limit,
  invalid,
  unsupported,
  expansion_limit,
  name_conflict,
  symlink,
  path_invalid,
  entry_missing,
  cancelled,
  write_failed,
  target_exists,
  cleanup_failed,
};

// "zip_source_limit", "zip_invalid", ...
std::string_view code_text(ZipError error);

template <class T>
using ZipResult = core::Result<T, ZipError>;
using ZipStatus = core::Status<ZipError>;

}  // namespace ostrel::archive
