#pragma once
// Which files belong to a managed editor, and the refusal of every other
// writer of them. A canvas or sheet file changes only through its editor's
// commit journal, so the generic text save, the version restore and a
// replacing creation all ask here first.
#include <optional>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb::file_editors {

inline constexpr std::string_view kManagedWriteRefused =
    "this file requires its managed editor save authority";

// "canvas" for .canvas, "sheet" for .xlsx and .csv (ASCII case ignored), by
// the text after the last dot of the file name, or the whole name when it
// has no dot (a file named "CSV" is a sheet). A path is judged by its last
// segment. None for any other name and for a name ending in a dot.
std::optional<std::string_view> managed_editor(std::string_view name);

// permission-denied "this file requires its managed editor save authority"
// (no path) when `rel_path` names a managed editor's file.
StoreStatus reject_generic_write_of(std::string_view rel_path);

}  // namespace ostrel::kb::file_editors
