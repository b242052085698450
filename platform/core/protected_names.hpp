#pragma once
// The file names no outside request may reach, wherever it names them: the
// user's secrets and repositories, and this program's own databases. One
// list, because a name missing from one copy is a hole in that path.
#include <array>
#include <string_view>

namespace ostrel::core {

inline constexpr std::array<std::string_view, 11> kProtectedNames = {
    ".git",
    ".ssh",
    ".env",
    ".gnupg",
    ".env.local",
    "runvale.sqlite3",
    "tabra-jobs.sqlite3",
    "model-dispatch.sqlite3",
    "native-requests.sqlite3",
    "credential-stages.sqlite3",
    "development-credentials.sqlite3",
};

// Whether `name` (one path component) is a protected name.
bool is_protected_name(std::string_view name);

// The same, or a protected name with a SQLite side-file suffix ("-wal",
// "-shm", "-journal").
bool is_protected_name_or_side_file(std::string_view name);

}  // namespace ostrel::core
