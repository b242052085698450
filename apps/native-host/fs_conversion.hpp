#pragma once
// The conversion tools of "filesystem.effect": read a source file whole,
// test whether a name is taken, and save a converted output as a new file
// (temporary file, flush, hard link to the target: the complete file appears
// at once and never replaces another). Each call first proves that the root
// is still the directory the caller saw, by its device and inode numbers.
#include <string_view>

#include "apps/native-host/native_fs.hpp"

namespace ostrel::native_host::native_fs {

inline constexpr std::uint64_t kConversionLimit = 8388608;
inline constexpr std::string_view kConversionTempPrefix = ".ostrel-conversion-";

// tool is "conversion.read@1", "conversion.exists@1" or "conversion.save@1".
Outcome conversion_file(std::string_view root, std::string_view path, std::string_view tool,
                        const Json& input);

// The decimal text a caller gives for a root's device number.
std::string device_text(dev_t device);

}  // namespace ostrel::native_host::native_fs
