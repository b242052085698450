#pragma once
// Where the application keeps its data on Linux:
//   $OSTREL_APP_DATA_DIR                       when set (tests, portable runs)
//   $XDG_DATA_HOME/com.ostrel.desktop           when XDG_DATA_HOME is absolute
//   $HOME/.local/share/com.ostrel.desktop       otherwise
// and where it finds its resources (the runtime folder of its hosts):
//   <program directory>/../lib/ostrel/resources, which holds for the build
//   tree (bin/ beside lib/) and for an install prefix alike.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kAppIdentifier = "com.ostrel.desktop";

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (an empty value counts as unset).
std::optional<std::string> process_env(std::string_view name);

// The directory for env, without touching the file system.
core::Result<std::filesystem::path> app_data_dir_path(const EnvLookup& env);

// The resource directory for the program at `program` (its real path),
// made canonical as far as it exists.
std::filesystem::path resource_dir_for(const std::filesystem::path& program);
// The resource directory of the running program; empty when its own path
// cannot be read.
std::filesystem::path resource_dir();

// Resolves the directory and creates it (and missing parents) with mode
// 0700; an existing directory is left as it is, a non-directory fails.
core::Result<std::filesystem::path> ensure_app_data_dir(const EnvLookup& env = process_env);

}  // namespace ostrel::desktop
