#pragma once
// The names no outside request may reach freely, wherever it names them:
// the user's secrets and repositories, the credential files of common
// tools, this program's own databases and the vaults' app-private data. One
// list (protected_names.json, compiled in here and read by the JavaScript
// hosts), because a name missing from one copy is a hole in that path.
//
// - refused: never opened, listed or written;
// - credential: never listed or written; read only once the person allowed
//   that one read;
// - app-private (a vault's ".ostrel" folder and ".ostrel-" files): never
//   written by an outside request.
#include <span>
#include <string_view>

namespace ostrel::core {

// Whether `name` (one path component) is a refused name.
bool is_protected_name(std::string_view name);

// The same, or a refused name with a SQLite side-file suffix ("-wal",
// "-shm", "-journal").
bool is_protected_name_or_side_file(std::string_view name);

struct NameMarks {
  bool refused = false;
  bool credential = false;
  bool app_private = false;

  NameMarks& operator|=(const NameMarks& other) {
    refused = refused || other.refused;
    credential = credential || other.credential;
    app_private = app_private || other.app_private;
    return *this;
  }
  bool any() const { return refused || credential || app_private; }
};

// What the last of `names` (a path's names from its top, the last one the
// name in question) is; a credential path ending at it counts.
NameMarks marks_of_last(std::span<const std::string_view> names);

// Every name of the path, folded: what a path through them reaches.
NameMarks marks_of_path(std::span<const std::string_view> names);

}  // namespace ostrel::core
